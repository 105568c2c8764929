#pragma once
// The service's /metrics: its own request counters, and the numbers the dispatcher's parts, the database
// layer, the live-state exchange and the log keep themselves, read when rendered.
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "webapi.metrics.hpp"

namespace webapi {

class TPgConnector;
struct TMqttLiveState;
class TRequestGuard;
class TFailureLog;
class THttpServer;

struct TServiceMetrics {
  // The status codes the dispatcher answers with; anything else counts as "other".
  static constexpr std::array<int, 6> kStatuses = {200, 400, 401, 404, 429, 501};

  // Words: the resource words the dispatcher resolves (its route factories declare them); a request
  // without one counts as "other". Outages: answers may say 503 ([http] problem_details), which then gets
  // series of its own.
  explicit TServiceMetrics(const std::vector<std::string_view>& Words, bool Outages = false);
  TServiceMetrics(const TServiceMetrics&) = delete;
  TServiceMetrics& operator=(const TServiceMetrics&) = delete;

  // Reads the database layer's and the live-state exchange's own numbers; both must outlive the registry's
  // renders. Either may be null (a dispatcher over other parts).
  void Watch(const TPgConnector* Connector, const TMqttLiveState* LiveState);
  // Reads the key guard's refusals and the failures below the dispatcher, by class; both must outlive the
  // registry's renders.
  void Watch(const TRequestGuard& Guard, const TFailureLog& Failures);
  // Reads the API endpoint's connection and queue counters; it must outlive the registry's renders.
  void Watch(const THttpServer& Server);
  // Counts one answered API request under the resource the dispatcher resolved (empty: none), with the
  // status the client receives.
  void CountRequest(std::string_view Resource, int Status, std::chrono::nanoseconds Elapsed) noexcept;

  // Counts a request in flight for as long as it lives.
  class TRunning {
   public:
    explicit TRunning(TGauge& InFlight) noexcept : FInFlight(InFlight) { FInFlight.Add(1); }
    ~TRunning() { FInFlight.Add(-1); }
    TRunning(const TRunning&) = delete;
    TRunning& operator=(const TRunning&) = delete;

   private:
    TGauge& FInFlight;
  };
  [[nodiscard]] TRunning Running() noexcept { return TRunning(FInFlight); }

  TMetricsRegistry Registry;

 private:
  std::vector<std::string_view> FWords;           // the declared words, then "other"
  std::vector<int> FStatuses;                     // kStatuses, and 503 when it is answered
  std::vector<std::vector<TCounter*>> FRequests;  // by word, then by status with "other" last
  THistogram& FRequestSeconds;
  TCounter& FRefusedKeys;
  TGauge& FInFlight;
};

}  // namespace webapi
