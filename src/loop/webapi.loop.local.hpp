#pragma once
// One pointer per fiber (and one per thread outside fibers): what stood for "the request this thread serves"
// follows the request when its fiber suspends and another runs on the same thread (webapi.loop.fiber swaps
// it at every switch).

namespace webapi::loop {

void*& FiberLocal();

}  // namespace webapi::loop
