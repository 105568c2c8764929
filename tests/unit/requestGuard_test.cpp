// The guards in front of the key check: keys no installation issues and pairs refused a moment ago are
// answered 401 without the database; an address that collects refusals has its new pairs checked a few at a
// time and 429 only beyond the lane's queue, while pairs accepted recently are still checked for it; an
// explicit window over the cap is answered 400.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes.hpp"
#include "webapi.api.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.loop.fiber.hpp"
#include "webapi.requestGuard.hpp"
#include "webapi.route.factory.v1.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRequestGuard::TVerdict;

struct TManualNow {
  TRequestGuard::TTime now{};
  TRequestGuard::TNow Fn() {
    return [this] { return now; };
  }
};

TGuardSettings guardSettings(int burst, int perMinute, int cacheSeconds = 5) {
  TGuardSettings s;
  s.RefusedBurst = burst;
  s.RefusedPerMinute = perMinute;
  s.RefusedCacheSeconds = cacheSeconds;
  return s;
}

TEST(RequestGuard, RemembersARefusedPairForItsSecondsOnly) {
  TManualNow clock;
  TRequestGuard guard(guardSettings(0, 0), clock.Fn());
  TRequestGuard::TAdmission first = guard.Admit("10.0.0.1", "user", "wrong");
  EXPECT_EQ(first.Verdict, TVerdict::Check);
  first.Record(false);
  EXPECT_EQ(guard.Admit("10.0.0.9", "user", "wrong").Verdict, TVerdict::Refuse);  // from any address
  EXPECT_EQ(guard.Admit("10.0.0.1", "user", "right").Verdict, TVerdict::Check);
  clock.now += 5s;
  EXPECT_EQ(guard.Admit("10.0.0.1", "user", "wrong").Verdict, TVerdict::Check);
  EXPECT_EQ(guard.Stats().RefusedCached, 1u);
  EXPECT_EQ(guard.Stats().Refused, 1u);  // the database's refusal, counted apart from the remembered one
}

// Refuses `count` invented pairs from `address` through the database.
void refuse(TRequestGuard& guard, const std::string& address, int count, const std::string& tag = "x") {
  for (int i = 0; i < count; ++i) {
    TRequestGuard::TAdmission a = guard.Admit(address, "u", tag + std::to_string(i));
    ASSERT_EQ(a.Verdict, TVerdict::Check);
    a.Record(false);
  }
}

TEST(RequestGuard, AnAddressOutOfRefusalsHasItsChecksRunInTheLaneAndNoDatabaseWorkAnswered429) {
  TManualNow clock;
  TRequestGuard guard(guardSettings(3, 60), clock.Fn());
  guard.Admit("10.0.0.1", "alice", "good").Record(true);
  refuse(guard, "10.0.0.1", 3);
  // What needs no database is told to wait; a pair never seen still gets its check, through the lane.
  const TRequestGuard::TAdmission limited = guard.Admit("10.0.0.1", "u", "x0");
  EXPECT_EQ(limited.Verdict, TVerdict::Limit);
  EXPECT_EQ(limited.RetryAfterSeconds, 1);  // one refusal a second back
  EXPECT_EQ(guard.Admit("10.0.0.1", "u", "bad key").Verdict, TVerdict::Limit);
  EXPECT_EQ(guard.Admit("10.0.0.1", "u", "another").Verdict, TVerdict::Check);
  EXPECT_EQ(guard.Stats().Laned, 1u);
  EXPECT_EQ(guard.Admit("10.0.0.1", "alice", "good").Verdict, TVerdict::Check);  // accepted before: no lane
  EXPECT_EQ(guard.Stats().Laned, 1u);
  EXPECT_EQ(guard.Admit("10.0.0.2", "u", "x0").Verdict, TVerdict::Refuse);  // another address: a 401
  clock.now += 1s;
  EXPECT_EQ(guard.Admit("10.0.0.1", "u", "x0").Verdict, TVerdict::Refuse);
  // An IPv6 client counts by its /64: a new address in the same network does not start afresh.
  for (int i = 0; i < 3; ++i)
    refuse(guard, "2001:db8::" + std::to_string(i + 1), 1, "v6" + std::to_string(i));
  EXPECT_EQ(guard.Admit("2001:db8::ffff", "u", "bad key").Verdict, TVerdict::Limit);
  EXPECT_EQ(guard.Admit("2001:db8:0:1::1", "u", "bad key").Verdict, TVerdict::Refuse);
  EXPECT_EQ(guard.Stats().Limited, 3u);
}

