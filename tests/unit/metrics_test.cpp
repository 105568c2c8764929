/*
 * Drives a metrics registry and checks the text it renders, the registrations it refuses and its
 * totals under concurrent use. Metrics are obtained from the registry by name and updated through
 * the returned references, and Render then writes the current values out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "webapi.metrics.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;

TEST(MetricsRegistry, RendersTheTextFormatWithCumulativeBucketsAndEscapedLabels) {
  TMetricsRegistry r;
  TCounter& ok =
      r.Counter("t_requests_total", "Requests.\nAll of them.", {{"word", "info"}, {"status", "200"}});
  // The same name with other labels adds a second series to the family. The help text given first
  // stays, so "ignored" must not appear in the output.
  TCounter& odd = r.Counter("t_requests_total", "ignored", {{"word", "a\"b\\c\nd"}});
  TGauge& g = r.Gauge("t_open", "Open things.");
  THistogram& h = r.Histogram("t_seconds", "Durations.", {0.01, 0.1, 1});
  r.GaugeFunction("t_read", "Read at render.", [] { return 2.5; });
  ok.Inc();
  ok.Inc(2);
  odd.Inc();
  g.Set(7);
  g.Add(-9);
  h.Observe(5ms);   // 0.1 bucket
  h.Observe(10ms);  // on the bound: 0.01 bucket
  h.Observe(2s);    // +Inf only
  h.Observe(-1ms);  // a clock step never makes a negative sum
  // Buckets are cumulative: 5 ms, 10 ms and the -1 ms reading are all within 0.01, so each finite
  // bound shows 3 and +Inf shows 4. The negative reading is counted but adds nothing to the sum:
  // 0.005 + 0.010 + 2 = 2.015.
  EXPECT_EQ(r.Render(),
            "# HELP t_requests_total Requests.\\nAll of them.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{word=\"info\",status=\"200\"} 3\n"
            "t_requests_total{word=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP t_open Open things.\n"
            "# TYPE t_open gauge\n"
            "t_open -2\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.01\"} 3\n"
            "t_seconds_bucket{le=\"0.1\"} 3\n"
            "t_seconds_bucket{le=\"1\"} 3\n"
            "t_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_seconds_sum 2.015\n"
            "t_seconds_count 4\n"
            "# HELP t_read Read at render.\n"
            "# TYPE t_read gauge\n"
            "t_read 2.5\n");
}

TEST(MetricsRegistry, RefusesBadBoundsAndMixedTypes) {
  TMetricsRegistry r;
  // Bounds must rise strictly, and 0 is not accepted as one.
  EXPECT_THROW(r.Histogram("h", "", {0.1, 0.1}), std::invalid_argument);
  EXPECT_THROW(r.Histogram("h", "", {0}), std::invalid_argument);
  EXPECT_THROW(r.Histogram("h", "", std::vector<double>(17, 1.0)), std::invalid_argument);
  // A name keeps its first type, since the output has one TYPE line per name.
  r.Counter("c", "");
  EXPECT_THROW(r.Gauge("c", ""), std::invalid_argument);
}

// Many threads counting at once lose nothing (run under ThreadSanitizer too).
TEST(MetricsThreads, ConcurrentUpdatesAndRendersAddUpExactly) {
  TMetricsRegistry r;
  TCounter& c = r.Counter("c_total", "");
  THistogram& h = r.Histogram("h_seconds", "", {0.001, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(2ms);
      }
    });
  // The rendered text is thrown away; this thread is here to read while the other four write.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)r.Render();
  });
  // The totals are final only after the joins: 4 threads times 10000 rounds is 40000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(h.Count(), 40000u);
  EXPECT_NE(r.Render().find("h_seconds_bucket{le=\"1\"} 40000\n"), std::string::npos);
}

}  // namespace
}  // namespace webapi
