/*
 * Builds the JSON line for an answered request and decides which dated log files may go. In
 * AccessJsonLine the path's keys are masked first, then text is escaped, and only then cut, so the
 * limits count escaped bytes. Pruning has two steps: ExpiredLogFiles picks names by the dates
 * written in them without touching the disk, and PruneLogFiles lists the folder and unlinks the
 * picks. File modification times play no part. The only state kept between calls is each thread's
 * cached zone offset.
 */
#include "webapi.service.accessLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "webapi.ds.dateTime.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.text.hpp"

namespace webapi {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMaxLoggedAgent = 512;
// Methods are any token a client sends, up to the head's limit.
constexpr std::size_t kMaxLoggedMethod = 32;

// The key is written as it stands, so it must need no escaping. first leaves out the comma for the
// member right after '{'.
void appendText(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":\"";
  AppendJsonText(out, text);
  out += '"';
}

// The same, cut at MaxBytes once escaped (an escape takes up to six bytes for one).
void appendCutText(std::string& out, std::string_view key, std::string_view text, std::size_t MaxBytes) {
  out += ",\"";
  out += key;
  out += "\":\"";
  std::string escaped;
  AppendJsonText(escaped, text);
  out += CutForLog(escaped, MaxBytes);
  out += '"';
}

void appendNumber(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

void AppendJsonText(std::string& Out, std::string_view Text) {
  for (std::size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    std::uint32_t cp = 0;
    const std::size_t len = Utf8Sequence(Text, i, cp);
    // Length 0 marks a byte that starts no valid sequence. Only that byte is consumed, so decoding
    // resumes at the next one. Byte 0xFF is written as \\xff, which a JSON parser reads back as
    // the text \xff.
    if (len == 0) {
      // A JSON string holds text, not bytes: the byte is named instead.
      Out += "\\\\x";
      Out += kHex[c >> 4];
      Out += kHex[c & 0x0F];
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      Out += '\\';
      Out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F || MisleadsReader(cp)) {
      Out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) Out += kHex[(cp >> shift) & 0x0F];
    } else {
      Out.append(Text, i, len);
    }
    i += len;
  }
}

std::string IsoTimeWithOffset(std::chrono::system_clock::time_point Time, std::chrono::seconds Offset) {
  using namespace std::chrono;
  // Adding the offset makes this local wall-clock time dressed as system time, so the calendar
  // split below yields local fields. floor rounds down even before 1970, which keeps the time of
  // day from going negative.
  const auto local = floor<milliseconds>(Time) + Offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{local - day};
  const TDateTime stamp = TDateTime::FromParts(
      static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
      static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
      static_cast<int>(clock.subseconds().count()));
  std::string out;
  // The offset goes in as whole minutes: -10800 seconds are -180.
  TJSONWriter::AppendTimestamp(out, stamp, UtcOffsetText(static_cast<int>(Offset.count() / 60)));
  return out;
}

std::chrono::seconds LocalOffsetAt(std::chrono::system_clock::time_point Time) {
  using namespace std::chrono;
  // localtime_r takes a process-wide lock; offsets change only on whole seconds.
  thread_local sys_seconds cachedSecond = sys_seconds::min();
  thread_local seconds cachedOffset{0};
  const sys_seconds second = floor<seconds>(Time);
  // The cache starts at the lowest possible second, so a thread's first call looks the offset up.
  // When localtime_r fails, the offset is taken as 0, that is UTC.
  if (second != cachedSecond) {
    const std::time_t t = system_clock::to_time_t(second);
    std::tm tm{};
    cachedOffset = localtime_r(&t, &tm) != nullptr ? seconds(tm.tm_gmtoff) : seconds(0);
    cachedSecond = second;
  }
  return cachedOffset;
}

std::string AccessJsonLine(const THttpAnswered& Answer, std::chrono::seconds Offset) {
  std::string out;
  out.reserve(256 + Answer.Path.size() + Answer.UserAgent.size());
  out += '{';
  appendText(out, "time", IsoTimeWithOffset(Answer.Received, Offset), true);
  appendText(out, "client", Answer.RemoteIP);
  appendCutText(out, "method", Answer.Method, kMaxLoggedMethod);
  appendCutText(out, "path", MaskApiKeys(Answer.Path), kMaxLoggedPath);
  // A negative status is written as 0; cast to unsigned it would become a huge number.
  appendNumber(out, "status", static_cast<std::uint64_t>(Answer.Status < 0 ? 0 : Answer.Status));
  appendNumber(out, "bytes", Answer.BodyBytes);
  // Only on a streamed answer cut short by a failure after its head; bytes then says how far it got.
  if (Answer.Cut) out += ",\"cut\":true";
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Answer.Duration).count();
  const std::uint64_t us = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
  char fraction[8];
  // 12005 microseconds give "12" and ".005", together 12.005; the padding to three digits keeps it
  // from reading 12.5. The fraction is appended directly after the number, so nothing may be
  // written between the two.
  std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(us % 1000));
  appendNumber(out, "duration_ms", us / 1000);
  out += fraction;
  appendCutText(out, "user_agent", Answer.UserAgent, kMaxLoggedAgent);
  out += '}';
  return out;
}

