#pragma once
#include <string>
#include <vector>

#include "webapi.ds.dateTime.hpp"

namespace webapi {

// One message or alarm raised by a machine.
struct TMessageAlarm {
  std::string Serial;
  std::string MachineName;
  TDateTime Timestamp;
  std::string Description;
};

using TMessageAlarmList = std::vector<TMessageAlarm>;

}  // namespace webapi
