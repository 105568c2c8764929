// Log integrity under load: threads logging at full speed while the writer passes continuously, the day
// changes and the library is finalised under their feet. Every line accepted must be in a file, once, whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirel.log.fileLog.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using webapi::TDateTime;

using webapi::test::readFile;
using webapi::test::TManualClock;

struct TParsedLine {
  int day = 0;
  int thread = -1;
  int number = -1;
};

// A whole line is exactly what one call wrote; anything torn, merged or cut does not read back equal.
bool parseLine(const std::string& line, TParsedLine& out) {
  int hh = 0, mm = 0, ss = 0;
  if (std::sscanf(line.c_str(), "[2024-03-%2d %2d:%2d:%2d][INFO] worker %d line %d ", &out.day, &hh, &mm, &ss,
                  &out.thread, &out.number) != 6)
    return false;
  char head[64];
  std::snprintf(head, sizeof head, "[2024-03-%02d %02d:%02d:%02d][INFO] ", out.day, hh, mm, ss);
  return line == head + ("worker " + std::to_string(out.thread) + " line " + std::to_string(out.number) +
                         " " + std::string(40, 'x'));
}

TEST(LogIntegrity, EightThreadsAcrossADayChangeAndFinalizeLoseNoAcceptedLine) {
  constexpr int kThreads = 8;
  constexpr int kPerPhase = 3000;
  constexpr int kCeiling = 400'000;  // bounds the run should a phase never end

  const fs::path dir = fs::temp_directory_path() / ("mirel-integrity-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto clock = std::make_shared<TManualClock>(TDateTime::FromParts(2024, 3, 5, 23, 59, 59, 0));

  // The writer passes as fast as it can, so swaps race the appends all the time. No line is refused for
  // coming too fast: what is checked here is that no accepted line is lost, torn or repeated.
  TMirelLogFile::SetMaxAcceptedLines(std::numeric_limits<std::size_t>::max());
  TMirelLogFile::Initialize(std::chrono::milliseconds(1));
  auto log = TMirelLogFile::NewLog("access", (dir / "access.txt").string(), false, clock);

  std::vector<std::atomic<int>> returned(kThreads);  // calls that had returned, per thread
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string tail = " " + std::string(40, 'x');
      for (int n = 0; !stop.load(std::memory_order_relaxed) && n < kCeiling; ++n) {
        log->Info("worker " + std::to_string(t) + " line " + std::to_string(n) + tail);
        returned[t].store(n + 1, std::memory_order_release);
      }
    });
  }
  const auto waitForEach = [&](int count) {
    for (int t = 0; t < kThreads; ++t)
      while (returned[t].load(std::memory_order_acquire) < std::min(count, kCeiling))
        std::this_thread::yield();
  };

  waitForEach(kPerPhase);
  clock->Set(TDateTime::FromParts(2024, 3, 6, 0, 0, 0, 5));  // midnight while everyone logs
  int mark[kThreads];
  for (int t = 0; t < kThreads; ++t) mark[t] = returned[t].load(std::memory_order_acquire);
  for (int t = 0; t < kThreads; ++t)
    while (returned[t].load(std::memory_order_acquire) < std::min(mark[t] + kPerPhase, kCeiling))
      std::this_thread::yield();

  // Every call that returned before Finalize began must reach a file; calls racing it may or may not.
  int beforeFinalize[kThreads];
  for (int t = 0; t < kThreads; ++t) beforeFinalize[t] = returned[t].load(std::memory_order_acquire);
  TMirelLogFile::Finalize();
  stop = true;
  for (auto& th : threads) th.join();
  TMirelLogFile::SetMaxAcceptedLines(TMirelLogFile::kMaxAcceptedLines);

  std::vector<int> next(kThreads, 0);
  int linesOfDay[2] = {0, 0};
  for (const int day : {5, 6}) {
    const fs::path file = dir / ("access_0" + std::to_string(day) + "032024.txt");
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string text = readFile(file);
    ASSERT_TRUE(text.empty() || text.ends_with("\r\n")) << file << " ends inside a line";
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find("\r\n", pos);
      const std::string line = text.substr(pos, end - pos);
      pos = end + 2;
      TParsedLine parsed;
      ASSERT_TRUE(parseLine(line, parsed)) << "torn line in " << file << ": " << line;
      ASSERT_TRUE(parsed.thread >= 0 && parsed.thread < kThreads) << line;
      // The day before midnight's file only ever gets that day's lines; later ones go to the new file.
      if (day == 5) {
        ASSERT_EQ(parsed.day, 5) << line;
      }
      // Per thread the lines come once each and in order, across both files: no loss, no repeat.
      ASSERT_EQ(parsed.number, next[parsed.thread]) << "thread " << parsed.thread << " in " << file;
      ++next[parsed.thread];
      ++linesOfDay[day - 5];
    }
  }
  EXPECT_GT(linesOfDay[1], 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(next[t], beforeFinalize[t]) << "thread " << t << " lost accepted lines";
    EXPECT_LE(next[t], returned[t].load()) << "thread " << t;
  }
  EXPECT_EQ(TMirelLogFile::GetLog("access"), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirel
