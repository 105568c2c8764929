#include "webapi.requestGuard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

namespace webapi {
namespace {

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

bool remembered(std::unordered_map<std::string, TRequestGuard::TTime>& table, const std::string& key,
                TRequestGuard::TTime now) {
  const auto found = table.find(key);
  if (found == table.end()) return false;
  if (found->second > now) return true;
  table.erase(found);
  return false;
}

}  // namespace

TRequestGuard::TRequestGuard(const TGuardSettings& Settings, TNow Now)
    : FSettings(Settings), FNow(std::move(Now)) {}

bool TRequestGuard::PlausibleKey(std::string_view Key) {
  if (Key.empty() || Key.size() > kMaxKeyLength) return false;
  return std::all_of(Key.begin(), Key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

TRequestGuard::TBucket& TRequestGuard::bucket(const std::string& address, TTime now) {
  const double burst = FSettings.RefusedBurst;
  auto found = FBuckets.find(address);
  if (found == FBuckets.end()) {
    if (FBuckets.size() >= kMaxEntries) {
      // Full buckets hold nothing worth keeping; should the table still be full, start over.
      std::erase_if(FBuckets, [&](auto& entry) {
        const double minutes =
            std::chrono::duration<double, std::ratio<60>>(now - entry.second.Updated).count();
        return entry.second.Tokens + minutes * FSettings.RefusedPerMinute >= burst;
      });
      if (FBuckets.size() >= kMaxEntries) FBuckets.clear();
    }
    found = FBuckets.emplace(address, TBucket{burst, now}).first;
  }
  TBucket& b = found->second;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.Updated).count();
  b.Tokens = std::min(burst, b.Tokens + minutes * FSettings.RefusedPerMinute);
  b.Updated = now;
  return b;
}

void TRequestGuard::spend(const std::string& address, TTime now, double tokens) {
  if (FSettings.RefusedBurst <= 0 || FSettings.RefusedPerMinute <= 0) return;
  TBucket& b = bucket(address, now);
  b.Tokens = std::clamp(b.Tokens - tokens, 0.0, static_cast<double>(FSettings.RefusedBurst));
}

TRequestGuard::TAdmission TRequestGuard::Admit(std::string_view Address, std::string_view UserKey,
                                               std::string_view ApiKey) {
  const TTime now = FNow();
  const std::string address = addressKey(Address);
  const bool plausible = PlausibleKey(UserKey) && PlausibleKey(ApiKey);
  const std::string pair = plausible ? pairKey(UserKey, ApiKey) : std::string();
  std::lock_guard lock(FLock);
  if (plausible && remembered(FAccepted, pair, now)) return {};
  if (FSettings.RefusedBurst > 0 && FSettings.RefusedPerMinute > 0) {
    const TBucket& b = bucket(address, now);
    if (b.Tokens < 1) {
      ++FStats.Limited;
      const double seconds = (1 - b.Tokens) * 60.0 / FSettings.RefusedPerMinute;
      return {TVerdict::Limit, std::max(1, static_cast<int>(std::ceil(seconds)))};
    }
  }
  if (!plausible) {
    ++FStats.Implausible;
    spend(address, now);
    return {TVerdict::Refuse};
  }
  if (remembered(FRefused, pair, now)) {
    ++FStats.RefusedCached;
    spend(address, now);
    return {TVerdict::Refuse};
  }
  spend(address, now);
  return {TVerdict::Check, 0, true};
}

void TRequestGuard::Record(std::string_view Address, std::string_view UserKey, std::string_view ApiKey,
                           bool Accepted, const TAdmission& Admission) {
  const TTime now = FNow();
  const std::string pair = pairKey(UserKey, ApiKey);
  const std::string address = addressKey(Address);
  std::lock_guard lock(FLock);
  if (Accepted) {
    if (Admission.Reserved) spend(address, now, -1);  // not a refusal after all
    FRefused.erase(pair);
    if (roomFor(FAccepted, now)) FAccepted[pair] = now + kAcceptedMemory;
    return;
  }
  ++FStats.Refused;
  FAccepted.erase(pair);
  if (!Admission.Reserved) spend(address, now);
  if (FSettings.RefusedCacheSeconds > 0 && roomFor(FRefused, now))
    FRefused[pair] = now + std::chrono::seconds(FSettings.RefusedCacheSeconds);
}

bool TRequestGuard::WindowAllowed(TDateTime Start, TDateTime End) const {
  if (FSettings.MaxWindowDays <= 0 || !Start.IsSet() || !End.IsSet()) return true;
  return End.Millis() - Start.Millis() <= static_cast<std::int64_t>(FSettings.MaxWindowDays) * 86'400'000;
}

TRequestGuard::TStats TRequestGuard::Stats() const {
  std::lock_guard lock(FLock);
  return FStats;
}

}  // namespace webapi
