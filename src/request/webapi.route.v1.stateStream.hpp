#pragma once
// The event stream of currentstate: what a dashboard's EventSource reads instead of polling.
#include <chrono>
#include <functional>

#include "webapi.ds.http.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi {

struct TStateStreamTiming {
  // A comment line after this long without anything else, so proxies and clients see the stream alive.
  std::chrono::milliseconds Heartbeat{15'000};
  // The keys are checked again this often; a pair that is no longer valid ends the stream.
  std::chrono::milliseconds KeyCheck{60'000};
  // After a first change, how long to wait for the rest of its round before writing: a hundred machines'
  // answers cost a stream one wake and one write, not a hundred.
  std::chrono::milliseconds Settle{10};
};

// Writes "retry: 3000", then an event per state of the feed ("state", or "silent" for a machine gone quiet),
// each with its own id and one line of JSON as data, until the writer ends (a stop, the client's hang-up),
// a write fails, or KeysValid answers false. Ends with a comment saying why, where the client can still
// read it.
void WriteStateStream(IPieceWriter& Out, IStateFeed& Feed, const std::function<bool()>& KeysValid,
                      const TStateStreamTiming& Timing = {});

}  // namespace webapi