TEST(RequestGuard, ChecksOfAnAddressRefusedLatelyHoldARefusalAndAnOutageGivesItBack) {
  TManualNow clock;
  TRequestGuard guard(guardSettings(3, 1), clock.Fn());
  // Never refused: a fan-out of new pairs holds nothing, up to the burst's width, then the lane's.
  std::vector<TRequestGuard::TAdmission> fanOut;
  for (int i = 0; i < 3 + TRequestGuard::kLaneWidth; ++i) {
    fanOut.push_back(guard.Admit("10.0.0.5", "user" + std::to_string(i), "key"));
    EXPECT_EQ(fanOut.back().Verdict, TVerdict::Check) << i;
  }
  EXPECT_EQ(guard.Stats().Laned, static_cast<std::uint64_t>(TRequestGuard::kLaneWidth));
  for (auto& a : fanOut) a.Record(true);
  refuse(guard, "10.0.0.5", 1);
  EXPECT_EQ(guard.Admit("10.0.0.5", "u", "bad key").Verdict, TVerdict::Refuse);  // 1 of 3 left now
  {
    // Refused lately: the check holds the last refusal, so what needs no database is told to wait.
    TRequestGuard::TAdmission held = guard.Admit("10.0.0.5", "u", "new");
    ASSERT_EQ(held.Verdict, TVerdict::Check);
    EXPECT_EQ(guard.Admit("10.0.0.5", "u", "bad key").Verdict, TVerdict::Limit);
    // The check throws (the database is down): never recorded.
  }
  EXPECT_EQ(guard.Admit("10.0.0.5", "u", "bad key").Verdict, TVerdict::Refuse);  // given back
  // Accepted after all: given back as well.
  refuse(guard, "10.0.0.6", 1, "y");
  guard.Admit("10.0.0.6", "u", "good").Record(true);
  EXPECT_EQ(guard.Admit("10.0.0.6", "u", "bad key").Verdict, TVerdict::Refuse);
  EXPECT_EQ(guard.Admit("10.0.0.6", "u", "bad key").Verdict, TVerdict::Refuse);
  EXPECT_EQ(guard.Admit("10.0.0.6", "u", "bad key").Verdict, TVerdict::Limit);
}

// Waits on a real condition variable and counts who waits; the test's clock does not move by itself.
class TCountingSignal final : public TRequestGuard::ISignal {
 public:
  void Wait(std::unique_lock<std::mutex>& Lock, TRequestGuard::TTime) override {
    ++Waiting;
    FWake.wait(Lock);
    --Waiting;
  }
  void WakeAll() override { FWake.notify_all(); }
  std::atomic<int> Waiting{0};

 private:
  std::condition_variable FWake;
};

