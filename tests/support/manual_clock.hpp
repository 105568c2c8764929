#pragma once
// A clock the test moves by hand while other threads read it.
#include <atomic>
#include <cstdint>

#include "webapi.ds.dateTime.hpp"

namespace webapi::test {

class TManualClock final : public TClock {
 public:
  explicit TManualClock(TDateTime now) : FMillis(now.Millis()) {}
  TDateTime Now() const override { return TDateTime::FromMillis(FMillis.load()); }
  int UtcOffsetMinutes(TDateTime) const override { return 0; }
  void Set(TDateTime now) { FMillis.store(now.Millis()); }

 private:
  std::atomic<std::int64_t> FMillis;
};

}  // namespace webapi::test
