#include "webapi.loop.fiber.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <thread>

// GCC names the sanitizers with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define WEBAPI_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEBAPI_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define WEBAPI_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WEBAPI_FIBER_TSAN 1
#endif
#endif

#if defined(WEBAPI_FIBER_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, std::size_t* size_old);
void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size);
}
#endif
#if defined(WEBAPI_FIBER_TSAN)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace webapi::loop {

namespace ctx = boost::context;
namespace net = boost::asio;

namespace {

// Request code is shallow (no recursion beyond the JSON writer's few levels); the sanitizers' instrumented
// frames need several times more.
#if defined(WEBAPI_FIBER_ASAN) || defined(WEBAPI_FIBER_TSAN)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif
// Stacks kept for the next fibers: a burst's worth, so steady traffic maps no memory.
constexpr std::size_t kMaxPooledStacks = 512;

// Stacks with a guard page below them, kept for reuse once their fiber ends.
class TStackPool {
 public:
  ctx::stack_context Take() {
    {
      std::lock_guard lock(FLock);
      if (!FFree.empty()) {
        ctx::stack_context stack = FFree.back();
        FFree.pop_back();
#if defined(WEBAPI_FIBER_ASAN)
        // Whatever the last fiber left poisoned (frames left by an exception) is not this one's.
        __asan_unpoison_memory_region(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
        return stack;
      }
    }
    return FMaker.allocate();
  }
  void Give(ctx::stack_context& Stack) {
    {
      std::lock_guard lock(FLock);
      if (FFree.size() < kMaxPooledStacks) {
        FFree.push_back(Stack);
        return;
      }
    }
    FMaker.deallocate(Stack);
  }
  std::size_t Pooled() {
    std::lock_guard lock(FLock);
    return FFree.size();
  }
  ~TStackPool() {
    for (ctx::stack_context& stack : FFree) FMaker.deallocate(stack);
  }

 private:
  ctx::protected_fixedsize_stack FMaker{kStackSize};
  std::mutex FLock;
  std::vector<ctx::stack_context> FFree;
};

TStackPool& stacks() {
  static TStackPool pool;
  return pool;
}

std::atomic<std::size_t> gRunning{0};

}  // namespace

struct TFiber {
  TFiber(net::io_context& Ioc, std::function<void()> Body)
      : Ioc(Ioc), Body(std::move(Body)), Work(net::make_work_guard(Ioc)) {}
  net::io_context& Ioc;
  std::function<void()> Body;
  net::executor_work_guard<net::io_context::executor_type> Work;  // the loop runs while the fiber lives
  ctx::fiber Self;                                                // the fiber while it is suspended
  ctx::fiber Loop;                                                // the loop's side while the fiber runs
  void* Local = nullptr;
  ctx::stack_context Stack{};
#if defined(WEBAPI_FIBER_ASAN)
  void* LoopFakeStack = nullptr;
  void* FiberFakeStack = nullptr;
  const void* LoopStackBottom = nullptr;
  std::size_t LoopStackSize = 0;
#endif
#if defined(WEBAPI_FIBER_TSAN)
  void* TsanFiber = nullptr;
  void* TsanLoop = nullptr;
#endif
};

namespace {

thread_local TFiber* tCurrent = nullptr;

// Hands out the pooled stacks and names each to its fiber (the sanitizers need its bounds).
struct TPooledStack {
  TFiber* Fiber;
  ctx::stack_context allocate() { return Fiber->Stack = stacks().Take(); }
  void deallocate(ctx::stack_context& Stack) noexcept { stacks().Give(Stack); }
};

// The fiber's side of a switch back to its loop; returns once it runs again.
void switchToLoop(TFiber* f) {
#if defined(WEBAPI_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&f->FiberFakeStack, f->LoopStackBottom, f->LoopStackSize);
#endif
#if defined(WEBAPI_FIBER_TSAN)
  __tsan_switch_to_fiber(f->TsanLoop, 0);
#endif
  f->Loop = std::move(f->Loop).resume();
#if defined(WEBAPI_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(f->FiberFakeStack, &f->LoopStackBottom, &f->LoopStackSize);
#endif
}

// The loop's side: runs the fiber until it suspends or ends; an ended fiber goes.
void runFiber(TFiber* f) {
  TFiber* const outer = tCurrent;
  void*& local = FiberLocal();
  void* const outerLocal = local;
  tCurrent = f;
  local = f->Local;
#if defined(WEBAPI_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&f->LoopFakeStack, static_cast<char*>(f->Stack.sp) - f->Stack.size,
                                 f->Stack.size);
#endif
#if defined(WEBAPI_FIBER_TSAN)
  f->TsanLoop = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->TsanFiber, 0);
#endif
  f->Self = std::move(f->Self).resume();
#if defined(WEBAPI_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(f->LoopFakeStack, nullptr, nullptr);
#endif
  f->Local = local;
  local = outerLocal;
  tCurrent = outer;
  if (!f->Self) {
#if defined(WEBAPI_FIBER_TSAN)
    __tsan_destroy_fiber(f->TsanFiber);
#endif
    delete f;
    gRunning.fetch_sub(1, std::memory_order_relaxed);
  }
}

void startFiber(TFiber* f) {
#if defined(WEBAPI_FIBER_TSAN)
  f->TsanFiber = __tsan_create_fiber(0);
#endif
  f->Self = ctx::fiber(std::allocator_arg, TPooledStack{f}, [f](ctx::fiber&& loop) {
    f->Loop = std::move(loop);
#if defined(WEBAPI_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &f->LoopStackBottom, &f->LoopStackSize);
#endif
    try {
      f->Body();
    } catch (...) {
      // Never across the fiber's edge: the body answers its own failures.
    }
    f->Body = nullptr;  // its captures go while their fiber still runs
#if defined(WEBAPI_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, f->LoopStackBottom, f->LoopStackSize);
#endif
#if defined(WEBAPI_FIBER_TSAN)
    __tsan_switch_to_fiber(f->TsanLoop, 0);
#endif
    return std::move(f->Loop);
  });
  runFiber(f);
}

// A bounded set of worker threads, started on demand and kept until the process ends.
class TWorkers {
 public:
  explicit TWorkers(std::size_t Max) : FMax(std::max<std::size_t>(Max, 1)) {}
  ~TWorkers() {
    {
      std::lock_guard lock(FLock);
      FStopping = true;
    }
    FWake.notify_all();
    for (std::thread& t : FThreads) t.join();
  }
  void Push(std::function<void()> Task) {
    {
      std::lock_guard lock(FLock);
      FTasks.push_back(std::move(Task));
      if (FIdle < FTasks.size() && FThreads.size() < FMax) {
        try {
          FThreads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
          // Out of threads: the ones there are take it up in turn.
          if (FThreads.empty()) throw;
        }
      }
    }
    FWake.notify_one();
  }

 private:
  void Work() {
    std::unique_lock lock(FLock);
    for (;;) {
      ++FIdle;
      FWake.wait(lock, [this] { return FStopping || !FTasks.empty(); });
      --FIdle;
      if (FTasks.empty()) return;  // stopping, nothing left
      std::function<void()> task = std::move(FTasks.front());
      FTasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t FMax;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  std::vector<std::thread> FThreads;
  std::size_t FIdle = 0;
  bool FStopping = false;
};

TWorkers& workers(TWork Kind) {
  // CPU work on at most half the cores, so the loops keep theirs; waits on as many threads as the old
  // request pool had, since each holds a thread for seconds.
  static TWorkers cpu(std::max(2u, std::thread::hardware_concurrency() / 2));
  static TWorkers blocking(256);
  static TWorkers serial(1);
  switch (Kind) {
    case TWork::Cpu:
      return cpu;
    case TWork::Serial:
      return serial;
    case TWork::Blocking:
      break;
  }
  return blocking;
}

int pollWait(int fd, short events, const TDeadline& deadline) {
  int wait = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
    wait = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }
  pollfd fds{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&fds, 1, wait);
    if (ready >= 0 || errno != EINTR) return ready > 0 ? 1 : ready;
  }
}

}  // namespace

