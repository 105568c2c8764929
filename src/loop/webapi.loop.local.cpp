/*
 * Keeps one pointer per thread, returned by reference so callers can swap it.
 */
#include "webapi.loop.local.hpp"

namespace webapi::loop {

void*& FiberLocal() {
  // Null on each thread until something is assigned.
  static thread_local void* local = nullptr;
  return local;
}

}  // namespace webapi::loop
