#pragma once
// A clock the test moves by hand while other threads read it.
#include <atomic>
#include <cstdint>

#include "mirel.log.fileLog.hpp"
#include "webapi.ds.dateTime.hpp"

namespace webapi::test {

// Serves the service's code and the log library alike: both count wall-clock milliseconds from 1970-01-01.
class TManualClock final : public TClock, public mirel::ILogClock {
 public:
  explicit TManualClock(TDateTime now) : FMillis(now.Millis()) {}
  TDateTime Now() const override { return TDateTime::FromMillis(FMillis.load()); }
  mirel::TLogTime LocalNow() const override {
    return mirel::TLogTime(std::chrono::milliseconds(FMillis.load()));
  }
  int UtcOffsetMinutes(TDateTime) const override { return 0; }
  void Set(TDateTime now) { FMillis.store(now.Millis()); }

 private:
  std::atomic<std::int64_t> FMillis;
};

}  // namespace webapi::test
