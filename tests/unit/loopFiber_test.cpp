#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "webapi.loop.fiber.hpp"

namespace webapi::loop {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of the tests so that a fault fails instead of hanging; not a measure of speed.
constexpr auto kPatience = 20s;

// One event loop on its own thread, run until every fiber spawned on it has ended.
class TLoop {
 public:
  template <class TBody>
  void Spawn(TBody body) {
    loop::Spawn(FIoc, std::move(body));
  }
  void Post(std::function<void()> fn) { boost::asio::post(FIoc, std::move(fn)); }
  void Run() {
    FThread = std::thread([this] { FIoc.run(); });
  }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  ~TLoop() { Join(); }

 private:
  boost::asio::io_context FIoc{1};
  std::thread FThread;
};

struct TPipe {
  TPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~TPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

TEST(LoopFiber, FibersOnOneThreadSuspendWithoutHoldingItAndKeepTheirOwnLocal) {
  TLoop loop;
  std::mutex lock;
  TCondition changed;
  bool go = false;
  std::vector<std::string> seen;
  std::atomic<int> served{0};
  for (const char* name : {"a", "b", "c"}) {
    loop.Spawn([&, name] {
      std::string mine = name;
      FiberLocal() = &mine;
      EXPECT_TRUE(OnLoop());
      std::unique_lock l(lock);
      EXPECT_TRUE(changed.WaitUntil(l, TClock::now() + kPatience, [&] { return go; }));
      // Other fibers ran on this thread meanwhile; each finds its own.
      seen.push_back(*static_cast<std::string*>(FiberLocal()));
    });
  }
  // A plain handler behind the suspended fibers: the loop serves it while they wait.
  loop.Post([&] { served = 1; });
  loop.Run();
  for (auto until = TClock::now() + kPatience; served == 0 && TClock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(served, 1);
  EXPECT_FALSE(OnLoop());
  {
    std::lock_guard l(lock);
    EXPECT_TRUE(seen.empty());
    go = true;
  }
  changed.NotifyAll();
  loop.Join();  // the loop ends once its fibers have
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FiberStats().Running, 0u);
  EXPECT_GT(FiberStats().PooledStacks, 0u);
}

// Deep frames of a fiber: touches 64 KiB of its stack and tells where.
__attribute__((noinline)) std::uintptr_t touchDeep() {
  volatile char frame[64 * 1024];
  for (std::size_t i = 0; i < sizeof frame; i += 512) frame[i] = 1;
  return reinterpret_cast<std::uintptr_t>(&frame[0]);
}

bool resident(std::uintptr_t address) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  return mincore(reinterpret_cast<void*>(address & ~(page - 1)), page, &in) == 0 && (in & 1) != 0;
}

// A fiber that waits long after deep calls keeps only the stack it uses; deep calls work again afterwards.
TEST(LoopFiber, TrimStackGivesBackThePagesBelowTheFramesInUse) {
#if defined(WEBAPI_FIBER_ASAN) || defined(WEBAPI_FIBER_TSAN) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep their own stack frames";
#endif
  TLoop loop;
  bool before = false, after = true, again = false;
  loop.Spawn([&] {
    const std::uintptr_t deep = touchDeep();
    before = resident(deep);
    TrimStack();
    after = resident(deep);
    again = touchDeep() == deep && resident(deep);
  });
  loop.Run();
  loop.Join();
  EXPECT_TRUE(before);
  EXPECT_FALSE(after);
  EXPECT_TRUE(again);
  TrimStack();  // outside a fiber: nothing
}

TEST(LoopFiber, WaitsEndByTheirEventOrTheirDeadlineOnAFiberAndOnAThread) {
  const struct {
    const char* name;
    bool onFiber;
    bool event;
  } cases[] = {{"fiber, ready", true, true},
               {"fiber, deadline", true, false},
               {"thread, ready", false, true},
               {"thread, deadline", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPipe pipe;
    std::mutex lock;
    TCondition condition;
    bool flag = false;
    struct {
      bool fd = false, cond = false;
    } got;
    const auto body = [&] {
      TFdWaiter waiter;
      got.fd = waiter.Wait(pipe.fds[0], false, TClock::now() + (c.event ? kPatience : 50ms));
      std::unique_lock l(lock);
      got.cond = condition.WaitUntil(l, TClock::now() + (c.event ? kPatience : 50ms), [&] { return flag; });
    };
    std::thread writer;
    if (c.event)
      writer = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
        std::this_thread::sleep_for(20ms);
        {
          std::lock_guard l(lock);
          flag = true;
        }
        condition.NotifyOne();
      });
    const auto started = TClock::now();
    if (c.onFiber) {
      TLoop loop;
      loop.Spawn(body);
      loop.Run();
      loop.Join();
    } else {
      body();
    }
    if (writer.joinable()) writer.join();
    EXPECT_EQ(got.fd, c.event);
    EXPECT_EQ(got.cond, c.event);
    EXPECT_LT(TClock::now() - started, kPatience);
  }
}

