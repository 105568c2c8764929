#pragma once
// What long work below the dispatcher watches to learn that nobody waits for its answer any more.
#include "webapi.loop.local.hpp"

namespace webapi {

struct TRequestWatch {
  int PeerSocket = -1;  // the client's connection, open while its request is handled; -1: none to watch
};

// Makes a request's watch visible to the fiber (or thread) that serves it, for the scope's life. The data
// layer asks Current() while a statement runs, so a client that leaves cancels its statement without every
// data-access interface carrying the request's connection. Per fiber: requests that suspend on one thread
// each keep their own.
class TRequestWatchScope {
 public:
  explicit TRequestWatchScope(const TRequestWatch* Watch) : FPrevious(Current()) {
    loop::FiberLocal() = const_cast<TRequestWatch*>(Watch);
  }
  ~TRequestWatchScope() { loop::FiberLocal() = const_cast<TRequestWatch*>(FPrevious); }
  TRequestWatchScope(const TRequestWatchScope&) = delete;
  TRequestWatchScope& operator=(const TRequestWatchScope&) = delete;

  static const TRequestWatch* Current() { return static_cast<const TRequestWatch*>(loop::FiberLocal()); }

 private:
  const TRequestWatch* FPrevious;
};

}  // namespace webapi
