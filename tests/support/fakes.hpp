/*
 * A test and its fakes share one TScript: the test sets the answers in it, runs the code, then
 * reads the log. TFakeDaoFactory logs each Create call and returns a new TFakeDao on the same
 * script, whose list and text queries all go through Answer. Creation and destruction of the DAOs
 * are logged too, so the log shows lifetimes interleaved with queries. The script has no lock, so
 * its users must not call in parallel.
 */
#pragma once
// Data-layer fakes that record every call in order and throw where a test tells them to.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "webapi.route.daoFactory.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi::test {

struct TScript {
  std::vector<std::string> log;
  // Compared with the whole logged name, and not reset after a throw: the same call keeps failing
  // until the test changes it.
  std::string failAt;  // the call that throws instead of answering
  bool keysValid = true;
  std::array<int, 2> userOffset{-3, 0};
  std::size_t rows = 0;          // elements in every list a DAO answers
  std::size_t lentMachines = 0;  // size of the machine list the last statistics query was given
  // Off leaves both Full and Feed unset, Full sets just the flag, Open supplies just a feed.
  enum class TWatch { Off, Full, Open } watch = TWatch::Off;  // what WatchCurrentState answers

  // Logs before it throws, so a failed call counts too: with failAt "GetSummary" the log gains
  // "GetSummary", then "GetSummary failed" is thrown.
  void Call(const std::string& what) {
    log.push_back(what);
    if (what == failAt) throw std::runtime_error(what + " failed");
  }
  long Count(const std::string& what) const { return std::count(log.begin(), log.end(), what); }
};

class TFakeDao final : public IInfoDao, public ISummaryDao, public IConsolidatedDao {
 public:
  explicit TFakeDao(std::shared_ptr<TScript> script) : FScript(std::move(script)) {
    FScript->log.push_back("+dao");
  }
  // Written straight to the log, not through Call: an exception leaving a destructor would end the
  // program.
  ~TFakeDao() override { FScript->log.push_back("~dao"); }

  std::array<int, 2> getUserKeyTimezone(TRequestInfo& Request, bool fixRequestDateTimes) override {
    FScript->Call("getUserKeyTimezone");
    // Runs after Call, so a scripted failure leaves the request's dates untouched.
    if (fixRequestDateTimes) Request.fixDates(FScript->userOffset);
    return FScript->userOffset;
  }
  bool isValidApiKey(const TRequestInfo&) override {
    FScript->Call("isValidApiKey");
    return FScript->keysValid;
  }
  TTagMTConnectList GetTagMTConnectList(const TRequestInfo&) override {
    return Answer<TTagMTConnectList>("GetTagMTConnectList");
  }
  std::string GetCurrentState(const TRequestInfo&) override { return Answer<std::string>("GetCurrentState"); }
  TStateWatch WatchCurrentState(const TRequestInfo&) override {
    FScript->Call("WatchCurrentState");
    // A feed that stays silent: Next returns an empty list at once, without waiting out the time
    // it is given, so Wake has nothing to interrupt.
    struct TNoChanges final : IStateFeed {
      std::vector<TChange> Next(std::chrono::steady_clock::time_point, std::chrono::milliseconds) override {
        return {};
      }
      void Wake() override {}
    };
    TStateWatch watch;
    watch.Full = FScript->watch == TScript::TWatch::Full;
    if (FScript->watch == TScript::TWatch::Open) watch.Feed = std::make_shared<TNoChanges>();
    return watch;
  }
  TMachineList GetMachineInfo(const TRequestInfo&) override { return Answer<TMachineList>("GetMachineInfo"); }
  TMessageAlarmList GetMessageOrAlarmEntries(const TRequestInfo&) override {
    return Answer<TMessageAlarmList>("GetMessageOrAlarmEntries");
  }
  TSummaryList GetSummary(const TRequestInfo&) override { return Answer<TSummaryList>("GetSummary"); }
  TConsolidatedList GetHourlyConsolidated(const TRequestInfo&) override {
    return Answer<TConsolidatedList>("GetHourlyConsolidated");
  }
  TConsolidatedList GetDailyConsolidated(const TRequestInfo&) override {
    return Answer<TConsolidatedList>("GetDailyConsolidated");
  }
  TConsolidatedList GetWeeklyConsolidated(const TRequestInfo&) override {
    return Answer<TConsolidatedList>("GetWeeklyConsolidated");
  }
  TConsolidatedList GetMonthlyConsolidated(const TRequestInfo&) override {
    return Answer<TConsolidatedList>("GetMonthlyConsolidated");
  }
  TOverallActiveStatusList GetOverralActive(const TRequestInfo&, const TMachineList& machines) override {
    // Noted before Answer, so the size is known even when the query is told to throw.
    FScript->lentMachines = machines.size();
    return Answer<TOverallActiveStatusList>("GetOverralActive");
  }
  TTotalPulsesList GetTotalPulses(const TRequestInfo&, const TMachineList& machines) override {
    FScript->lentMachines = machines.size();
    return Answer<TTotalPulsesList>("GetTotalPulses");
  }

 private:
  template <class T>
  T Answer(const std::string& what) {
    FScript->Call(what);
    T answer{};
    // With rows = 2 a list gets two default-constructed elements. Text is left out because resize
    // would fill it with NUL characters.
    if constexpr (!std::is_same_v<T, std::string>) answer.resize(FScript->rows);
    return answer;
  }
  std::shared_ptr<TScript> FScript;
};

class TFakeDaoFactory final : public TDaoFactory {
 public:
  explicit TFakeDaoFactory(std::shared_ptr<TScript> script, const TApiSettings& settings = {})
      : TDaoFactory(settings), FScript(std::move(script)) {}
  ~TFakeDaoFactory() override { FScript->log.push_back("~daoFactory"); }

  std::shared_ptr<IInfoDao> CreateInfoDao() const override { return Make("CreateInfoDao"); }
  std::shared_ptr<ISummaryDao> CreateSummaryDao() const override { return Make("CreateSummaryDao"); }
  std::shared_ptr<IConsolidatedDao> CreateConsolidatedDao() const override {
    return Make("CreateConsolidatedDao");
  }

 private:
  // A scripted failure throws before the DAO exists, so the log then shows the Create call with no
  // "+dao" after it.
  std::shared_ptr<TFakeDao> Make(const std::string& what) const {
    FScript->Call(what);
    return std::make_shared<TFakeDao>(FScript);
  }
  std::shared_ptr<TScript> FScript;
};

}  // namespace webapi::test
