#pragma once
// Counters, gauges and fixed-bucket histograms on relaxed atomics, rendered in the Prometheus text format
// (0.0.4). Metrics are registered once at start; afterwards updating and rendering take no lock.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webapi {

class TCounter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { FValue.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return FValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> FValue{0};
};

class TGauge {
 public:
  void Set(std::int64_t v) noexcept { FValue.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) noexcept { FValue.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return FValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> FValue{0};
};

// Observations in seconds, kept in microseconds so the sum stays an integer atomic.
class THistogram {
 public:
  static constexpr std::size_t kMaxBuckets = 16;
  // Upper bounds in seconds, ascending; "+Inf" is implied.
  explicit THistogram(std::vector<double> UpperBounds);

  void Observe(std::chrono::nanoseconds Elapsed) noexcept;
  void ObserveSeconds(double Seconds) noexcept;

  const std::vector<double>& Bounds() const { return FBounds; }
  // Count per bucket (not cumulative; the last is above every bound), the total count and the sum in seconds.
  std::vector<std::uint64_t> BucketCounts() const;
  std::uint64_t Count() const noexcept { return FCount.load(std::memory_order_relaxed); }
  double Sum() const noexcept;

 private:
  const std::vector<double> FBounds;
  std::vector<std::int64_t> FBoundsMicros;
  std::array<std::atomic<std::uint64_t>, kMaxBuckets + 1> FBuckets{};
  std::atomic<std::uint64_t> FCount{0};
  std::atomic<std::uint64_t> FSumMicros{0};
};

// Measures from construction to destruction into a histogram.
class TScopedTimer {
 public:
  explicit TScopedTimer(THistogram& Target) noexcept
      : FTarget(Target), FStart(std::chrono::steady_clock::now()) {}
  ~TScopedTimer() { FTarget.Observe(std::chrono::steady_clock::now() - FStart); }
  TScopedTimer(const TScopedTimer&) = delete;
  TScopedTimer& operator=(const TScopedTimer&) = delete;

 private:
  THistogram& FTarget;
  std::chrono::steady_clock::time_point FStart;
};

// Bucket bounds in seconds: a whole request, and one database step.
inline const std::vector<double> kRequestSecondsBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,    1,     2.5,  5,     10};
inline const std::vector<double> kDbSecondsBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,  0.5,    1,     2.5,  5};

using TMetricLabels = std::vector<std::pair<std::string, std::string>>;

class TMetricsRegistry {
 public:
  // Registration is for start-up only (not safe beside Render); the returned objects live as long as the
  // registry. Series of one name share its help text and type and are rendered together.
  TCounter& Counter(const std::string& Name, const std::string& Help, TMetricLabels Labels = {});
  TGauge& Gauge(const std::string& Name, const std::string& Help, TMetricLabels Labels = {});
  THistogram& Histogram(const std::string& Name, const std::string& Help, std::vector<double> UpperBounds,
                        TMetricLabels Labels = {});
  // A counter whose value is read when rendered (a count another component keeps in its own members).
  void CounterFunction(const std::string& Name, const std::string& Help, std::function<double()> Read,
                       TMetricLabels Labels = {});
  // A gauge whose value is read when rendered (numbers another component already keeps).
  void GaugeFunction(const std::string& Name, const std::string& Help, std::function<double()> Read,
                     TMetricLabels Labels = {});
  // A counter or histogram that a component keeps itself; it must outlive the registry's renders.
  void Add(const std::string& Name, const std::string& Help, const TCounter& Counter,
           TMetricLabels Labels = {});
  void Add(const std::string& Name, const std::string& Help, const THistogram& Histogram,
           TMetricLabels Labels = {});

  // Every series in the text format, families in the order of their first registration.
  std::string Render() const;

 private:
  enum class TKind { Counter, Gauge, Histogram };
  struct TSeries {
    std::string Labels;  // rendered: name="value",...
    const TCounter* Counter = nullptr;
    const TGauge* Gauge = nullptr;
    const THistogram* Histogram = nullptr;
    std::function<double()> Read;
  };
  struct TFamily {
    std::string Name;
    std::string Help;
    TKind Kind;
    std::vector<TSeries> Series;
  };
  TFamily& family(const std::string& Name, const std::string& Help, TKind Kind);
  void functionSeries(const std::string& Name, const std::string& Help, TKind Kind,
                      std::function<double()> Read, TMetricLabels Labels);

  std::vector<TFamily> FFamilies;
  std::deque<TCounter> FCounters;
  std::deque<TGauge> FGauges;
  std::deque<THistogram> FHistograms;
};

// Label value text as the format wants it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view Value);

}  // namespace webapi
