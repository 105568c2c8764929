#pragma once
// Keeps floods of invented keys and oversized windows away from the database without ever refusing a valid
// key pair for what others sent from its address: keys no installation issues are refused at once, a refused
// pair is remembered for a few seconds, and an address that collected many refusals has its further key
// checks run through a narrow lane, a few at a time; only beyond the lane's short queue is the answer 429.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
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

  // How a request waits in the guard for checks ahead of it. Wait is entered and left with the guard's lock
  // held and releases it meanwhile; it returns when woken, at the deadline, or spuriously (the guard looks
  // again). The default blocks the thread on a condition variable; requests that run on an event loop pass
  // one that suspends the request instead.
  class ISignal {
   public:
    virtual ~ISignal() = default;
    virtual void Wait(std::unique_lock<std::mutex>& Lock, TTime Deadline) = 0;
    virtual void WakeAll() = 0;
  };

  // How long an accepted pair passes without the lane. It never skips the database check, so a revoked key
  // is refused on its next request.
  static constexpr std::chrono::minutes kAcceptedMemory{15};
  // Entries the pair tables hold at most (beyond, expired entries are swept and new ones not remembered), and
  // the client addresses whose buckets are kept (beyond, the least recently used idle one goes).
  static constexpr std::size_t kMaxEntries = 10000;
  // Longest key accepted for a check: no real key comes near it.
  static constexpr std::size_t kMaxKeyLength = 128;
  // Once an address's refusals are used up: checks it may run at once, checks that may wait behind them,
  // and how long one waits before it is answered 429.
  static constexpr int kLaneWidth = 4;
  static constexpr int kLaneQueue = 32;
  static constexpr std::chrono::seconds kLaneWait{10};
  // An address refused within this long holds one of its refusals for each check it runs.
  static constexpr std::chrono::seconds kRecentRefusal{60};

  explicit TRequestGuard(const TGuardSettings& Settings, TNow Now = std::chrono::steady_clock::now,
                         std::shared_ptr<ISignal> Signal = nullptr);
  ~TRequestGuard();
  TRequestGuard(const TRequestGuard&) = delete;
  TRequestGuard& operator=(const TRequestGuard&) = delete;

  enum class TVerdict { Check, Refuse, Limit };
  // What Admit allowed. For Check, the database's answer is told through Record; a check that never tells
  // (its statement threw: an outage) gives back what it held when the admission is destroyed.
  class TAdmission {
   public:
    TAdmission() = default;
    TAdmission(TAdmission&& Other) noexcept;
    TAdmission& operator=(TAdmission&& Other) noexcept;
    ~TAdmission();

    TVerdict Verdict = TVerdict::Check;
    int RetryAfterSeconds = 0;  // for Limit
    void Record(bool Accepted);

   private:
    friend class TRequestGuard;
    enum class TSlot { None, Known, Free, Reserved, Unreserved, Lane };
    TRequestGuard* FGuard = nullptr;
    TSlot FSlot = TSlot::None;
    std::string FAddress;
    std::string FPair;
  };
  // Before the database is asked about a key pair from `Address`; may wait for checks ahead of it.
  TAdmission Admit(std::string_view Address, std::string_view UserKey, std::string_view ApiKey);
  // False when an explicit window is longer than the configured cap.
  bool WindowAllowed(TDateTime Start, TDateTime End) const;

  // 1 to kMaxKeyLength printable ASCII characters (no blank, no control): the key columns are free text, and
  // what falls outside can never have been stored as a key sent in a request.
  static bool PlausibleKey(std::string_view Key);

  struct TStats {
    std::uint64_t Implausible = 0;    // refused for their form alone
    std::uint64_t RefusedCached = 0;  // refused from memory
    std::uint64_t Limited = 0;        // answered 429
    std::uint64_t Refused = 0;        // refused by the database's check
    std::uint64_t Laned = 0;          // checks run through the lane
  };
  TStats Stats() const;
  // Client addresses whose buckets are kept.
  std::size_t Addresses() const;

 private:
  struct TBucket {
    double Tokens = 0;
    TTime Updated;
    bool Refused = false;  // LastRefusal is set
    TTime LastRefusal;
    int Reserved = 0;    // checks holding a refusal
    int Unreserved = 0;  // checks outside the lane holding none
    int Lane = 0;        // checks running in the lane
    int Queued = 0;      // requests waiting for the lane
    std::list<std::string>::iterator Use;
    bool Busy() const { return Reserved + Unreserved + Lane + Queued > 0; }
  };
  // All under FLock.
  bool limitOn() const;
  TBucket& bucket(const std::string& address, TTime now);
  // Negative: refusals given back.
  void spend(TBucket& b, TTime now, double tokens);
  void finish(TAdmission& admission, bool told, bool accepted);
  TAdmission admitted(TAdmission::TSlot slot, const std::string& address, const std::string& pair);
  TAdmission limited(const TBucket& b);

  const TGuardSettings FSettings;
  const TNow FNow;
  const std::shared_ptr<ISignal> FSignal;
  mutable std::mutex FLock;
  std::unordered_map<std::string, TTime> FRefused;   // pair -> forgotten at
  std::unordered_map<std::string, TTime> FAccepted;  // pair -> forgotten at
  std::unordered_map<std::string, int> FChecking;    // pair -> its checks under way
  // Client address (IPv6: its /64) -> refusals left, most recently used first in FUse.
  std::unordered_map<std::string, TBucket> FBuckets;
  std::list<std::string> FUse;
  int FWaiting = 0;  // requests inside FSignal->Wait
  TStats FStats;
};

}  // namespace webapi