TEST(LoopFiber, AWaiterStaysRegisteredAcrossWaitsAndOutlivesItsLoop) {
  TPipe pipe;
  TFdWaiter waiter;  // outlives both loops, as a pooled session's watch does
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<bool> got;
    {
      TLoop loop;  // the second round's may sit where the first one's was
      loop.Spawn([&] {
        for (int i = 0; i < 2; ++i) {
          // Readable before the wait begins: a registration kept from the last wait still sees it.
          EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
          got.push_back(waiter.Wait(pipe.fds[0], false, TClock::now() + kPatience));
          char c = 0;
          EXPECT_EQ(::read(pipe.fds[0], &c, 1), 1);
        }
        got.push_back(waiter.Wait(pipe.fds[0], false, TClock::now() + 50ms));  // nothing to read
      });
      loop.Run();
      loop.Join();
    }  // the loop ends with the registration still held
    EXPECT_EQ(got, (std::vector<bool>{true, true, false}));
  }
}

TEST(LoopFiber, ManyFibersWaitingWithDeadlinesAreEachResumedOnceByNotifiesOrTimeOuts) {
  TLoop loops[2];
  std::mutex lock;
  TCondition condition;
  int tokens = 0;
  std::atomic<int> took{0}, gaveUp{0};
  constexpr int kFibers = 200;
  for (int i = 0; i < kFibers; ++i) {
    loops[i % 2].Spawn([&, i] {
      std::unique_lock l(lock);
      const auto wait = i % 3 == 0 ? 1ms : kPatience;
      if (condition.WaitUntil(l, TClock::now() + wait, [&] { return tokens > 0; })) {
        --tokens;
        ++took;
      } else {
        ++gaveUp;
      }
    });
  }
  for (TLoop& loop : loops) loop.Run();
  std::thread giver([&] {
    for (int i = 0; i < kFibers; ++i) {
      {
        std::lock_guard l(lock);
        ++tokens;
      }
      condition.NotifyOne();
    }
  });
  giver.join();
  for (TLoop& loop : loops) loop.Join();
  EXPECT_EQ(took + gaveUp, kFibers);
  EXPECT_EQ(took + tokens, kFibers);  // every token taken once, or left over
}

TEST(LoopFiber, OffloadRunsOnAWorkerAndBringsBackTheResultOrTheFailure) {
  TLoop loop;
  std::thread::id loopThread, workerThread;
  int result = 0;
  std::string failure;
  std::atomic<bool> other{false};
  loop.Spawn([&] {
    loopThread = std::this_thread::get_id();
    result = Offload(TWork::Cpu, [&] {
      workerThread = std::this_thread::get_id();
      // The loop serves other work while this runs.
      for (auto until = TClock::now() + kPatience; !other && TClock::now() < until;)
        std::this_thread::sleep_for(1ms);
      return 42;
    });
    try {
      Offload(TWork::Blocking, [] { throw std::runtime_error("worker failed"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    EXPECT_EQ(std::this_thread::get_id(), loopThread);  // resumed where it ran
  });
  loop.Spawn([&] { other = true; });
  loop.Run();
  loop.Join();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(other);
  EXPECT_NE(workerThread, loopThread);
  EXPECT_EQ(failure, "worker failed");
  // Outside a fiber it runs right here.
  EXPECT_EQ(Offload(TWork::Cpu, [] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

// Serial work from fibers on two loops runs on one worker, one task at a time, and each fiber gets its own
// task's result back.
TEST(LoopFiber, SerialWorkFromSeveralLoopsNeverOverlaps) {
  TLoop a, b;
  std::atomic<int> running{0}, most{0};
  std::mutex lock;
  std::vector<int> results;
  const auto body = [&](int id) {
    const int got = Offload(TWork::Serial, [&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(2ms);  // long enough for the other loops' tasks to arrive meanwhile
      --running;
      return id;
    });
    std::lock_guard guard(lock);
    results.push_back(got - id);
  };
  for (int i = 0; i < 4; ++i) {
    a.Spawn([&, i] { body(i); });
    b.Spawn([&, i] { body(10 + i); });
  }
  a.Run();
  b.Run();
  a.Join();
  b.Join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(results, std::vector<int>(8, 0));
}

TEST(LoopFiber, AFailureInsideAFiberEndsOnlyThatFiber) {
  TLoop loop;
  bool after = false;
  loop.Spawn([] { throw std::runtime_error("escaped"); });
  loop.Spawn([&] {
    SleepUntil(TClock::now() + 5ms);
    after = true;
  });
  loop.Run();
  loop.Join();
  EXPECT_TRUE(after);
  EXPECT_EQ(FiberStats().Running, 0u);
}

}  // namespace
}  // namespace webapi::loop
