// gzip of a month-long summary answer, against formatting the same document (the work the answer costs
// already): what compression adds per answer, at zlib's fastest, default and smallest levels.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "webapi.formatter.json.hpp"
#include "webapi.service.gzip.hpp"

namespace {

using webapi::TDateTime;
using webapi::TSummary;
using webapi::TSummaryList;

// 30 days of tag changes of one customer's 16 machines, machine by machine in time order as the summary
// query returns them: a change every 5 to 30 minutes per machine, the usual execution states.
const TSummaryList& month() {
  static const TSummaryList list = [] {
    std::mt19937 random(42);
    TSummaryList l;
    const char* values[] = {"ACTIVE", "READY", "STOPPED", "INTERRUPTED", "FEED_HOLD"};
    for (unsigned machine = 0; machine < 16; ++machine) {
      const TDateTime start = TDateTime::FromParts(2024, 3, 1);
      const TDateTime end = start.AddDays(30);
      std::string previous = "READY";
      for (TDateTime at = start; at < end; at = at.AddMillis(300'000 + random() % 1'500'000)) {
        TSummary s;
        s.Serial = "SN-" + std::to_string(100000 + machine);
        s.MachineName =
            (machine % 5 == 0 ? "Torno \xC3\x82mbar " : "Centro de usinagem ") + std::to_string(machine);
        s.Timestamp = at;
        s.TagMTConnectId = std::to_string(10 + random() % 4);
        s.TagMTConnect = "execution";
        s.Value = previous;
        s.NewValue = values[random() % 5];
        s.Changed = s.Value != s.NewValue;
        s.ElapsedTime = static_cast<std::uint32_t>(300 + random() % 1500);
        previous = s.NewValue;
        l.push_back(std::move(s));
      }
    }
    return l;
  }();
  return list;
}

const std::string& document() {
  static const std::string d = webapi::TJSONFormatter().FormatMachineResumo(month());
  return d;
}

void BM_Format(benchmark::State& state) {
  const webapi::TJSONFormatter formatter;
  for (auto _ : state) {
    std::string d = formatter.FormatMachineResumo(month());
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
  state.counters["entries"] = static_cast<double>(month().size());
  state.counters["bytes"] = static_cast<double>(document().size());
}

void BM_Gzip(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    std::string z = webapi::GzipCompress(document(), level);
    packed = z.size();
    benchmark::DoNotOptimize(z.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
  state.counters["bytes"] = static_cast<double>(packed);
  state.counters["ratio"] = static_cast<double>(document().size()) / static_cast<double>(packed);
}

BENCHMARK(BM_Format)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip)->Arg(1)->Arg(-1)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