void Spawn(net::io_context& Ioc, std::function<void()> Body) {
  auto* f = new TFiber(Ioc, std::move(Body));
  gRunning.fetch_add(1, std::memory_order_relaxed);
  net::post(Ioc, [f] { startFiber(f); });
}

bool OnLoop() {
  return tCurrent != nullptr;
}

void TResumer::operator()() const {
  TFiber* f = FFiber;
  // Held until the post has returned: the fiber may resume, end and let its loop stop before post() is done
  // with the loop's scheduler, which must then still be there.
  const auto holding = net::make_work_guard(f->Ioc);
  net::post(f->Ioc, [f] { runFiber(f); });
}

void SuspendUntilResumed(const std::function<void(TResumer)>& Arm) {
  TFiber* f = tCurrent;
  if (f == nullptr) return;
  Arm(TResumer(f));
  switchToLoop(f);
}

// The registrations of one loop's waiters, let go when the loop goes (its io_context shuts its services
// down): a waiter may outlive its loop, idle in a pool while a test's loop ends or the service stops.
struct TFdWaiter::TLoopWatches {
  std::mutex Lock;  // over the waiters' FWatch, which a loop's end and Forget may reach from any thread
  std::vector<TFdWaiter*> Waiters;  // registered with this loop now
  void LetGoAll() {
    std::lock_guard lock(Lock);
    for (TFdWaiter* w : Waiters) {
      boost::system::error_code ignored;
      w->FWatch->close(ignored);
      w->FWatch.reset();
    }
    Waiters.clear();
  }
};

namespace {
class TWatchService final : public net::execution_context::service {
 public:
  static net::execution_context::id id;
  explicit TWatchService(net::execution_context& Owner)
      : service(Owner), State(std::make_shared<TFdWaiter::TLoopWatches>()) {}
  void shutdown() override { State->LetGoAll(); }
  const std::shared_ptr<TFdWaiter::TLoopWatches> State;
};
net::execution_context::id TWatchService::id;
}  // namespace

bool TFdWaiter::Wait(int Fd, bool Write, const TDeadline& Deadline) {
  const short events = Write ? POLLOUT : POLLIN;
  if (!OnLoop() || (Deadline && TClock::now() >= *Deadline)) return pollWait(Fd, events, Deadline) > 0;
  if (Fd < 0) return true;  // no descriptor to wait on: the owner's next call finds out why
  net::io_context& ioc = tCurrent->Ioc;
  bool kept = false;
  if (FLoop) {
    std::lock_guard lock(FLoop->Lock);
    kept = FIoc == &ioc && FFd == Fd && FWatch.has_value();
  }
  if (!kept) {
    Forget();
    const int copy = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;  // out of descriptors: the caller's deadline ends it
    FLoop = net::use_service<TWatchService>(static_cast<net::execution_context&>(ioc)).State;
    std::lock_guard lock(FLoop->Lock);
    FWatch.emplace(ioc, copy);
    FLoop->Waiters.push_back(this);
    FIoc = &ioc;
    FFd = Fd;
  }
  struct {
    int Pending = 0;
    bool Ready = false;
  } state;
  net::steady_timer timer(ioc);
  SuspendUntilResumed([&](TResumer resume) {
    state.Pending = Deadline ? 2 : 1;
    // Both handlers end before the fiber resumes, so they may use what lives on its stack.
    FWatch->async_wait(
        Write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read,
        [&state, &timer, resume](const boost::system::error_code& ec) {
          state.Ready = !ec;
          if (--state.Pending > 0)
            timer.cancel();
          else
            resume();
        });
    if (Deadline) {
      timer.expires_at(*Deadline);
      timer.async_wait([this, &state, resume](const boost::system::error_code&) {
        if (--state.Pending > 0)
          FWatch->cancel();
        else
          resume();
      });
    }
  });
  return state.Ready;
}

