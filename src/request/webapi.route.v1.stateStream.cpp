#include "webapi.route.v1.stateStream.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace webapi {

void WriteStateStream(IPieceWriter& Out, IStateFeed& Feed, const std::function<bool()>& KeysValid,
                      const TStateStreamTiming& Timing) {
  using TSteady = std::chrono::steady_clock;
  Out.OnEnding([&Feed] { Feed.Wake(); });
  // A reconnecting client comes back after 3 s, and gets a fresh snapshot whatever Last-Event-ID it sends.
  if (!Out.Write("retry: 3000\n\n")) return;
  std::uint64_t id = 0;
  auto heartbeat = TSteady::now() + Timing.Heartbeat;
  auto keyCheck = TSteady::now() + Timing.KeyCheck;
  while (!Out.Ending()) {
    const std::vector<IStateFeed::TChange> changes = Feed.Next(std::min(heartbeat, keyCheck), Timing.Settle);
    // Made anew each time: a round of a hundred machines is tens of KiB, which a waiting stream must not
    // keep.
    std::string text;
    for (const IStateFeed::TChange& change : changes) {
      if (change.Lines == nullptr) continue;
      for (const std::string& line : *change.Lines) {
        text.append(change.Silent ? "event: silent\nid: " : "event: state\nid: ")
            .append(std::to_string(++id))
            .append("\ndata: ")
            .append(line)
            .append("\n\n");
      }
    }
    const auto now = TSteady::now();
    if (text.empty() && now >= heartbeat) text = ": heartbeat\n\n";
    // All changes at hand go out in one write: a burst of machines costs one wake and one send.
    if (!text.empty()) {
      if (!Out.Write(text)) return;
      heartbeat = TSteady::now() + Timing.Heartbeat;
    }
    if (now >= keyCheck) {
      if (!KeysValid()) {
        Out.Write(": the key pair is no longer valid\n\n");
        return;
      }
      keyCheck = TSteady::now() + Timing.KeyCheck;
    }
  }
  // Told so it reconnects, to another instance where there is one.
  Out.Write(": the stream ends; reconnect\n\n");
}

}  // namespace webapi
