#pragma once
// Keeps floods of invented keys and oversized windows away from the database: keys no installation issues are
// refused at once, a refused pair is remembered for a few seconds, and a client address that collects many
// refusals is told to wait (429), while pairs accepted recently are still checked for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "webapi.ds.dateTime.hpp"
#include "webapi.ds.settings.hpp"

namespace webapi {

class TRequestGuard {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  using TNow = std::function<TTime()>;

  // How long an accepted pair keeps its address past the refusal limit. It never skips the database check,
  // so a revoked key is refused on its next request.
  static constexpr std::chrono::minutes kAcceptedMemory{15};
  // Entries each table holds at most; beyond, expired entries are swept and new ones not remembered.
  static constexpr std::size_t kMaxEntries = 10000;
  // Longest key accepted for a check: no real key comes near it.
  static constexpr std::size_t kMaxKeyLength = 128;

  explicit TRequestGuard(const TGuardSettings& Settings, TNow Now = std::chrono::steady_clock::now);

  enum class TVerdict { Check, Refuse, Limit };
  struct TAdmission {
    TVerdict Verdict = TVerdict::Check;
    int RetryAfterSeconds = 0;  // for Limit
    // Check of a pair not accepted recently: one refusal of the address is held for it until Record, so a
    // burst of requests at once cannot run more checks than the address may collect refusals.
    bool Reserved = false;
  };
  // Before the database is asked about a key pair from `Address`.
  TAdmission Admit(std::string_view Address, std::string_view UserKey, std::string_view ApiKey);
  // After the database answered the check that `Admission` allowed.
  void Record(std::string_view Address, std::string_view UserKey, std::string_view ApiKey, bool Accepted,
              const TAdmission& Admission);
  // False when an explicit window is longer than the configured cap.
  bool WindowAllowed(TDateTime Start, TDateTime End) const;

  // Letters, digits, '-' and '_', 1 to kMaxKeyLength of them: keys in the path are letters and digits, and
  // issued keys (hex, UUIDs) never hold anything else.
  static bool PlausibleKey(std::string_view Key);

  struct TStats {
    std::uint64_t Implausible = 0;    // refused for their form alone
    std::uint64_t RefusedCached = 0;  // refused from memory
    std::uint64_t Limited = 0;        // answered 429
    std::uint64_t Refused = 0;        // refused by the database's check
  };
  TStats Stats() const;

 private:
  struct TBucket {
    double Tokens;
    TTime Updated;
  };
  // Under FLock.
  TBucket& bucket(const std::string& address, TTime now);
  void spend(const std::string& address, TTime now, double tokens = 1);

  const TGuardSettings FSettings;
  const TNow FNow;
  mutable std::mutex FLock;
  std::unordered_map<std::string, TTime> FRefused;    // pair -> forgotten at
  std::unordered_map<std::string, TTime> FAccepted;   // pair -> forgotten at
  std::unordered_map<std::string, TBucket> FBuckets;  // client address (IPv6: its /64) -> refusals left
  TStats FStats;
};

}  // namespace webapi
