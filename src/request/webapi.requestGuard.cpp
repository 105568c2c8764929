#include "webapi.requestGuard.hpp"

#include "webapi.loop.fiber.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace webapi {
namespace {

// The newline cannot occur in a plausible key, so the pairs "ab", "c" and "a", "bc" stay distinct.
std::string pairKey(std::string_view user, std::string_view api) {
  std::string key;
  key.reserve(user.size() + api.size() + 1);
  key.append(user).append(1, '\n').append(api);
  return key;
}

// One host of an IPv6 network usually has a whole /64 to pick addresses from: limits count per /64.
std::string addressKey(std::string_view address) {
  in6_addr v6{};
  const std::string text(address);
  // Text that does not parse as IPv6, such as an IPv4 address, is its own key.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  for (int i = 8; i < 16; ++i) v6.s6_addr[i] = 0;
  char out[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr ? std::string(out) + "/64" : text;
}

// Drops expired entries when the table is full; false when it is still full.
bool roomFor(std::unordered_map<std::string, TRequestGuard::TTime>& table, TRequestGuard::TTime now) {
  if (table.size() < TRequestGuard::kMaxEntries) return true;
  std::erase_if(table, [now](const auto& entry) { return entry.second <= now; });
  return table.size() < TRequestGuard::kMaxEntries;
}

// Erases an expired entry on the way, so even this lookup needs the lock. An entry expiring
// exactly now counts as forgotten, as in roomFor.
bool remembered(std::unordered_map<std::string, TRequestGuard::TTime>& table, const std::string& key,
                TRequestGuard::TTime now) {
  const auto found = table.find(key);
  if (found == table.end()) return false;
  if (found->second > now) return true;
  table.erase(found);
  return false;
}

// A request waiting in the lane suspends its fiber, so the event loop serves other connections meanwhile; a
// plain thread blocks as on any condition variable.
class TLaneSignal final : public TRequestGuard::ISignal {
 public:
  void Wait(std::unique_lock<std::mutex>& Lock, TRequestGuard::TTime Deadline) override {
    FWake.Wait(Lock, Deadline);
  }
  void WakeAll() override { FWake.NotifyAll(); }

 private:
  loop::TCondition FWake;
};

// Idle buckets looked at from the least recently used end for one to drop; busy ones stay.
constexpr int kEvictionScan = 16;

}  // namespace

TRequestGuard::TAdmission::TAdmission(TAdmission&& Other) noexcept
    : Verdict(Other.Verdict),
      RetryAfterSeconds(Other.RetryAfterSeconds),
      FGuard(std::exchange(Other.FGuard, nullptr)),
      FSlot(Other.FSlot),
      FAddress(std::move(Other.FAddress)),
      FPair(std::move(Other.FPair)) {}

TRequestGuard::TAdmission& TRequestGuard::TAdmission::operator=(TAdmission&& Other) noexcept {
  if (this == &Other) return *this;
  if (FGuard != nullptr) FGuard->finish(*this, false, false);
  Verdict = Other.Verdict;
  RetryAfterSeconds = Other.RetryAfterSeconds;
  FGuard = std::exchange(Other.FGuard, nullptr);
  FSlot = Other.FSlot;
  FAddress = std::move(Other.FAddress);
  FPair = std::move(Other.FPair);
  return *this;
}

TRequestGuard::TAdmission::~TAdmission() {
  if (FGuard != nullptr) FGuard->finish(*this, false, false);
}

void TRequestGuard::TAdmission::Record(bool Accepted) {
  if (FGuard != nullptr) FGuard->finish(*this, true, Accepted);
}

TRequestGuard::TRequestGuard(const TGuardSettings& Settings, TNow Now, std::shared_ptr<ISignal> Signal)
    : FSettings(Settings),
      FNow(std::move(Now)),
      FSignal(Signal ? std::move(Signal) : std::make_shared<TLaneSignal>()) {}

TRequestGuard::~TRequestGuard() = default;

bool TRequestGuard::PlausibleKey(std::string_view Key) {
  if (Key.empty() || Key.size() > kMaxKeyLength) return false;
  return std::all_of(Key.begin(), Key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool TRequestGuard::limitOn() const {
  return FSettings.RefusedBurst > 0 && FSettings.RefusedPerMinute > 0;
}

TRequestGuard::TBucket& TRequestGuard::bucket(const std::string& address, TTime now) {
  const double burst = FSettings.RefusedBurst;
  auto found = FBuckets.find(address);
  if (found == FBuckets.end()) {
    if (FBuckets.size() >= kMaxEntries) {
      // The least recently used address that has nothing under way goes; should all the oldest be busy, the
      // table grows for now (busy ones are bounded by the requests in flight).
      auto old = FUse.end();
      for (int i = 0; i < kEvictionScan && old != FUse.begin(); ++i) {
        --old;
        const auto victim = FBuckets.find(*old);
        if (!victim->second.Busy()) {
          FBuckets.erase(victim);
          FUse.erase(old);
          break;
        }
      }
    }
    FUse.push_front(address);
    TBucket fresh;
    fresh.Tokens = burst;
    fresh.Updated = now;
    fresh.Use = FUse.begin();
    found = FBuckets.emplace(address, fresh).first;
  } else {
    FUse.splice(FUse.begin(), FUse, found->second.Use);
  }
  TBucket& b = found->second;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.Updated).count();
  b.Tokens = std::min(burst, b.Tokens + minutes * FSettings.RefusedPerMinute);
  b.Updated = now;
  return b;
}

void TRequestGuard::spend(TBucket& b, TTime now, double tokens) {
  b.Tokens = std::clamp(b.Tokens - tokens, 0.0, static_cast<double>(FSettings.RefusedBurst));
  if (tokens > 0) {
    b.Refused = true;
    b.LastRefusal = now;
  }
}

TRequestGuard::TAdmission TRequestGuard::admitted(TAdmission::TSlot slot, const std::string& address,
                                                  const std::string& pair) {
  if (slot != TAdmission::TSlot::Known) ++FChecking[pair];
  TAdmission a;
  a.FGuard = this;
  a.FSlot = slot;
  a.FAddress = address;
  a.FPair = pair;
  return a;
}

TRequestGuard::TAdmission TRequestGuard::limited(const TBucket& b) {
  ++FStats.Limited;
  TAdmission a;
  a.Verdict = TVerdict::Limit;
  const double seconds = (1 - b.Tokens) * 60.0 / FSettings.RefusedPerMinute;
  a.RetryAfterSeconds = std::max(1, static_cast<int>(std::ceil(seconds)));
  return a;
}

TRequestGuard::TAdmission TRequestGuard::Admit(std::string_view Address, std::string_view UserKey,
                                               std::string_view ApiKey) {
  using TSlot = TAdmission::TSlot;
  const std::string address = addressKey(Address);
  const bool plausible = PlausibleKey(UserKey) && PlausibleKey(ApiKey);
  const std::string pair = plausible ? pairKey(UserKey, ApiKey) : std::string();
  std::unique_lock lock(FLock);
  const TTime deadline = FNow() + kLaneWait;
  // Waiting for the check of the same pair, its answer then serves this request too; past the deadline
  // (a slow database) the request takes its own turn instead.
  bool coalesce = true;
  const auto wait = [&] {
    ++FWaiting;
    FSignal->Wait(lock, deadline);
    --FWaiting;
  };
  for (;;) {
    const TTime now = FNow();
    if (plausible && remembered(FAccepted, pair, now)) return admitted(TSlot::Known, address, pair);
    const bool cached = plausible && remembered(FRefused, pair, now);
    if (!plausible || cached) {
      // No database work either way: a refusal counts, and an address without refusals left is told to wait.
      if (limitOn()) {
        TBucket& b = bucket(address, now);
        if (b.Tokens < 1) return limited(b);
        spend(b, now, 1);
      }
      ++(cached ? FStats.RefusedCached : FStats.Implausible);
      TAdmission refused;
      refused.Verdict = TVerdict::Refuse;
      return refused;
    }
    if (coalesce && FChecking.contains(pair)) {
      if (now >= deadline) {
        coalesce = false;
      } else {
        wait();
      }
      continue;
    }
    if (!limitOn()) return admitted(TSlot::Free, address, pair);
    TBucket& b = bucket(address, now);
    if (b.Tokens >= 1) {
      // An address refused lately holds a refusal per check, so its burst of checks at once is no larger than
      // the refusals it has left; one that was not, only its burst's width.
      if (b.Refused && now - b.LastRefusal < kRecentRefusal) {
        b.Tokens -= 1;
        ++b.Reserved;
        return admitted(TSlot::Reserved, address, pair);
      }
      if (b.Unreserved < FSettings.RefusedBurst) {
        ++b.Unreserved;
        return admitted(TSlot::Unreserved, address, pair);
      }
    }
    if (b.Lane < kLaneWidth) {
      ++b.Lane;
      ++FStats.Laned;
      return admitted(TSlot::Lane, address, pair);
    }
    if (now >= deadline || b.Queued >= kLaneQueue) return limited(b);
    ++b.Queued;  // pins the bucket, so the reference outlives the wait
    wait();
    --b.Queued;
  }
}

void TRequestGuard::finish(TAdmission& admission, bool told, bool accepted) {
  using TSlot = TAdmission::TSlot;
  bool wake = false;
  {
    std::lock_guard lock(FLock);
    const TTime now = FNow();
    const std::string& pair = admission.FPair;
    if (admission.FSlot != TSlot::Known) {
      if (const auto checking = FChecking.find(pair); checking != FChecking.end() && --checking->second <= 0)
        FChecking.erase(checking);
    }
    const bool refused = told && !accepted;
    if (limitOn() && (refused || admission.FSlot != TSlot::Known)) {
      TBucket& b = bucket(admission.FAddress, now);
      switch (admission.FSlot) {
        case TSlot::Reserved:
          --b.Reserved;
          if (refused) {
            b.Refused = true;
            b.LastRefusal = now;
          } else {
            spend(b, now, -1);  // not a refusal after all, or the database could not say
          }
          break;
        case TSlot::Unreserved:
          --b.Unreserved;
          if (refused) spend(b, now, 1);
          break;
        case TSlot::Lane:
          --b.Lane;
          if (refused) spend(b, now, 1);
          break;
        default:
          if (refused) spend(b, now, 1);
          break;
      }
    }
    if (told && accepted) {
      FRefused.erase(pair);
      if (roomFor(FAccepted, now)) FAccepted[pair] = now + kAcceptedMemory;
    } else if (refused) {
      ++FStats.Refused;
      FAccepted.erase(pair);
      if (FSettings.RefusedCacheSeconds > 0 && roomFor(FRefused, now))
        FRefused[pair] = now + std::chrono::seconds(FSettings.RefusedCacheSeconds);
    }
    wake = FWaiting > 0;
  }
  admission.FGuard = nullptr;
  if (wake) FSignal->WakeAll();
}

// A window exactly as long as the cap passes, and so does one whose end precedes its start. The
// cast matters: 31 days are 2,678,400,000 ms, more than a 32-bit int holds.
bool TRequestGuard::WindowAllowed(TDateTime Start, TDateTime End) const {
  if (FSettings.MaxWindowDays <= 0 || !Start.IsSet() || !End.IsSet()) return true;
  return End.Millis() - Start.Millis() <= static_cast<std::int64_t>(FSettings.MaxWindowDays) * 86'400'000;
}

TRequestGuard::TStats TRequestGuard::Stats() const {
  std::lock_guard lock(FLock);
  return FStats;
}

std::size_t TRequestGuard::Addresses() const {
  std::lock_guard lock(FLock);
  return FBuckets.size();
}

}  // namespace webapi
