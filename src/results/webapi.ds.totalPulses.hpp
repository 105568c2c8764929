#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace webapi {

// A machine's pulse counts over ten windows.
struct TTotalPulses {
  std::string machineSerial;
  std::string machineName;
  std::int32_t lastHour = 0;
  std::int32_t pastHour = 0;
  std::int32_t today = 0;
  std::int32_t yesterday = 0;
  std::int32_t last24hours = 0;
  std::int32_t past24hours = 0;
  std::int32_t last7days = 0;
  std::int32_t past7days = 0;
  std::int32_t last28days = 0;
  std::int32_t past28days = 0;
};

using TTotalPulsesList = std::vector<TTotalPulses>;

}  // namespace webapi
