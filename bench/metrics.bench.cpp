// What counting one API request costs (resource word, status, latency histogram), against formatting the
// access-log line every request already writes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "webapi.ds.http.hpp"
#include "webapi.service.hpp"
#include "webapi.service.metrics.hpp"

namespace {

const char* const kPath = "/api/v1/0123456789abcdef012/0123456789abcdef01234/summary";

// The service's set: the version-1 words, the request counters and the log's gauges.
webapi::TServiceMetrics& serviceMetrics() {
  static webapi::TServiceMetrics metrics({"info", "currentstate", "taglist", "summary", "consolidated",
                                          "overallactive", "totalpulses", "alarm", "message"});
  return metrics;
}

// The whole per-request cost as the service pays it: two clock reads and the count.
void BM_CountRequest(benchmark::State& state) {
  webapi::TServiceMetrics& metrics = serviceMetrics();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    metrics.CountRequest("summary", 200, std::chrono::steady_clock::now() - started);
  }
}
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(2);

// The yardstick: the access-log line (keys masked, controls escaped), built for every request today.
void BM_RequestLogLine(benchmark::State& state) {
  webapi::THttpRequest request;
  request.RemoteIP = "127.0.0.1";
  request.Command = "GET";
  request.Document = kPath;
  for (auto _ : state) benchmark::DoNotOptimize(webapi::RequestLogLine(request));
}
BENCHMARK(BM_RequestLogLine)->Threads(1)->Threads(2);

// A scrape of /metrics, off the request path.
void BM_RenderMetrics(benchmark::State& state) {
  webapi::TServiceMetrics& metrics = serviceMetrics();
  for (auto _ : state) benchmark::DoNotOptimize(metrics.Registry.Render());
}
BENCHMARK(BM_RenderMetrics);

}  // namespace

BENCHMARK_MAIN();