void waitFor(const std::atomic<int>& value, int expected) {
  for (int i = 0; i < 5000 && value.load() != expected; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(value.load(), expected);
}

TEST(RequestGuard, TheLaneRunsAFewChecksAtOnceQueuesAFewMoreAndRefusesBeyond) {
  TManualNow clock;
  const auto signal = std::make_shared<TCountingSignal>();
  TRequestGuard guard(guardSettings(1, 1), clock.Fn(), signal);
  refuse(guard, "10.0.0.1", 1);
  std::vector<TRequestGuard::TAdmission> running;
  for (int i = 0; i < TRequestGuard::kLaneWidth; ++i) {
    running.push_back(guard.Admit("10.0.0.1", "lane", std::to_string(i)));
    ASSERT_EQ(running.back().Verdict, TVerdict::Check);
  }
  std::atomic<int> checked{0};
  {
    std::vector<std::jthread> queued;
    for (int i = 0; i < TRequestGuard::kLaneQueue; ++i)
      queued.emplace_back([&, i] {
        TRequestGuard::TAdmission a = guard.Admit("10.0.0.1", "queued", std::to_string(i));
        if (a.Verdict == TVerdict::Check) ++checked;
        a.Record(false);  // makes room for the next one
      });
    waitFor(signal->Waiting, TRequestGuard::kLaneQueue);
    EXPECT_EQ(guard.Admit("10.0.0.1", "beyond", "queue").Verdict, TVerdict::Limit);
    EXPECT_EQ(guard.Admit("10.0.0.2", "other", "address").Verdict, TVerdict::Check);
    for (auto& a : running) a.Record(false);
  }
  EXPECT_EQ(checked.load(), TRequestGuard::kLaneQueue);
  EXPECT_EQ(guard.Stats().Laned,
            static_cast<std::uint64_t>(TRequestGuard::kLaneWidth + TRequestGuard::kLaneQueue));
}

TEST(RequestGuard, RequestsWithAPairUnderCheckWaitForItsAnswer) {
  TManualNow clock;
  const auto signal = std::make_shared<TCountingSignal>();
  TRequestGuard guard(guardSettings(100, 60), clock.Fn(), signal);
  for (const bool valid : {false, true}) {
    const std::string key = valid ? "good" : "invented";
    TRequestGuard::TAdmission first = guard.Admit("10.0.0.1", "u", key);
    ASSERT_EQ(first.Verdict, TVerdict::Check);
    constexpr int kSame = 40;
    std::atomic<int> checked{0}, refused{0};
    {
      std::vector<std::jthread> same;
      for (int i = 0; i < kSame; ++i)
        same.emplace_back([&] {
          TRequestGuard::TAdmission a = guard.Admit("10.0.0.1", "u", key);
          ++(a.Verdict == TVerdict::Check ? checked : refused);
          a.Record(valid);
        });
      waitFor(signal->Waiting, kSame);
      first.Record(valid);
    }
    // One database check answers a flood of one invented pair; a valid pair's requests all get their check.
    EXPECT_EQ(checked.load(), valid ? kSame : 0) << key;
    EXPECT_EQ(refused.load(), valid ? 0 : kSame) << key;
  }
  EXPECT_EQ(guard.Stats().Laned, 0u);
}

// On an event loop a request waiting for a pair under check suspends its fiber: the loop's other requests,
// the one that answers the check among them, go on meanwhile instead of waiting out the lane's deadline.
TEST(RequestGuard, AWaitOnAnEventLoopHoldsNoThread) {
  TRequestGuard guard(guardSettings(100, 60));
  boost::asio::io_context ioc{1};
  std::vector<std::string> order;
  TRequestGuard::TAdmission first = guard.Admit("10.0.0.1", "u", "k");
  ASSERT_EQ(first.Verdict, TVerdict::Check);
  loop::Spawn(ioc, [&] {
    TRequestGuard::TAdmission second = guard.Admit("10.0.0.1", "u", "k");
    order.push_back(second.Verdict == TVerdict::Check ? "second checked" : "second refused");
    second.Record(true);
  });
  loop::Spawn(ioc, [&] {
    order.push_back("first answered");
    first.Record(true);
  });
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first answered", "second checked"}));
}

// After a wait past its deadline a request stops waiting: 429 for the lane, its own check for a pair under
// way.
class TClockSignal final : public TRequestGuard::ISignal {
 public:
  explicit TClockSignal(TManualNow& clock) : FClock(clock) {}
  void Wait(std::unique_lock<std::mutex>&, TRequestGuard::TTime Deadline) override { FClock.now = Deadline; }
  void WakeAll() override {}

 private:
  TManualNow& FClock;
};

TEST(RequestGuard, WaitsEndAtTheirDeadline) {
  TManualNow clock;
  TRequestGuard guard(guardSettings(1, 1), clock.Fn(), std::make_shared<TClockSignal>(clock));
  TRequestGuard::TAdmission slow = guard.Admit("10.0.0.9", "u", "slow");
  EXPECT_EQ(guard.Admit("10.0.0.9", "u", "slow").Verdict, TVerdict::Check);
  refuse(guard, "10.0.0.1", 1);
  std::vector<TRequestGuard::TAdmission> running;
  for (int i = 0; i < TRequestGuard::kLaneWidth; ++i)
    running.push_back(guard.Admit("10.0.0.1", "lane", std::to_string(i)));
  const TRequestGuard::TAdmission late = guard.Admit("10.0.0.1", "late", "k");
  EXPECT_EQ(late.Verdict, TVerdict::Limit);
  EXPECT_GE(late.RetryAfterSeconds, 1);
}

TEST(RequestGuard, BucketsAgeOutLeastRecentlyUsedFirst) {
  TManualNow clock;
  TRequestGuard guard(guardSettings(1, 1), clock.Fn());
  refuse(guard, "10.1.0.0", 1);       // the oldest, then forgotten
  refuse(guard, "10.1.0.1", 1, "y");  // as old, but asked again meanwhile
  const auto address = [](std::size_t i) {
    return std::string("10.2.").append(std::to_string(i / 256)).append(".").append(std::to_string(i % 256));
  };
  for (std::size_t i = 0; i < TRequestGuard::kMaxEntries; ++i) {
    EXPECT_EQ(guard.Admit(address(i), "u", "bad key").Verdict, TVerdict::Refuse);
    if (i == TRequestGuard::kMaxEntries / 2) {
      EXPECT_EQ(guard.Admit("10.1.0.1", "u", "bad key").Verdict, TVerdict::Limit);
    }
  }
  EXPECT_EQ(guard.Addresses(), TRequestGuard::kMaxEntries);
  EXPECT_EQ(guard.Admit("10.1.0.1", "u", "bad key").Verdict, TVerdict::Limit);   // kept: used lately
  EXPECT_EQ(guard.Admit("10.1.0.0", "u", "bad key").Verdict, TVerdict::Refuse);  // dropped: starts afresh
  EXPECT_EQ(guard.Admit(address(TRequestGuard::kMaxEntries - 1), "u", "bad key").Verdict, TVerdict::Limit);
}

TEST(RequestGuard, KeysOfNoPossibleFormAndWindowsOverTheCap) {
  // Printable ASCII without the blank, 1 to 128 of them: the key columns are free text.
  for (const std::string& key :
       {std::string(), std::string(129, 'a'), std::string("a b"), std::string("tab\there"),
        std::string("del\x7f"), std::string("nul\0x", 5), std::string("\xC3\xA9t\xC3\xA9")})
    EXPECT_FALSE(TRequestGuard::PlausibleKey(key)) << key;
  for (const std::string& key :
       {std::string("0123456789abcdefABCDEF"), std::string(128, 'z'),
        std::string("5f0c2c6e-1d9a-4c59-9a57-0e8e4b1d2f3a"), std::string("a_b"), std::string("ab;c"),
        std::string("a.b+c/d=e~f"), std::string("!\"#$%&'()*,:<>?@[\\]^`{|}")})
    EXPECT_TRUE(TRequestGuard::PlausibleKey(key)) << key;

  TGuardSettings s;
  s.MaxWindowDays = 31;
  const TRequestGuard guard(s);
  const TDateTime start = TDateTime::FromParts(2024, 1, 1);
  EXPECT_TRUE(guard.WindowAllowed(start, start.AddDays(31)));
  EXPECT_FALSE(guard.WindowAllowed(start, start.AddDays(31).AddMillis(1)));
  EXPECT_TRUE(TRequestGuard(TGuardSettings{}).WindowAllowed(start, start.AddDays(365 * 50)));
}

// Through the dispatcher, with DAOs that count their calls.
class GuardedDispatcher : public ::testing::Test {
 protected:
  void SetUp() override { build(TGuardSettings{}); }
  void build(const TGuardSettings& guard) {
    script = std::make_shared<test::TScript>();
    auto daoFactory = std::make_unique<test::TFakeDaoFactory>(script);
    const auto formatter = std::make_shared<TJSONFormatter>();
    TAPI::TRouteFactories factories;
    factories.emplace(1, std::make_unique<TRouteFactoryV1>(formatter, daoFactory.get()));
    TApiSettings settings;
    settings.Guard = guard;
    settings.Master = {"0123456789abcdef012", "0123456789abcdef01234"};
    api = std::make_unique<TAPI>(settings, formatter, std::move(daoFactory), std::move(factories));
  }
  THttpResponse get(const std::string& target, const std::string& authorization = {}) {
    THttpRequest request;
    request.Command = "GET";
    request.RemoteIP = "192.0.2.7";
    AnalyseRawRequest(target, authorization, request);
    THttpResponse response;
    api->Run(request, response);
    return response;
  }

  std::shared_ptr<test::TScript> script;
  std::unique_ptr<TAPI> api;
};

TEST_F(GuardedDispatcher, KeysThatCannotBeValidNeverReachTheDatabase) {
  // No credentials, an over-long key, and Basic credentials with characters no key has.
  EXPECT_EQ(get("/api/v1/info").ResponseNo, 401);
  EXPECT_EQ(get("/api/v1/" + std::string(200, 'a') + "/k/info").ResponseNo, 401);
  EXPECT_EQ(get("/api/v1/taglist", "Basic dXNlcjpwYXNzIHdvcmQ=").ResponseNo, 401);  // user:pass word
  EXPECT_EQ(script->Count("isValidApiKey"), 0);
  // A missing window is still answered 400 before the keys are looked at.
  EXPECT_EQ(get("/api/v1/summary").ResponseNo, 400);
  // Master access passes as before.
  EXPECT_EQ(get("/api/v1/0123456789abcdef012/0123456789abcdef01234/taglist").ResponseNo, 200);
}

TEST_F(GuardedDispatcher, RefusedPairsAreRememberedAndAFloodGets429WithRetryAfter) {
  build(guardSettings(4, 60));
  script->keysValid = true;
  EXPECT_EQ(get("/api/v1/alice/good/taglist").ResponseNo, 200);
  script->keysValid = false;
  EXPECT_EQ(get("/api/v1/u/wrong/taglist").ResponseNo, 401);
  EXPECT_EQ(get("/api/v1/u/wrong/taglist").ResponseNo, 401);
  EXPECT_EQ(script->Count("isValidApiKey"), 2);  // the repeat was answered from memory
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/api/v1/u/k" + std::to_string(i) + "/taglist").ResponseNo, 401);
  // Out of refusals: a repeat costs no database work and is told to wait; a new pair is still checked.
  const THttpResponse limited = get("/api/v1/u/wrong/taglist");
  EXPECT_EQ(limited.ResponseNo, 429);
  EXPECT_EQ(limited.RetryAfterSeconds, 1);
  EXPECT_FALSE(limited.ContentStream.has_value());
  EXPECT_EQ(script->Count("isValidApiKey"), 4);
  script->keysValid = true;
  EXPECT_EQ(get("/api/v1/bob/good/taglist").ResponseNo, 200);
  script->keysValid = false;
  EXPECT_EQ(script->Count("isValidApiKey"), 5);
  // The pair accepted before is still checked, against the database: a revocation shows at once.
  EXPECT_EQ(get("/api/v1/alice/good/taglist").ResponseNo, 401);
  EXPECT_EQ(script->Count("isValidApiKey"), 6);
  // A check that fails for an outage is no refusal: a valid retry afterwards is not 429.
  script->failAt = "isValidApiKey";
  EXPECT_EQ(get("/api/v1/carol/good/taglist").ResponseNo, 501);
  script->failAt.clear();
  script->keysValid = true;
  EXPECT_EQ(get("/api/v1/carol/good/taglist").ResponseNo, 200);
}

TEST_F(GuardedDispatcher, AnExplicitWindowOverTheCapIs400WithoutTheDatabase) {
  TGuardSettings s;
  s.MaxWindowDays = 31;
  build(s);
  EXPECT_EQ(get("/api/v1/u/k/summary?start_time=2000-01-01&end_time=2050-01-01").ResponseNo, 400);
  EXPECT_EQ(script->Count("isValidApiKey"), 0);
  EXPECT_EQ(get("/api/v1/u/k/summary?start_time=2024-01-01&end_time=2024-01-31").ResponseNo, 200);
  EXPECT_EQ(get("/api/v1/u/k/summary?last28days").ResponseNo, 200);  // date words stay within the cap
}

}  // namespace
}  // namespace webapi

