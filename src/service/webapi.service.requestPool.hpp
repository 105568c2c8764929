#pragma once
// The threads that run request handlers. Handlers block on the database and on machines, so they never run on
// the I/O threads; the pool grows on demand up to a ceiling and keeps its threads until it shuts down. Tasks
// waiting for a thread are bounded, so an overload is refused at the door instead of piling up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace webapi {

class TRequestPool {
 public:
  // MaxQueued: tasks that may wait while every thread is busy (0: no bound).
  explicit TRequestPool(std::size_t MaxThreads, std::size_t MaxQueued = 0);
  ~TRequestPool();
  TRequestPool(const TRequestPool&) = delete;
  TRequestPool& operator=(const TRequestPool&) = delete;

  enum class TSubmit { Queued, Full, Stopping };
  // Queues a task; a new thread starts when every thread is busy and the ceiling is not reached. Full when
  // MaxQueued tasks wait already (or no thread can be started at all), Stopping once the pool shuts down;
  // either way the task is dropped, unrun.
  TSubmit Submit(std::function<void()> Task);
  // Refuses new tasks, lets the threads finish every task already queued, and joins them. Idempotent; never
  // call it from a task.
  void Shutdown();

  std::size_t ThreadCount() const;

 private:
  void Work();

  const std::size_t FMaxThreads;
  const std::size_t FMaxQueued;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  std::vector<std::thread> FThreads;
  std::size_t FIdle = 0;
  std::size_t FBusy = 0;  // threads running a task
  bool FStopping = false;
};

}  // namespace webapi
