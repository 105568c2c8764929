#include "webapi.service.requestPool.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace webapi {

TRequestPool::TRequestPool(std::size_t MaxThreads, std::size_t MaxQueued)
    : FMaxThreads(MaxThreads), FMaxQueued(MaxQueued) {
  if (FMaxThreads == 0) throw std::invalid_argument("a request pool needs at least one thread");
}

TRequestPool::~TRequestPool() {
  Shutdown();
}

TRequestPool::TSubmit TRequestPool::Submit(std::function<void()> Task) {
  std::unique_lock lock(FLock);
  if (FStopping) return TSubmit::Stopping;
  // Tasks beyond the threads not running one wait; with every thread started, only so many may.
  if (FMaxQueued > 0 && FThreads.size() >= FMaxThreads &&
      FTasks.size() >= FThreads.size() - FBusy + FMaxQueued)
    return TSubmit::Full;
  FTasks.push_back(std::move(Task));
  if (FIdle < FTasks.size() && FThreads.size() < FMaxThreads) {
    try {
      FThreads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Out of threads: the queued task waits for a busy thread, unless there is none to run it at all.
      if (FThreads.empty()) {
        FTasks.pop_back();
        return TSubmit::Full;
      }
    }
  }
  lock.unlock();
  FWake.notify_one();
  return TSubmit::Queued;
}

void TRequestPool::Work() {
  for (bool ran = false;; ran = true) {
    std::function<void()> task;
    {
      std::unique_lock lock(FLock);
      if (ran) --FBusy;
      ++FIdle;
      FWake.wait(lock, [this] { return FStopping || !FTasks.empty(); });
      --FIdle;
      if (FTasks.empty()) return;  // stopping, and nothing left to run
      task = std::move(FTasks.front());
      FTasks.pop_front();
      ++FBusy;
    }
    // A task that throws must not take the thread (and the process) with it; handlers catch their own errors.
    try {
      task();
    } catch (...) {
    }
  }
}

void TRequestPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    threads.swap(FThreads);
  }
  FWake.notify_all();
  for (std::thread& t : threads) t.join();
}

std::size_t TRequestPool::ThreadCount() const {
  std::lock_guard lock(FLock);
  return FThreads.size();
}

}  // namespace webapi
