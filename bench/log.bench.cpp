// The cost of one Info call, ours against spdlog's asynchronous daily-file logger, from 1 and 4 threads.
// Both write a daily file in a scratch folder, with the same line layout and CR LF ends.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mirel.log.fileLog.hpp"

namespace {

namespace fs = std::filesystem;

// An access-log line as the service writes it: masked keys, query, status.
const std::string kMessage = "GET /api/v1/****/****/summary?serial=MX-0042&date=today 200 from 127.0.0.1";

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Ours, with the production writer: a pass every two seconds.
void BM_MirelInfo(benchmark::State& state) {
  static std::shared_ptr<mirel::IMirelLog> log;
  if (state.thread_index() == 0) {
    mirel::TMirelLogFile::Initialize();
    log = mirel::TMirelLogFile::NewLog("bench", (scratch() / "mirel.txt").string(), false);
  }
  for (auto _ : state) log->Info(kMessage);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Writes what this run gathered, so that the next run starts from empty buffers.
    mirel::TMirelLogFile::FlushAll();
  }
}

// spdlog's asynchronous logger on its daily-file sink, one worker thread, the default queue of 8192 lines.
// Block waits for room in the queue (nothing lost, like ours); overrun drops the oldest queued lines.
template <spdlog::async_overflow_policy Policy>
void BM_SpdlogAsyncInfo(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> log;
  if (state.thread_index() == 0 && !log) {
    static const bool pool = [] {
      spdlog::init_thread_pool(8192, 1);  // shared by both loggers: a second pool would orphan the first
      return true;
    }();
    (void)pool;
    const std::string name = Policy == spdlog::async_overflow_policy::block ? "block" : "overrun";
    log = spdlog::daily_logger_mt<spdlog::async_factory_impl<Policy>>(name,
                                                                      (scratch() / (name + ".txt")).string());
    log->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S][INFO] %v",
                                                                   spdlog::pattern_time_type::local, "\r\n"));
  }
  for (auto _ : state) log->info(kMessage);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) log->flush();
}

// Real time: a call that waits for the disk (spdlog's full queue) is counted as the caller feels it.
// Three seconds: past the first pass of our writer, after which its buffers are reused, not grown.
BENCHMARK(BM_MirelInfo)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3.0);
BENCHMARK_TEMPLATE(BM_SpdlogAsyncInfo, spdlog::async_overflow_policy::block)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_TEMPLATE(BM_SpdlogAsyncInfo, spdlog::async_overflow_policy::overrun_oldest)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  spdlog::shutdown();
  mirel::TMirelLogFile::Finalize();
  fs::remove_all(scratch());
  return 0;
}
