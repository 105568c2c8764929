/*
 * Collects counts, gauges and durations and writes them out as one text page. Registration finds
 * or creates the family for a name and appends a series to it, with its labels already rendered
 * and one source for its value: a counter, a gauge, a histogram or a reader function. Afterwards
 * updates go straight to the metric object, and Render walks the families and their series to read
 * the current values. Registration changes containers that Render walks without a lock, so it has
 * to be finished before rendering starts.
 */
#include "webapi.metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace webapi {
namespace {

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // to_chars ignores the locale and writes the shortest text that reads back as the same double.
    // It adds no terminating zero, hence the append up to r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendNumber(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Only values are escaped; names go in as given. The braces are left to appendSeriesName, so that
// a histogram can still add its le label to the same list.
std::string renderLabels(const TMetricLabels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    out += EscapeLabelValue(value);
    out += '"';
  }
  return out;
}

// name{labels} or name{labels,extra}, or bare name.
void appendSeriesName(std::string& out, std::string_view name, std::string_view labels,
                      std::string_view extra = {}) {
  out += name;
  if (labels.empty() && extra.empty()) return;
  out += '{';
  out += labels;
  if (!labels.empty() && !extra.empty()) out += ',';
  out += extra;
  out += '}';
}

// The text format's escapes: backslash and line feed everywhere, the double quote inside label values too.
std::string escapeExposition(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input means that a backslash added by an escape is not escaped again.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

std::string escapeHelp(std::string_view help) {
  return escapeExposition(help, false);
}

// Rounds rather than truncates, so a product that falls just under a whole number does not lose a
// microsecond.
std::int64_t toMicros(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

}  // namespace

std::string EscapeLabelValue(std::string_view Value) {
  return escapeExposition(Value, true);
}

THistogram::THistogram(std::vector<double> UpperBounds) : FBounds(std::move(UpperBounds)) {
  // FBuckets has a fixed 17 slots, one more than the largest number of bounds; this limit keeps
  // the index in Observe inside it.
  if (FBounds.size() > kMaxBuckets) throw std::invalid_argument("a histogram takes at most 16 bounds");
  for (std::size_t i = 0; i < FBounds.size(); ++i) {
    // Written as a negation so that NaN is refused too.
    if (!(FBounds[i] > 0) || (i > 0 && FBounds[i] <= FBounds[i - 1]))
      throw std::invalid_argument("histogram bounds must be positive and ascending");
    FBoundsMicros.push_back(toMicros(FBounds[i]));
  }
}

void THistogram::Observe(std::chrono::nanoseconds Elapsed) noexcept {
  // Cuts to whole microseconds and counts a negative time as 0.
  const std::int64_t micros = std::max<std::int64_t>(0, Elapsed.count() / 1000);
  // The search stops at the first bound that is not below the time, so a bound belongs to its own
  // bucket: with bounds of 1000 and 2500 microseconds, 1000 goes to slot 0, 1001 to slot 1 and
  // 2501 to slot 2, the one above every bound.
  std::size_t i = 0;
  while (i < FBoundsMicros.size() && micros > FBoundsMicros[i]) ++i;
  FBuckets[i].fetch_add(1, std::memory_order_relaxed);
  FSumMicros.fetch_add(static_cast<std::uint64_t>(micros), std::memory_order_relaxed);
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void THistogram::ObserveSeconds(double Seconds) noexcept {
  // With 0.0 as the first argument, std::max gives 0 for NaN as well as for negative values.
  Observe(std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, Seconds) * 1e9)));
}

std::vector<std::uint64_t> THistogram::BucketCounts() const {
  std::vector<std::uint64_t> counts(FBounds.size() + 1);
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = FBuckets[i].load(std::memory_order_relaxed);
  return counts;
}

double THistogram::Sum() const noexcept {
  return static_cast<double>(FSumMicros.load(std::memory_order_relaxed)) / 1e6;
}

// Returns a reference into a vector, valid only until another family is added, so callers use it
// at once. The help text of the first registration stays; a later one is ignored.
TMetricsRegistry::TFamily& TMetricsRegistry::family(const std::string& Name, const std::string& Help,
                                                    TKind Kind) {
  for (TFamily& f : FFamilies)
    if (f.Name == Name) {
      if (f.Kind != Kind) throw std::invalid_argument("metric " + Name + " registered with two types");
      return f;
    }
  FFamilies.push_back(TFamily{Name, Help, Kind, {}});
  return FFamilies.back();
}

TCounter& TMetricsRegistry::Counter(const std::string& Name, const std::string& Help, TMetricLabels Labels) {
  TFamily& f = family(Name, Help, TKind::Counter);
  // A deque does not move its elements when it grows at the end, so the returned reference and the
  // pointer in the series stay valid.
  TCounter& c = FCounters.emplace_back();
  f.Series.push_back(TSeries{renderLabels(Labels), &c, nullptr, nullptr, {}});
  return c;
}

