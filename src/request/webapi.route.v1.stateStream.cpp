#include "webapi.route.v1.stateStream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace webapi {

namespace {
// "\n\nevent: silent\nid: " with the longest id and "\ndata: ".
constexpr std::size_t kMostHeadBytes = 2 + 18 + std::numeric_limits<std::uint64_t>::digits10 + 1 + 7;
}  // namespace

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
    // of a hundred machines (tens of KiB) into every stream. What is the stream's own (the lines between
    // them, with each event's name and id) lies in one string, held only while the round is written.
    std::size_t events = 0;
    for (const IStateFeed::TChange& change : changes)
      if (change.Lines != nullptr) events += change.Lines->size();
    std::string heads;
    // Reserved in full: the views taken of it stay valid while it is filled.
    heads.reserve(events * kMostHeadBytes);
    std::vector<std::string_view> parts;
    parts.reserve(events > 0 ? 2 * events + 1 : 1);
    for (const IStateFeed::TChange& change : changes) {
      if (change.Lines == nullptr) continue;
      for (const std::string& line : *change.Lines) {
        const std::size_t from = heads.size();
        if (!parts.empty()) heads += "\n\n";  // the end of the event before
        heads += change.Silent ? "event: silent\nid: " : "event: state\nid: ";
        heads += std::to_string(++id);
        heads += "\ndata: ";
        parts.emplace_back(heads.data() + from, heads.size() - from);
        parts.emplace_back(line);
      }
    }
    if (!parts.empty()) parts.emplace_back("\n\n");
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
