#pragma once
#include <string>
#include <vector>

namespace webapi {

// A machine's activity, in percent of each window's length.
struct TOverallActiveStatus {
  std::string Serial;
  std::string MachineName;
  float Today = 0;
  float Yesterday = 0;
  float Last24Hours = 0;
  float Past24Hours = 0;
  float Last7Days = 0;
  float Past7Days = 0;
  float Last28Days = 0;
  float Past28Days = 0;
};

using TOverallActiveStatusList = std::vector<TOverallActiveStatus>;

}  // namespace webapi
