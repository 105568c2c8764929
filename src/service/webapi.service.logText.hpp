#pragma once
// How outside text goes into the log: request keys masked, long values cut, controls escaped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webapi.ds.http.hpp"

namespace webapi {

// Logged paths longer than this are cut (at a character boundary) and marked, in the text and JSON logs
// alike.
inline constexpr std::size_t kMaxLoggedPath = 1024;

// Code points that end a line in some viewers (C1, among them NEL; LINE and PARAGRAPH SEPARATOR) or reorder
// what a reader sees (the bidirectional marks, embeddings, overrides and isolates).
bool MisleadsReader(std::uint32_t CodePoint);

// The request path with the two non-empty segments after every "api/v<n>/" in it (user key and API key)
// masked.
std::string MaskApiKeys(std::string_view Path);
// Control characters (C0, DEL, C1), line and paragraph separators, bidirectional controls and bytes that are
// not UTF-8 as \xHH, and the backslash doubled, so outside text can neither start a log line, nor disguise
// one, nor make the file invalid UTF-8.
std::string EscapeControls(std::string_view Text);
// Text cut after at most MaxBytes, marked with its full length; never inside a UTF-8 sequence or an escape
// (\xHH, \uHHHH, a backslash and one character), so it is cut after escaping.
std::string CutForLog(std::string_view Text, std::size_t MaxBytes);
// "New request from <ip> to [<method>] <path>", keys masked, the path cut at 1 KiB, controls escaped.
std::string RequestLogLine(const THttpRequest& Request);
// Whether a log line as written ("[time][NOTICE] New request from ...") is one of RequestLogLine's: those
// stay out of the service manager's log unless [log] journal=all.
bool IsRequestLogLine(std::string_view Line);

}  // namespace webapi