namespace webapi {
namespace {

// Request threads meet in the guard; named for the ThreadSanitizer stage of scripts/test.sh.
TEST(Dispatcher, RequestGuardCountsEveryRequestOfManyThreads) {
  TRequestGuard guard(guardSettings(5, 60));
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> checked{0}, checkedRefused{0}, refused{0}, limited{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Appended, not "..." + std::to_string(): GCC 12 at -O3 takes that for an overlapping copy
        // (-Wrestrict).
        const std::string address =
            std::string("10.0.0.").append(std::to_string(t % 2));  // two addresses shared by four threads
        for (int i = 0; i < kRounds; ++i) {
          const std::string key = std::string("k").append(std::to_string(i % 50));
          TRequestGuard::TAdmission a = guard.Admit(address, "user", key);
          if (a.Verdict == TVerdict::Check) {
            ++checked;
            if (i % 7 != 0) {  // every seventh: an outage
              if (i % 10 != 0) ++checkedRefused;
              a.Record(i % 10 == 0);
            }
          } else {
            ++(a.Verdict == TVerdict::Limit ? limited : refused);
          }
        }
      });
  }
  EXPECT_EQ(checked + refused + limited, kThreads * kRounds);
  EXPECT_EQ(guard.Stats().Limited, static_cast<std::uint64_t>(limited.load()));
  EXPECT_EQ(guard.Stats().Refused, static_cast<std::uint64_t>(checkedRefused.load()));
  EXPECT_EQ(guard.Stats().RefusedCached + guard.Stats().Implausible,
            static_cast<std::uint64_t>(refused.load()));
  EXPECT_GT(limited.load(), 0);
}

}  // namespace
}  // namespace webapi
