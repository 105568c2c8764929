// The summary document of 100,000 entries: our writer against RapidJSON's Writer making the same bytes.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "webapi.formatter.json.hpp"

namespace {

using webapi::TDateTime;
using webapi::TSummary;
using webapi::TSummaryList;

// Both the size that entries() generates and the figure BM_Summary_Ours reports, so changing it
// keeps the two in step.
constexpr std::size_t kEntries = 100'000;

// A day of tag changes of 50 machines: mostly plain ASCII, some accented names, a few texts to escape,
// and now and then an empty tag name that leaves its member out.
const TSummaryList& entries() {
  // Built once, on the first call. main reaches it through checkSameBytes before any benchmark
  // runs, so generating the list is never timed.
  static const TSummaryList list = [] {
    // A fixed seed gives the same draws on every run, so results from different runs describe the
    // same document. Adding, removing or reordering a random() call below changes all the data
    // after it.
    std::mt19937 random(42);
    TSummaryList l;
    l.reserve(kEntries);
    // The last text holds quotes and a tab, which JSON must escape, so about a fifth of the values
    // take the writers' slower path.
    const char* values[] = {"ACTIVE", "READY", "STOPPED", "INTERRUPTED", "Programa \"O1234\"\tlinha 3"};
    TDateTime at = TDateTime::FromParts(2024, 3, 15);
    for (std::size_t i = 0; i < kEntries; ++i) {
      const unsigned machine = random() % 50;
      TSummary s;
      s.Serial = "SN-" + std::to_string(100000 + machine);
      // The two escaped bytes are one accented letter in UTF-8. The hex escape ends at the 'm'
      // because that is no hex digit; a following a to f would be read into it.
      s.MachineName =
          (machine % 5 == 0 ? "Torno \xC3\x82mbar " : "Centro de usinagem ") + std::to_string(machine);
      // Steps of 0 to 1999 ms keep the list in time order, though neighbours may share a time
      // stamp. At about one second each, 100,000 steps span roughly 28 hours.
      at = at.AddMillis(random() % 2000);
      s.Timestamp = at;
      s.TagMTConnectId = std::to_string(10 + random() % 40);
      s.TagMTConnect = random() % 10 == 0 ? "" : "execution";
      s.Value = values[random() % 5];
      s.NewValue = values[random() % 5];
      // Drawn independently of the two values, so an entry may say it changed while both texts are
      // equal. Only the bytes matter here.
      s.Changed = random() % 3 != 0;
      s.ElapsedTime = static_cast<std::uint32_t>(random());
      l.push_back(std::move(s));
    }
    return l;
  }();
  return list;
}

using TRapidWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Key and value are skipped together, since a key left without its value would make the object
// malformed.
void rapidStringIfNotEmpty(TRapidWriter& w, const char* key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void rapidString(TRapidWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// The same document through RapidJSON; the time stamp text comes from our writer, as RapidJSON has none.
void rapidSummary(rapidjson::StringBuffer& buffer, const TSummaryList& list) {
  TRapidWriter w(buffer);
  std::string stamp;
  w.StartArray();
  for (const TSummary& s : list) {
    w.StartObject();
    rapidStringIfNotEmpty(w, "serial", s.Serial);
    rapidStringIfNotEmpty(w, "machine_name", s.MachineName);
    // The string is reused for every entry, so the previous stamp has to go before the next is
    // appended.
    stamp.clear();
    webapi::TJSONWriter::AppendTimestamp(stamp, s.Timestamp);
    rapidString(w, "timestamp", stamp);
    rapidStringIfNotEmpty(w, "tag_id", s.TagMTConnectId);
    rapidStringIfNotEmpty(w, "tag", s.TagMTConnect);
    // The names cross over here: "value" carries NewValue and "old_value" carries Value. Member
    // order matters as well, because checkSameBytes compares the documents byte for byte.
    rapidString(w, "value", s.NewValue);
    rapidString(w, "old_value", s.Value);
    w.Key("changed");
    w.Bool(s.Changed);
    w.Key("old_value_elapsed_time");
    w.Uint(s.ElapsedTime);
    w.EndObject();
  }
  w.EndArray();
}

// Both sides must make the very same bytes, or the comparison means nothing.
void checkSameBytes() {
  const std::string ours = webapi::TJSONFormatter().FormatMachineResumo(entries());
  rapidjson::StringBuffer buffer;
  rapidSummary(buffer, entries());
  if (ours != std::string(buffer.GetString(), buffer.GetSize())) {
    std::fprintf(stderr, "our summary document differs from RapidJSON's\n");
    std::exit(1);
  }
}

void BM_Summary_Ours(benchmark::State& state) {
  const webapi::TJSONFormatter formatter;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string document = formatter.FormatMachineResumo(entries());
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["entries"] = static_cast<double>(kEntries);
}

// RapidJSON's buffer as is, and copied into the string an answer carries.
void BM_Summary_RapidJSON(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new buffer for each pass, so its allocation and growth are timed, just as our side builds
    // a new string each time.
    rapidjson::StringBuffer buffer;
    rapidSummary(buffer, entries());
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Summary_RapidJSON_ToString(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidSummary(buffer, entries());
    std::string document(buffer.GetString(), buffer.GetSize());
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Summary_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary_RapidJSON_ToString)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of the library's own start-up, so a mismatch ends the program with status 1 before
  // any figure is printed.
  checkSameBytes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