void TFdWaiter::Forget() {
  if (FLoop) {
    std::lock_guard lock(FLoop->Lock);
    if (FWatch) {
      boost::system::error_code ignored;
      FWatch->close(ignored);  // our duplicate: the owner's descriptor stays open
      FWatch.reset();
    }
    std::erase(FLoop->Waiters, this);
  }
  FLoop.reset();
  FIoc = nullptr;
  FFd = -1;
}

const void* CurrentLoop() {
  return tCurrent != nullptr ? &tCurrent->Ioc : nullptr;
}

void SleepUntil(TClock::time_point Deadline) {
  if (!OnLoop()) return std::this_thread::sleep_until(Deadline);
  net::steady_timer timer(tCurrent->Ioc, Deadline);
  SuspendUntilResumed([&](TResumer resume) { timer.async_wait([resume](const auto&) { resume(); }); });
}

struct TCondition::TWaiter {
  TResumer Resume;
  std::atomic<bool> Claimed{false};  // notified or timed out: resumed once, by whoever claims it
};

void TCondition::WaitOnce(std::unique_lock<std::mutex>& Lock, const TDeadline& Deadline) {
  if (!OnLoop()) {
    if (Deadline)
      FThreads.wait_until(Lock, *Deadline);
    else
      FThreads.wait(Lock);
    return;
  }
  auto waiter = std::make_shared<TWaiter>();
  std::optional<net::steady_timer> timer;
  SuspendUntilResumed([&](TResumer resume) {
    waiter->Resume = resume;
    {
      std::lock_guard fibers(FFibersLock);
      FFibers.push_back(waiter);
    }
    // Registered before the state's lock goes: a notify from now on finds it.
    Lock.unlock();
    if (Deadline) {
      timer.emplace(tCurrent->Ioc, *Deadline);
      // May run after the fiber has gone on (a notify came first): it holds only the waiter.
      timer->async_wait([waiter](const boost::system::error_code& ec) {
        if (!ec && !waiter->Claimed.exchange(true)) waiter->Resume();
      });
    }
  });
  if (timer) timer->cancel();
  {
    std::lock_guard fibers(FFibersLock);
    std::erase(FFibers, waiter);
  }
  Lock.lock();
}

void TCondition::Wake(std::size_t Count) {
  std::vector<std::shared_ptr<TWaiter>> woken;
  {
    std::lock_guard fibers(FFibersLock);
    auto it = FFibers.begin();
    while (it != FFibers.end() && woken.size() < Count) {
      if (!(*it)->Claimed.exchange(true)) woken.push_back(*it);
      it = FFibers.erase(it);
    }
  }
  for (const auto& w : woken) w->Resume();
}

void TCondition::NotifyOne() {
  Wake(1);
  FThreads.notify_one();
}

void TCondition::NotifyAll() {
  Wake(static_cast<std::size_t>(-1));
  FThreads.notify_all();
}

namespace detail {
void OffloadTask(TWork Kind, const std::function<void()>& Task) {
  SuspendUntilResumed([&](TResumer resume) {
    workers(Kind).Push([&Task, resume] {
      Task();
      resume();
    });
  });
}
}  // namespace detail

void TrimStack() {
#if !defined(WEBAPI_FIBER_ASAN) && !defined(WEBAPI_FIBER_TSAN)
  if (tCurrent == nullptr) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Room below the caller's frame for what it calls next; those pages come back zeroed when touched.
  constexpr std::uintptr_t kKeep = 16 * 1024;
  const char here = 0;
  // The lowest page of the mapping is the guard page.
  const auto bottom = reinterpret_cast<std::uintptr_t>(tCurrent->Stack.sp) - tCurrent->Stack.size + page;
  const auto sp = reinterpret_cast<std::uintptr_t>(&here);
  if (sp < bottom + kKeep + page) return;
  const std::uintptr_t end = (sp - kKeep) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(bottom), end - bottom, MADV_DONTNEED);
#endif
}

TFiberStats FiberStats() {
  return {gRunning.load(std::memory_order_relaxed), stacks().Pooled()};
}

}  // namespace webapi::loop