TGauge& TMetricsRegistry::Gauge(const std::string& Name, const std::string& Help, TMetricLabels Labels) {
  TFamily& f = family(Name, Help, TKind::Gauge);
  TGauge& g = FGauges.emplace_back();
  f.Series.push_back(TSeries{renderLabels(Labels), nullptr, &g, nullptr, {}});
  return g;
}

THistogram& TMetricsRegistry::Histogram(const std::string& Name, const std::string& Help,
                                        std::vector<double> UpperBounds, TMetricLabels Labels) {
  TFamily& f = family(Name, Help, TKind::Histogram);
  THistogram& h = FHistograms.emplace_back(std::move(UpperBounds));
  f.Series.push_back(TSeries{renderLabels(Labels), nullptr, nullptr, &h, {}});
  return h;
}

void TMetricsRegistry::CounterFunction(const std::string& Name, const std::string& Help,
                                       std::function<double()> Read, TMetricLabels Labels) {
  functionSeries(Name, Help, TKind::Counter, std::move(Read), std::move(Labels));
}

void TMetricsRegistry::GaugeFunction(const std::string& Name, const std::string& Help,
                                     std::function<double()> Read, TMetricLabels Labels) {
  functionSeries(Name, Help, TKind::Gauge, std::move(Read), std::move(Labels));
}

void TMetricsRegistry::functionSeries(const std::string& Name, const std::string& Help, TKind Kind,
                                      std::function<double()> Read, TMetricLabels Labels) {
  // Checked before the family is looked up, so a refused reader leaves no empty family behind;
  // Render calls Read without testing it.
  if (!Read) throw std::invalid_argument("metric " + Name + " needs a reader");
  TFamily& f = family(Name, Help, Kind);
  f.Series.push_back(TSeries{renderLabels(Labels), nullptr, nullptr, nullptr, std::move(Read)});
}

void TMetricsRegistry::Add(const std::string& Name, const std::string& Help, const TCounter& Counter,
                           TMetricLabels Labels) {
  TFamily& f = family(Name, Help, TKind::Counter);
  f.Series.push_back(TSeries{renderLabels(Labels), &Counter, nullptr, nullptr, {}});
}

void TMetricsRegistry::Add(const std::string& Name, const std::string& Help, const THistogram& Histogram,
                           TMetricLabels Labels) {
  TFamily& f = family(Name, Help, TKind::Histogram);
  f.Series.push_back(TSeries{renderLabels(Labels), nullptr, nullptr, &Histogram, {}});
}

std::string TMetricsRegistry::Render() const {
  std::string out;
  out.reserve(4096);
  for (const TFamily& f : FFamilies) {
    out += "# HELP ";
    out += f.Name;
    out += ' ';
    out += escapeHelp(f.Help);
    out += "\n# TYPE ";
    out += f.Name;
    out += f.Kind == TKind::Counter ? " counter\n" : f.Kind == TKind::Gauge ? " gauge\n" : " histogram\n";
    for (const TSeries& s : f.Series) {
      if (s.Histogram != nullptr) {
        const std::vector<std::uint64_t> counts = s.Histogram->BucketCounts();
        const std::vector<double>& bounds = s.Histogram->Bounds();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          // Each bucket in the output includes the smaller ones: counts of 2, 1 and 3 are written
          // as 2, 3 and 6, the last under +Inf.
          cumulative += counts[i];
          std::string le = "le=\"";
          if (i < bounds.size())
            appendNumber(le, bounds[i]);
          else
            le += "+Inf";
          le += '"';
          appendSeriesName(out, f.Name + "_bucket", s.Labels, le);
          out += ' ';
          appendNumber(out, cumulative);
          out += '\n';
        }
        appendSeriesName(out, f.Name + "_sum", s.Labels);
        out += ' ';
        appendNumber(out, s.Histogram->Sum());
        out += '\n';
        appendSeriesName(out, f.Name + "_count", s.Labels);
        out += ' ';
        // The buckets were read first: the count is their total, so a scrape never shows more in +Inf
        // than in _count.
        appendNumber(out, cumulative);
        out += '\n';
        continue;
      }
      appendSeriesName(out, f.Name, s.Labels);
      out += ' ';
      // With no pointer set it is a function series: Read runs during the render, so whatever it
      // captured must still exist then.
      if (s.Counter != nullptr)
        appendNumber(out, s.Counter->Value());
      else if (s.Gauge != nullptr)
        appendNumber(out, s.Gauge->Value());
      else
        appendNumber(out, s.Read());
      out += '\n';
    }
  }
  return out;
}

}  // namespace webapi
