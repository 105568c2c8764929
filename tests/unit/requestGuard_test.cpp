// The guards in front of the key check: keys no installation issues and pairs refused a moment ago are
// answered 401 without the database, an address that collects refusals gets 429 while pairs accepted
// recently are still checked for it, and an explicit window over the cap is answered 400.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes.hpp"
#include "webapi.api.hpp"
#include "webapi.formatter.json.hpp"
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
  const TRequestGuard::TAdmission first = guard.Admit("10.0.0.1", "user", "wrong");
  EXPECT_EQ(first.Verdict, TVerdict::Check);
  guard.Record("10.0.0.1", "user", "wrong", false, first);
  EXPECT_EQ(guard.Admit("10.0.0.9", "user", "wrong").Verdict, TVerdict::Refuse);  // from any address
  EXPECT_EQ(guard.Admit("10.0.0.1", "user", "right").Verdict, TVerdict::Check);
  clock.now += 5s;
  EXPECT_EQ(guard.Admit("10.0.0.1", "user", "wrong").Verdict, TVerdict::Check);
  EXPECT_EQ(guard.Stats().RefusedCached, 1u);
  EXPECT_EQ(guard.Stats().Refused, 1u);  // the database's refusal, counted apart from the remembered one
}

TEST(RequestGuard, LimitsRefusalsPerAddressButStillChecksPairsAcceptedRecently) {
  TManualNow clock;
  TRequestGuard guard(guardSettings(3, 60), clock.Fn());
  guard.Record("10.0.0.1", "alice", "good", true, guard.Admit("10.0.0.1", "alice", "good"));
  for (int i = 0; i < 3; ++i) {
    const std::string key = "invented" + std::to_string(i);
    const TRequestGuard::TAdmission admitted = guard.Admit("10.0.0.1", "u", key);
    ASSERT_EQ(admitted.Verdict, TVerdict::Check);
    guard.Record("10.0.0.1", "u", key, false, admitted);
  }
  const TRequestGuard::TAdmission limited = guard.Admit("10.0.0.1", "u", "another");
  EXPECT_EQ(limited.Verdict, TVerdict::Limit);
  EXPECT_EQ(limited.RetryAfterSeconds, 1);                                       // one refusal a second back
  EXPECT_EQ(guard.Admit("10.0.0.1", "alice", "good").Verdict, TVerdict::Check);  // accepted before
  EXPECT_EQ(guard.Admit("10.0.0.2", "u", "another").Verdict, TVerdict::Check);   // another address
  clock.now += 1s;
  EXPECT_EQ(guard.Admit("10.0.0.1", "u", "another").Verdict, TVerdict::Check);
  // An IPv6 client counts by its /64: a new address in the same network does not start afresh.
  for (int i = 0; i < 3; ++i)
    guard.Record("2001:db8::" + std::to_string(i + 1), "u", "x" + std::to_string(i), false, {});
  EXPECT_EQ(guard.Admit("2001:db8::ffff", "u", "y").Verdict, TVerdict::Limit);
  EXPECT_EQ(guard.Admit("2001:db8:0:1::1", "u", "y").Verdict, TVerdict::Check);
  // Checks under way hold their refusal: a burst at once runs no more checks than the address may be refused.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(guard.Admit("10.0.0.3", "u", "z" + std::to_string(i)).Verdict, TVerdict::Check);
  EXPECT_EQ(guard.Admit("10.0.0.3", "u", "z9").Verdict, TVerdict::Limit);
  EXPECT_EQ(guard.Stats().Limited, 3u);
}

TEST(RequestGuard, KeysOfNoPossibleFormAndWindowsOverTheCap) {
  for (const std::string& key : {std::string(), std::string(129, 'a'), std::string("a b"),
                                 std::string("ab;c"), std::string("\xC3\xA9t\xC3\xA9")})
    EXPECT_FALSE(TRequestGuard::PlausibleKey(key)) << key;
  for (const std::string& key : {std::string("0123456789abcdefABCDEF"), std::string(128, 'z'),
                                 std::string("5f0c2c6e-1d9a-4c59-9a57-0e8e4b1d2f3a"), std::string("a_b")})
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
  const THttpResponse limited = get("/api/v1/u/k9/taglist");
  EXPECT_EQ(limited.ResponseNo, 429);
  EXPECT_EQ(limited.RetryAfterSeconds, 1);
  EXPECT_FALSE(limited.ContentStream.has_value());
  EXPECT_EQ(script->Count("isValidApiKey"), 4);
  // The pair accepted before is still checked, against the database: a revocation shows at once.
  EXPECT_EQ(get("/api/v1/alice/good/taglist").ResponseNo, 401);
  EXPECT_EQ(script->Count("isValidApiKey"), 5);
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
          const TRequestGuard::TAdmission a = guard.Admit(address, "user", key);
          if (a.Verdict == TVerdict::Check) {
            ++checked;
            if (i % 10 != 0) ++checkedRefused;
            guard.Record(address, "user", key, i % 10 == 0, a);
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
