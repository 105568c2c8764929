#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace webapi {

// A machine's pulse counts over ten windows; a sum over weeks of a fast counter can pass 32 bits.
struct TTotalPulses {
  std::string machineSerial;
  std::string machineName;
  std::int64_t lastHour = 0;
  std::int64_t pastHour = 0;
  std::int64_t today = 0;
  std::int64_t yesterday = 0;
  std::int64_t last24hours = 0;
  std::int64_t past24hours = 0;
  std::int64_t last7days = 0;
  std::int64_t past7days = 0;
  std::int64_t last28days = 0;
  std::int64_t past28days = 0;
};

using TTotalPulsesList = std::vector<TTotalPulses>;

}  // namespace webapi
