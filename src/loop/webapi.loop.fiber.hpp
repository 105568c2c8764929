#pragma once
// Requests as stackful coroutines (fibers) on the I/O threads' event loops. Code below a request (the data
// layer, the live-state exchange) stays straight-line: where it would block a thread it suspends its fiber
// instead, and the loop serves other connections meanwhile. Called outside a fiber (tools, tests, background
// threads) every wait here blocks its thread as a plain wait would.
//
// One thread runs each io_context that fibers are spawned on: a fiber resumes on the thread it started on,
// and a resume posted from another thread cannot run before the fiber has suspended.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "webapi.loop.local.hpp"

namespace webapi::loop {

using TClock = std::chrono::steady_clock;
using TDeadline = std::optional<TClock::time_point>;

struct TFiber;

// Starts Body as a fiber on Ioc (from any thread; it begins once the loop takes it up). Body must catch what
// it throws: an exception escaping it is dropped. The fiber keeps Ioc's run() going until it ends.
void Spawn(boost::asio::io_context& Ioc, std::function<void()> Body);

// Whether the caller runs on a fiber (and may suspend).
bool OnLoop();

// Suspends the calling fiber until Resume is called for it (from any thread), or, outside a fiber, does
// nothing. For the primitives below; Arm runs before the suspension and gets the handle to resume.
class TResumer {
 public:
  TResumer() = default;
  // Posts the resume to the fiber's loop; call exactly once.
  void operator()() const;

 private:
  friend void SuspendUntilResumed(const std::function<void(TResumer)>& Arm);
  explicit TResumer(TFiber* Fiber) : FFiber(Fiber) {}
  TFiber* FFiber = nullptr;
};
void SuspendUntilResumed(const std::function<void(TResumer)>& Arm);

// Waits for a descriptor it does not own to become readable or writable. On a fiber a duplicate of the
// descriptor is registered with the fiber's loop and stays registered across waits on that loop, for as long
// as this object lives (or until Forget, or the loop goes): a session reused by request after request on the
// same loop costs no registration each time. The duplicate is ours, so the owner may close its descriptor
// whenever it likes. Elsewhere a poll waits.
class TFdWaiter {
 public:
  TFdWaiter() = default;
  ~TFdWaiter() { Forget(); }
  TFdWaiter(const TFdWaiter&) = delete;
  TFdWaiter& operator=(const TFdWaiter&) = delete;

  // True when Fd is ready, false when Deadline passed first (or the wait failed). A descriptor number that
  // now names another file (closed and opened again by its owner) needs a Forget first.
  bool Wait(int Fd, bool Write, const TDeadline& Deadline);
  // Lets go of the registration (from any thread).
  void Forget();
  // The registrations of one loop, let go when the loop goes.
  struct TLoopWatches;

 private:
  std::shared_ptr<TLoopWatches> FLoop;
  boost::asio::io_context* FIoc = nullptr;
  std::optional<boost::asio::posix::stream_descriptor> FWatch;  // on our duplicate of FFd
  int FFd = -1;
};

// The loop the calling fiber runs on, nullptr outside a fiber: for choosing among things kept per loop.
const void* CurrentLoop();

// Sleeps the fiber (or the thread) until Deadline.
void SleepUntil(TClock::time_point Deadline);

// A condition variable that fibers and threads wait on alike, with the std::mutex that guards its state.
// Notifying resumes a waiting fiber on its own loop.
class TCondition {
 public:
  // Waits until Ready() holds (true) or Deadline passes (false: Ready() still does not hold).
  template <class TReady>
  bool WaitUntil(std::unique_lock<std::mutex>& Lock, const TDeadline& Deadline, TReady Ready) {
    while (!Ready()) {
      if (Deadline && TClock::now() >= *Deadline) return Ready();
      WaitOnce(Lock, Deadline);
    }
    return true;
  }
  // One wait, until notified or Deadline (or woken for no reason): the caller looks at its state again.
  void Wait(std::unique_lock<std::mutex>& Lock, const TDeadline& Deadline) { WaitOnce(Lock, Deadline); }
  void NotifyOne();
  void NotifyAll();

 private:
  struct TWaiter;
  void WaitOnce(std::unique_lock<std::mutex>& Lock, const TDeadline& Deadline);
  void Wake(std::size_t Count);

  std::condition_variable FThreads;
  std::mutex FFibersLock;
  std::vector<std::shared_ptr<TWaiter>> FFibers;  // waiting fibers, in order of arrival
};

// Worker threads for what must not run on a loop: blocking calls (a connect's name lookup, a cancel, an
// exchange that waits seconds) and CPU-heavy steps (formatting, compressing a large answer).
enum class TWork {
  Cpu,       // few threads: work that keeps a core busy
  Blocking,  // more threads: calls that mostly wait
  Serial,    // one thread: CPU work that only slows down when run side by side (it contends for a lock)
};

namespace detail {
void OffloadTask(TWork Kind, const std::function<void()>& Task);
}

// Runs Fn on a worker and suspends the fiber until it is done; outside a fiber runs Fn right here. What Fn
// returns or throws comes back to the caller.
template <class TFn>
auto Offload(TWork Kind, TFn&& Fn) -> std::invoke_result_t<TFn&> {
  using TResult = std::invoke_result_t<TFn&>;
  if (!OnLoop()) return Fn();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<TResult>) {
    detail::OffloadTask(Kind, [&] {
      try {
        Fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<TResult> result;
    detail::OffloadTask(Kind, [&] {
      try {
        result.emplace(Fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Gives the pages of the calling fiber's stack below the frames in use now back to the system, for a fiber
// that is about to wait long after deep calls (an open event stream after its database query): it then keeps
// only what it uses. Does nothing outside a fiber (or under the sanitizers).
void TrimStack();

// Fibers running now in the process, and stacks kept for reuse: for tests and monitoring.
struct TFiberStats {
  std::size_t Running = 0;
  std::size_t PooledStacks = 0;
};
TFiberStats FiberStats();

}  // namespace webapi::loop
