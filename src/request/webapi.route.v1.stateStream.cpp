#include "webapi.route.v1.stateStream.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    // The machines' lines are shared by every stream: each write points at them instead of copying a round
    // of a hundred machines (tens of KiB) into every stream.
    std::vector<std::string> heads;  // "event: ...\nid: N\ndata: " of each event
    std::vector<std::string_view> parts;
    for (const IStateFeed::TChange& change : changes) {
      if (change.Lines == nullptr) continue;
      for (const std::string& line : *change.Lines) {
        heads.push_back(std::string(change.Silent ? "event: silent\nid: " : "event: state\nid: ")
                            .append(std::to_string(++id))
                            .append("\ndata: "));
        parts.insert(parts.end(), {{}, line, "\n\n"});
      }
    }
    // The views of the heads are taken once the vector holding them stops growing.
    for (std::size_t i = 0; i < heads.size(); ++i) parts[3 * i] = heads[i];
    const auto now = TSteady::now();
    if (parts.empty() && now >= heartbeat) parts.push_back(": heartbeat\n\n");
    // All changes at hand go out in one write: a burst of machines costs one wake and one send.
    if (!parts.empty()) {
      if (!Out.WriteParts(parts)) return;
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