std::optional<std::chrono::year_month_day> DailyFileDay(std::string_view Name, std::string_view Stem,
                                                        std::string_view Ext) {
  // <Stem>_ddmmyyyy<Ext>
  if (Name.size() != Stem.size() + 1 + 8 + Ext.size() || !Name.starts_with(Stem) || !Name.ends_with(Ext) ||
      Name[Stem.size()] != '_')
    return std::nullopt;
  // The length check above guarantees that these eight characters exist.
  const std::string_view digits = Name.substr(Stem.size() + 1, 8);
  unsigned value[3] = {0, 0, 0};
  const std::size_t widths[3] = {2, 2, 4};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part)
    for (std::size_t k = 0; k < widths[part]; ++k, ++at) {
      if (!isAsciiDigit(digits[at])) return std::nullopt;
      // "05032024" fills value with 5, 3 and 2024: day, month, year.
      value[part] = value[part] * 10 + static_cast<unsigned>(digits[at] - '0');
    }
  const std::chrono::year_month_day day{std::chrono::year{static_cast<int>(value[2])},
                                        std::chrono::month{value[1]}, std::chrono::day{value[0]}};
  // Turns away dates such as 31 February, whose digits are fine.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::vector<std::string> ExpiredLogFiles(const std::vector<std::string>& Names,
                                         const std::vector<std::string>& Stems, std::string_view Ext,
                                         std::chrono::year_month_day Today, int KeepDays,
                                         std::string* DatedAhead) {
  std::vector<std::string> expired;
  if (KeepDays <= 0 || !Today.ok()) return expired;
  // Today counts as one of the kept days: on 10 March with KeepDays 3 the oldest kept is 8 March,
  // and a file of 7 March expires.
  const std::chrono::sys_days oldestKept = std::chrono::sys_days(Today) - std::chrono::days(KeepDays - 1);
  for (const std::string& name : Names)
    for (const std::string& stem : Stems) {
      const auto day = DailyFileDay(name, stem, Ext);
      if (!day) continue;
      if (std::chrono::sys_days(*day) > std::chrono::sys_days(Today)) {
        if (DatedAhead != nullptr) *DatedAhead = name;
        // Also discards the names already collected, so the result does not depend on where the
        // future file stands in the list.
        return {};
      }
      if (std::chrono::sys_days(*day) < oldestKept) {
        expired.push_back(name);
        // A name is listed once, even if Stems holds the same stem twice.
        break;
      }
    }
  return expired;
}

TPruneResult PruneLogFiles(const std::string& Folder, const std::vector<std::string>& Stems,
                           std::string_view Ext, std::chrono::year_month_day Today, int KeepDays) {
  namespace fs = std::filesystem;
  TPruneResult result;
  if (KeepDays <= 0) return result;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The entry itself, never what a link points to.
    const fs::file_status status = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(status)) names.push_back(it->path().filename().string());
    // An entry whose status cannot be read is skipped; without the clear, its error could end the
    // listing. Errors from opening or advancing the iterator are not cleared and reach the check
    // below.
    ec.clear();
  }
  // Nothing is removed on a partial listing, which might lack the very file dated ahead that would
  // forbid it.
  if (ec) {
    result.Failed.push_back(Folder + ": " + ec.message());
    return result;
  }
  std::sort(names.begin(), names.end());  // the folder's order is no order: the log line should not vary
  for (const std::string& name : ExpiredLogFiles(names, Stems, Ext, Today, KeepDays, &result.DatedAhead)) {
    // unlink removes the name in the folder: had a link taken the file's place meanwhile, only the link goes.
    const std::string path = (fs::path(Folder) / name).string();
    // A failed removal is recorded and the loop goes on to the next name.
    if (::unlink(path.c_str()) == 0)
      result.Removed.push_back(name);
    else
      result.Failed.push_back(name + ": " + std::strerror(errno));
  }
  return result;
}

}  // namespace webapi
