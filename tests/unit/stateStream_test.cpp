// The event stream of currentstate over a scripted feed and a recording writer: the event text, heartbeats,
// the key check, and the ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webapi.route.v1.stateStream.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;
using TChange = IStateFeed::TChange;

// The lines are moved into a shared, constant vector, the form in which TChange carries them.
TChange change(bool silent, std::vector<std::string> lines) {
  return {silent, std::make_shared<const std::vector<std::string>>(std::move(lines))};
}

// Records each successful write as one piece, so tests can check both the joined text and how it
// was divided into writes.
struct TWriter final : IPieceWriter {
  bool Write(std::string_view piece) override {
    // A refused piece is not stored, so the count stays at failAt and every later write fails as
    // well. With -1 no write fails.
    if (failAt >= 0 && static_cast<int>(pieces.size()) == failAt) return false;
    pieces.emplace_back(piece);
    return true;
  }
  bool WriteParts(const std::vector<std::string_view>& parts) override {
    std::string piece;
    for (const std::string_view part : parts) piece += part;
    // Joined first and passed through Write, so the parts count as one piece and failAt applies
    // here too.
    return Write(piece);
  }
  bool Ending() const override { return ending; }
  // Notes only whether a callback was given; it is neither kept nor called.
  void OnEnding(std::function<void()> wake) override { woken = wake != nullptr; }
  std::string Text() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;
  int failAt = -1;  // the Write that fails (0: the first)
  bool ending = false;
  bool woken = false;
};

// Hands out its batches one per call; once they are out it waits out each deadline (50 ms at most), and after
// `idleCalls` such waits ends the writer.
struct TFeed final : IStateFeed {
  std::vector<TChange> Next(std::chrono::steady_clock::time_point Until, std::chrono::milliseconds) override {
    ++calls;
    if (!batches.empty()) {
      // Moved out before pop_front destroys the element.
      auto batch = std::move(batches.front());
      batches.pop_front();
      return batch;
    }
    // The cap keeps a test with deadlines of 1h from hanging.
    std::this_thread::sleep_until(std::min(Until, std::chrono::steady_clock::now() + 50ms));
    // Counts down before comparing, so the default of 1 ends the writer on the first wait.
    if (--idleCalls <= 0) writer->ending = true;
    return {};
  }
  void Wake() override {}
  std::deque<std::vector<TChange>> batches;
  int idleCalls = 1;
  int calls = 0;
  // Not owned; must be set before the batches run out, as the last idle call dereferences it.
  TWriter* writer = nullptr;
};

TEST(StateStream, RetryThenOneEventPerLineWithRisingIdsAndAClosingComment) {
  TWriter out;
  TFeed feed;
  feed.writer = &out;
  // Two batches with four lines in all: ids run on across changes and batches, from 1 to 4.
  feed.batches = {{change(false, {R"({"serial":"A"})"}), change(false, {R"({"serial":"B","n":1})", "2"})},
                  {change(true, {R"({"serial":"A"})"})}};
  int checks = 0;
  WriteStateStream(out, feed, [&] { return ++checks > 0; }, {1h, 1h, 0ms});
  EXPECT_TRUE(out.woken);
  EXPECT_EQ(out.Text(),
            "retry: 3000\n\n"
            "event: state\nid: 1\ndata: {\"serial\":\"A\"}\n\n"
            "event: state\nid: 2\ndata: {\"serial\":\"B\",\"n\":1}\n\n"
            "event: state\nid: 3\ndata: 2\n\n"
            "event: silent\nid: 4\ndata: {\"serial\":\"A\"}\n\n"
            ": the stream ends; reconnect\n\n");
  // A batch goes out in one write.
  EXPECT_EQ(out.pieces.size(), 4u);
  // The key check is an hour away, so the stream ends before it is due.
  EXPECT_EQ(checks, 0);
}

TEST(StateStream, AQuietStreamSendsHeartbeatsAndEndsWhenItsKeysStopBeingValid) {
  {
    TWriter out;
    TFeed feed;
    feed.writer = &out;
    // Three waits of about 10 ms each give three heartbeats, the last one still written before the
    // end is noticed.
    feed.idleCalls = 3;
    WriteStateStream(out, feed, [] { return true; }, {10ms, 1h, 0ms});
    EXPECT_EQ(out.Text(),
              "retry: 3000\n\n: heartbeat\n\n: heartbeat\n\n: heartbeat\n\n: the stream ends; reconnect\n\n");
  }
  {
    TWriter out;
    TFeed feed;
    feed.writer = &out;
    // Large enough that the refused key check ends the stream, not the feed.
    feed.idleCalls = 100;
    int checks = 0;
    // The first check gives 1 < 2 and passes, the second 2 < 2 and fails.
    WriteStateStream(out, feed, [&] { return ++checks < 2; }, {1h, 10ms, 0ms});
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(out.Text(), "retry: 3000\n\n: the key pair is no longer valid\n\n");
  }
}

TEST(StateStream, AFailedWriteEndsTheStreamWithoutAnotherWrite) {
  // 0 refuses the opening retry line, 1 the first batch after it.
  for (const int failAt : {0, 1}) {
    TWriter out;
    out.failAt = failAt;
    TFeed feed;
    feed.writer = &out;
    feed.batches = {{change(false, {"1"})}, {change(false, {"2"})}};
    WriteStateStream(out, feed, [] { return true; }, {1h, 1h, 0ms});
    EXPECT_EQ(static_cast<int>(out.pieces.size()), failAt) << failAt;
    // With 0 the feed is never asked; with 1 it is asked once, and the second batch stays in the
    // queue.
    EXPECT_EQ(feed.calls, failAt) << failAt;
  }
}

}  // namespace
}  // namespace webapi
