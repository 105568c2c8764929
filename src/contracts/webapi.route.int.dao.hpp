#pragma once
// The data-access contracts the routes see. Every object is made for one request and held by shared_ptr.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// The live state of one request's machines as it changes, for an answer that stays open. Only the latest
// undelivered state of each machine is kept: a reader that falls behind skips states, and the feed never
// grows.
class IStateFeed {
 public:
  struct TChange {
    bool Silent = false;  // the machine answered before but has gone quiet
    // Each element of its answer (silent: one object naming the serial), one line of JSON each; shared by
    // every feed of the machine.
    std::shared_ptr<const std::vector<std::string>> Lines;
  };
  virtual ~IStateFeed() = default;
  // Waits (suspending a fiber) until there are changes, Until passes or Wake is called, then Settle longer
  // for the changes that follow the first (the answers of one round come in a burst: one write for all);
  // returns the changes, the first call those of the machines known already.
  virtual std::vector<TChange> Next(std::chrono::steady_clock::time_point Until,
                                    std::chrono::milliseconds Settle) = 0;
  // From any thread: the waiting Next returns now, and every later one at once.
  virtual void Wake() = 0;
};

// What a request for a stream of the live state gets.
struct TStateWatch {
  std::shared_ptr<IStateFeed> Feed;  // none: see Full
  bool Full = false;  // without a feed: true when the most streams are open, else streams are off
};

class IInfoDao : public virtual IDao {
 public:
  // A feed of the request's machines while event streams are on; by default they are off.
  virtual TStateWatch WatchCurrentState(const TRequestInfo& Request) {
    (void)Request;
    return {};
  }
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
