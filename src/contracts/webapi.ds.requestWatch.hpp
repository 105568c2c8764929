#pragma once
// What long work below the dispatcher watches to learn that nobody waits for its answer any more.

namespace webapi {

struct TRequestWatch {
  int PeerSocket = -1;  // the client's connection, open while its request is handled; -1: none to watch
};

// Makes a request's watch visible to the thread that serves it, for the scope's life. The data layer asks
// Current() while a statement runs, so a client that leaves cancels its statement without every data-access
// interface carrying the request's connection.
class TRequestWatchScope {
 public:
  explicit TRequestWatchScope(const TRequestWatch* Watch) : FPrevious(tCurrent) { tCurrent = Watch; }
  ~TRequestWatchScope() { tCurrent = FPrevious; }
  TRequestWatchScope(const TRequestWatchScope&) = delete;
  TRequestWatchScope& operator=(const TRequestWatchScope&) = delete;

  static const TRequestWatch* Current() { return tCurrent; }

 private:
  static inline thread_local const TRequestWatch* tCurrent = nullptr;
  const TRequestWatch* FPrevious;
};

}  // namespace webapi
