#pragma once
// The optional JSON access log ([log] access_format=json): one JSON document a line per answered request, and
// the pruning of old daily log files ([log] keep_days).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webapi.service.httpServer.hpp"
#include "webapi.service.logText.hpp"

namespace webapi {

// Text as the content of a JSON string, whatever its bytes: quote and backslash escaped, control characters
// and the code points of MisleadsReader as \uXXXX, each byte that is not UTF-8 as the text \xHH (so the line
// stays valid JSON and valid UTF-8).
void AppendJsonText(std::string& Out, std::string_view Text);

// "2024-03-05T14:02:11.123-03:00": the time at Offset from UTC, to the millisecond.
std::string IsoTimeWithOffset(std::chrono::system_clock::time_point Time, std::chrono::seconds Offset);
// The local zone's offset from UTC at Time (localtime_r), worked out at most once per second and thread.
std::chrono::seconds LocalOffsetAt(std::chrono::system_clock::time_point Time);

// {"time":...,"client":...,"method":...,"path":...,"status":...,"bytes":...,"duration_ms":...,
// "user_agent":...}: the path with its keys masked and cut at 1 KiB like the text log's, the method and the
// user agent cut too, the time at Offset.
std::string AccessJsonLine(const THttpAnswered& Answer, std::chrono::seconds Offset);

// The day of a daily log file of Stem ("access_05032024.txt" for Stem "access", Ext ".txt"); none for any
// other name or an impossible date.
std::optional<std::chrono::year_month_day> DailyFileDay(std::string_view Name, std::string_view Stem,
                                                        std::string_view Ext);
// The names among Names that are daily files of one of Stems older than the last KeepDays days, Today
// included (KeepDays 1: only today's stay); none when KeepDays is 0 or less, and none when a daily file is
// dated after Today (a clock that stands wrong is no ground for deleting logs); that file's name then goes to
// DatedAhead, when given.
std::vector<std::string> ExpiredLogFiles(const std::vector<std::string>& Names,
                                         const std::vector<std::string>& Stems, std::string_view Ext,
                                         std::chrono::year_month_day Today, int KeepDays,
                                         std::string* DatedAhead = nullptr);

struct TPruneResult {
  std::vector<std::string> Removed;  // file names
  std::vector<std::string> Failed;   // "name: reason"
  std::string DatedAhead;            // a daily file dated after today: nothing was removed
};
// Removes the expired daily files from Folder (not its subfolders): regular files only, never a symbolic
// link nor what it points to. A folder that cannot be read is a failure named in the result.
TPruneResult PruneLogFiles(const std::string& Folder, const std::vector<std::string>& Stems,
                           std::string_view Ext, std::chrono::year_month_day Today, int KeepDays);

}  // namespace webapi
