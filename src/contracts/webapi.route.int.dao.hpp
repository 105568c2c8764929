#pragma once
// The data-access contracts the routes see. Every object is made for one request and held by shared_ptr.
#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "webapi.ds.consolidated.hpp"
#include "webapi.ds.machineInfo.hpp"
#include "webapi.ds.messageAlarm.hpp"
#include "webapi.ds.overallActiveStatus.hpp"
#include "webapi.ds.requestInfo.hpp"
#include "webapi.ds.summary.hpp"
#include "webapi.ds.tagMTConnect.hpp"
#include "webapi.ds.totalPulses.hpp"

namespace webapi {

// Lists handed over in pieces as their rows arrive, for answers written while they are read: the batches,
// one after the other, are the whole list. A DAO without rows sends one empty batch.
template <class TList>
using TBatchSink = std::function<void(const TList& Batch)>;
// Entries of one batch at most.
inline constexpr std::size_t kBatchEntries = 256;

class IDao {
 public:
  virtual ~IDao() = default;
  // The user's UTC offset as {whole hours, minutes}; with the flag set also moves the request's window.
  virtual std::array<int, 2> getUserKeyTimezone(TRequestInfo& Request, bool fixRequestDateTimes) = 0;
  // True when the request's user key and API key belong together (or under master access).
  virtual bool isValidApiKey(const TRequestInfo& Request) = 0;
};

class IInfoDao : public virtual IDao {
 public:
  virtual TTagMTConnectList GetTagMTConnectList(const TRequestInfo& Request) = 0;
  virtual std::string GetCurrentState(const TRequestInfo& Request) = 0;
  virtual TMachineList GetMachineInfo(const TRequestInfo& Request) = 0;
};

class ISummaryDao : public virtual IDao {
 public:
  virtual TMessageAlarmList GetMessageOrAlarmEntries(const TRequestInfo& Request) = 0;
  virtual TSummaryList GetSummary(const TRequestInfo& Request) = 0;
  // The same lists in batches; by default each in one.
  virtual void GetMessageOrAlarmBatches(const TRequestInfo& Request,
                                        const TBatchSink<TMessageAlarmList>& Out) {
    Out(GetMessageOrAlarmEntries(Request));
  }
  virtual void GetSummaryBatches(const TRequestInfo& Request, const TBatchSink<TSummaryList>& Out) {
    Out(GetSummary(Request));
  }
};

class IConsolidatedDao : public virtual IDao {
 public:
  virtual TConsolidatedList GetHourlyConsolidated(const TRequestInfo& Request) = 0;
  virtual TConsolidatedList GetDailyConsolidated(const TRequestInfo& Request) = 0;
  virtual TConsolidatedList GetWeeklyConsolidated(const TRequestInfo& Request) = 0;
  virtual TConsolidatedList GetMonthlyConsolidated(const TRequestInfo& Request) = 0;
  virtual TOverallActiveStatusList GetOverralActive(const TRequestInfo& Request,
                                                    const TMachineList& machines) = 0;
  virtual TTotalPulsesList GetTotalPulses(const TRequestInfo& Request, const TMachineList& machines) = 0;
  // The series of the request's period (Request.ConsolidatedType) in batches; by default in one.
  virtual void GetConsolidatedBatches(const TRequestInfo& Request, const TBatchSink<TConsolidatedList>& Out) {
    switch (Request.ConsolidatedType()) {
      case TConsolidatedType::ctHour:
        return Out(GetHourlyConsolidated(Request));
      case TConsolidatedType::ctDay:
        return Out(GetDailyConsolidated(Request));
      case TConsolidatedType::ctWeek:
        return Out(GetWeeklyConsolidated(Request));
      case TConsolidatedType::ctMonth:
        return Out(GetMonthlyConsolidated(Request));
      case TConsolidatedType::ctUnknown:
        break;
    }
    throw std::logic_error("consolidated series without a period");
  }
};

}  // namespace webapi
