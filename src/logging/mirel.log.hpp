#pragma once
// Named logs: one timestamped, levelled line per call, written to a file in the background.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mirel {

// Receives every line of a log, complete as written ("[time][LEVEL] message"), on the main thread.
using TOnLogEvent = std::function<void(const std::string& line)>;

class IMirelLog {  // held by std::shared_ptr
 public:
  virtual ~IMirelLog() = default;
  virtual std::string GetName() const = 0;
  // The path given when the log was made, not the dated file name.
  virtual std::string GetLogPath() const = 0;
  // Replaces the handler (an empty one removes it) and returns this log, for chaining.
  virtual std::shared_ptr<IMirelLog> SetOnLog(TOnLogEvent Event) = 0;
  // Accepts no more lines; those accepted before are still written.
  virtual void Close() = 0;
  virtual void Info(const std::string& Msg) = 0;
  virtual void Notice(const std::string& Msg) = 0;
  virtual void Warning(const std::string& Msg) = 0;
  virtual void Error(const std::string& Msg) = 0;
  // The line as given, without time stamp or level, for files of records of another format (one JSON
  // document a line); the caller keeps line breaks out of it.
  virtual void Raw(const std::string& Line) = 0;
};

// The queue of deferred calls that the process's main thread runs (OnLog handlers run there).
class TMainThreadQueue {
 public:
  static TMainThreadQueue& Instance();
  // Queues a call without waiting for it; calls run in the order posted.
  void Post(std::function<void()> call);
  // Runs what is queued now, in order; calls posted meanwhile wait for the next turn. A call that throws
  // leaves the ones after it queued.
  std::size_t RunPending();
  // Waits up to max for a call (or Wake), then runs the pending ones.
  std::size_t WaitAndRun(std::chrono::milliseconds max);
  // Ends a WaitAndRun early (stop requests). Not for signal handlers: it takes a lock.
  void Wake();
  std::size_t PendingCount() const;

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FCalls;
  bool FWoken = false;
};

}  // namespace mirel
