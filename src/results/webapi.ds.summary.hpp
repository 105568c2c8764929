#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "webapi.ds.dateTime.hpp"

namespace webapi {

// One entry of a machine's tag history. Value is the previous value, NewValue the one from this entry on.
struct TSummary {
  std::string Serial;
  std::string MachineName;
  TDateTime Timestamp;
  std::string TagMTConnectId;
  std::string TagMTConnect;
  std::string Value;
  std::string NewValue;
  bool Changed = false;
  std::uint32_t ElapsedTime = 0;
};

using TSummaryList = std::vector<TSummary>;

}  // namespace webapi
