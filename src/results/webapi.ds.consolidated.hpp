#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "webapi.ds.dateTime.hpp"

namespace webapi {

// One tag value of one machine within one consolidation period (hour, day, week or month).
struct TConsolidated {
  std::string Serial;
  std::string MachineName;
  TDateTime Timestamp;
  std::string TagMTConnectId;
  std::string TagMTConnect;
  std::string Value;
  std::uint32_t ElapsedTime = 0;
};

using TConsolidatedList = std::vector<TConsolidated>;

}  // namespace webapi
