#pragma once
// The output formatter: turns result lists into the body of a successful answer.
#include <memory>
#include <string>

#include "webapi.ds.consolidated.hpp"
#include "webapi.ds.machineInfo.hpp"
#include "webapi.ds.messageAlarm.hpp"
#include "webapi.ds.overallActiveStatus.hpp"
#include "webapi.ds.summary.hpp"
#include "webapi.ds.tagMTConnect.hpp"
#include "webapi.ds.totalPulses.hpp"

namespace webapi {

// Shared by every request thread: implementations keep no state between calls.
class IFormatter {
 public:
  virtual ~IFormatter() = default;
  virtual std::string GetContentType() const = 0;
  virtual std::string FormatMachineInfo(const TMachineList& machines) const = 0;
  virtual std::string FormatMachineResumo(const TSummaryList& SummaryList) const = 0;
  virtual std::string FormatConsolidated(const TConsolidatedList& ConsolidatedList) const = 0;
  virtual std::string FormatMessageAlarm(const TMessageAlarmList& Entries) const = 0;
  virtual std::string FormatTagMTConnectList(const TTagMTConnectList& List) const = 0;
  virtual std::string FormatOverallActive(const TOverallActiveStatusList& List) const = 0;
  virtual std::string FormatCurrentState(const std::string& ReceivedJson) const = 0;
  virtual std::string FormatTotalPulses(const TTotalPulsesList& list) const = 0;

  // True when time stamps name the user's offset from UTC: routes with stamps then format through
  // ForUtcOffset with the user's offset. By default stamps end in Z and ForUtcOffset gives nothing.
  virtual bool StampsNameOffset() const { return false; }
  virtual std::shared_ptr<const IFormatter> ForUtcOffset(int /*UtcOffsetMinutes*/) const { return nullptr; }
};

}  // namespace webapi
