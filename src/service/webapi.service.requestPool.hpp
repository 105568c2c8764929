#pragma once
// The threads that run request handlers. Handlers block on the database and on machines, so they never run on
// the I/O threads; the pool grows on demand up to a ceiling and keeps its threads until it shuts down.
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
  explicit TRequestPool(std::size_t MaxThreads);
  ~TRequestPool();
  TRequestPool(const TRequestPool&) = delete;
  TRequestPool& operator=(const TRequestPool&) = delete;

  // Queues a task; a new thread starts when every thread is busy and the ceiling is not reached. False once
  // the pool shuts down (the task is dropped, unrun).
  bool Submit(std::function<void()> Task);
  // Refuses new tasks, lets the threads finish every task already queued, and joins them. Idempotent; never
  // call it from a task.
  void Shutdown();

  std::size_t ThreadCount() const;

 private:
  void Work();

  const std::size_t FMaxThreads;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  std::vector<std::thread> FThreads;
  std::size_t FIdle = 0;
  bool FStopping = false;
};

}  // namespace webapi
