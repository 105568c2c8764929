/*
 * Turns lists of result records into compact JSON arrays and implements the low-level writing of
 * TJSONWriter. Each list method hands FormatRecordList two lambdas: one estimates the bytes of a
 * record, the other writes its members. FormatRecordList adds up the estimates, opens a writer of
 * that size, fills it in list order and collects the text with Take. The static Write functions go
 * through a bare pointer, so their callers must reserve the worst case first.
 */
#include "webapi.formatter.json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <system_error>

namespace webapi {
namespace {

// Writes exactly width digits from right to left, padded with zeros: 7 in width 3 gives 007.
// Digits beyond the width are dropped, so the value must fit.
void appendDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// 64-bit integers take at most 20 characters.
constexpr std::size_t kMaxIntegerBytes = 20;
template <class Int>
char* writeInteger(char* at, Int value) {
  return std::to_chars(at, at + kMaxIntegerBytes, value).ptr;
}

// Reals are written with 15 significant digits; plain positional notation in this range of decimal exponents.
constexpr int kLowestPositionalExponent = -5;
constexpr int kHighestPositionalExponent = 14;

// Room for an object's braces and, per member, its quoted key, colon, comma and a string value's quotes.
constexpr std::size_t objectBytes(std::initializer_list<std::string_view> keys) {
  std::size_t n = 2;
  for (const std::string_view key : keys) n += key.size() + 6;
  return n;
}

template <class... Texts>
std::size_t textBytes(const Texts&... texts) {
  return (texts.size() + ...);
}

// Widest text of each kind of value.
constexpr std::size_t kTimestampBytes = 24;
constexpr std::size_t kBoolBytes = 5;
constexpr std::size_t kUintBytes = 10;
constexpr std::size_t kIntBytes = 20;
// Both notations peak at 22: a sign, 15 digits, a point and e-308, or a sign, 0.0000 and 15
// digits.
constexpr std::size_t kRealBytes = 22;

// One JSON document: an array with one object per element, in list order; the filler writes the members.
// The sizer's sum sizes the text ahead: growing a large document while writing costs more than writing it.
template <class List, class Sizer, class Filler>
std::string FormatRecordList(const List& list, Sizer size, Filler fill, std::string_view stampZone = "Z") {
  // Starts with the two brackets. The sum is a hint, not a limit: a member missing from a sizer
  // costs at most a growth, because each write checks its own room.
  std::size_t expected = 2;
  for (const auto& element : list) expected += size(element);
  TJSONWriter writer(expected, stampZone);
  writer.StartArray();
  for (const auto& element : list) {
    writer.StartObject();
    fill(writer, element);
    writer.EndObject();
  }
  writer.EndArray();
  return writer.Take();
}

void AddMachineIdentity(TJSONWriter& writer, const std::string& serial, const std::string& name) {
  writer.StringIfNotEmpty("serial", serial);
  writer.StringIfNotEmpty("machine_name", name);
}

}  // namespace

std::string TJSONWriter::Take() {
  if (FPos == nullptr) return {};
  FOut.resize(static_cast<std::size_t>(FPos - FOut.data()));
  std::string document = std::move(FOut);
  FOut.clear();
  // Both pointers aimed into the text just handed over. Null ones leave zero room, so the next
  // write goes through Grow and starts a fresh document.
  FPos = FEnd = nullptr;
  FFirst = true;
  return document;
}

// The text is sized ahead and cut back by Take, so writing needs no bounds check per byte.
void TJSONWriter::Grow(std::size_t n) {
  // Resizing may move the text, so the position is kept as an offset and both pointers are rebuilt
  // from it.
  const std::size_t used = FPos == nullptr ? 0 : static_cast<std::size_t>(FPos - FOut.data());
  // Doubling keeps repeated growth cheap, while the second term covers one large request: with 66
  // bytes, 60 of them used, and 200 wanted, the size becomes 324 and not 132.
  FOut.resize(std::max(FOut.size() * 2, used + n + 64));
  FPos = FOut.data() + used;
  FEnd = FOut.data() + FOut.size();
}

void TJSONWriter::Uint(std::string_view key, std::uint32_t value) {
  Key(key, kMaxIntegerBytes);
  FPos = writeInteger(FPos, value);
}

void TJSONWriter::Int(std::string_view key, std::int64_t value) {
  Key(key, kMaxIntegerBytes);
  FPos = writeInteger(FPos, value);
}

void TJSONWriter::Real(std::string_view key, float value) {
  Key(key, kMaxRealBytes);
  // Widened before rounding, so the float nearest to 1/3 of 100 reads 33.3333320617676.
  FPos = WriteReal(FPos, static_cast<double>(value));
}

char* TJSONWriter::WriteEscape(char* at, unsigned char c) {
  *at++ = '\\';
  switch (c) {
    case '"':
      *at++ = '"';
      break;
    case '\\':
      *at++ = '\\';
      break;
    case '\b':
      *at++ = 'b';
      break;
    case '\f':
      *at++ = 'f';
      break;
    case '\n':
      *at++ = 'n';
      break;
    case '\r':
      *at++ = 'r';
      break;
    case '\t':
      *at++ = 't';
      break;
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      *at++ = 'u';
      *at++ = '0';
      *at++ = '0';
      *at++ = kHex[c >> 4];
      *at++ = kHex[c & 0xF];
    }
  }
  return at;
}

// Makes room for the worst case, writes in place and cuts the rest: abc takes 18 bytes, then 3.
// The text must not be a view into out, since resizing may move it.
void TJSONWriter::AppendEscaped(std::string& out, std::string_view text) {
  const std::size_t used = out.size();
  out.resize(used + text.size() * kMaxEscapedBytes);
  out.resize(static_cast<std::size_t>(WriteEscaped(out.data() + used, text) - out.data()));
}

void TJSONWriter::AppendTimestamp(std::string& out, TDateTime value, std::string_view zone) {
  const std::size_t used = out.size();
  out.resize(used + kMaxTimestampBytes);
  out.resize(static_cast<std::size_t>(WriteTimestamp(out.data() + used, value, zone) - out.data()));
}

void TJSONWriter::AppendReal(std::string& out, double value) {
  const std::size_t used = out.size();
  out.resize(used + kMaxRealBytes);
  out.resize(static_cast<std::size_t>(WriteReal(out.data() + used, value) - out.data()));
}

char* TJSONWriter::WriteTimestamp(char* at, TDateTime value, std::string_view zone) {
  // An unset stamp (a NULL column) is the zero date of the stored day count, not the epoch of this type.
  const TDateParts p = value.IsSet() ? value.Parts() : TDateParts{1899, 12, 30};
  zone = zone.substr(0, kMaxZoneBytes);
  // Four digits cannot hold these years: appendDigits would drop the leading digit of 12345, and a
  // negative year would turn into a huge unsigned number.
  if (p.Year < 0 || p.Year > 9999) {
    // Outside four digits no real record goes; still a readable, valid string.
    const int n = std::snprintf(at, kMaxTimestampBytes - kMaxZoneBytes, "%05d-%02d-%02dT%02d:%02d:%02d.%03d",
                                p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
    // snprintf answers the length it wanted; never step past what it wrote.
    at += std::min(n, static_cast<int>(kMaxTimestampBytes - kMaxZoneBytes) - 1);
    std::memcpy(at, zone.data(), zone.size());
    return at + zone.size();
  }
  // The pattern supplies the separators, and the calls below replace only the digits at fixed
  // offsets. Its length of 23 leaves out the literal's terminator, whose place the zone takes.
  std::memcpy(at, "0000-00-00T00:00:00.000", 23);
  appendDigits(at, static_cast<unsigned>(p.Year), 4);
  appendDigits(at + 5, static_cast<unsigned>(p.Month), 2);
  appendDigits(at + 8, static_cast<unsigned>(p.Day), 2);
  appendDigits(at + 11, static_cast<unsigned>(p.Hour), 2);
  appendDigits(at + 14, static_cast<unsigned>(p.Minute), 2);
  appendDigits(at + 17, static_cast<unsigned>(p.Second), 2);
  appendDigits(at + 20, static_cast<unsigned>(p.Millisecond), 3);
  std::memcpy(at + 23, zone.data(), zone.size());
  return at + 23 + zone.size();
}

// For 330 minutes, 330 / 60 gives the 05 and 330 % 60 the 30. Working on the magnitude keeps the
// remainders positive for negative offsets, so -210 reads -03:30.
std::string UtcOffsetText(int minutes) {
  const int magnitude = minutes < 0 ? -minutes : minutes;
  std::string text = minutes < 0 ? "-00:00" : "+00:00";
  text[1] = static_cast<char>('0' + magnitude / 60 / 10 % 10);
  text[2] = static_cast<char>('0' + magnitude / 60 % 10);
  text[4] = static_cast<char>('0' + magnitude % 60 / 10);
  // Sixty is a multiple of ten, so the last digit of the total is also the last digit of the
  // minutes within the hour.
  text[5] = static_cast<char>('0' + magnitude % 10);
  return text;
}

TJSONFormatter::TJSONFormatter(bool StampsWithOffset) : FStampsWithOffset(StampsWithOffset) {}

// An int argument selects this constructor and a bool the other: 0 means stamps ending in +00:00,
// not stamps ending in Z.
TJSONFormatter::TJSONFormatter(int UtcOffsetMinutes)
    : FStampsWithOffset(true), FStampZone(UtcOffsetText(UtcOffsetMinutes)) {}

// Returns null when this formatter writes Z stamps. Otherwise each call builds a new formatter and
// leaves this one unchanged, so threads can share it.
std::shared_ptr<const IFormatter> TJSONFormatter::ForUtcOffset(int UtcOffsetMinutes) const {
  if (!FStampsWithOffset) return nullptr;
  return std::make_shared<TJSONFormatter>(UtcOffsetMinutes);
}

// Rounds through the scientific form and then places the point by hand: 1234.5 gives the digits
// 12345 and exponent 3, hence four digits before the point. Negative zero takes the early way out
// too, so no -0 is written.
char* TJSONWriter::WriteReal(char* at, double value) {
  // NaN and infinities have no JSON form; a client reading an activity figure is better served by 0 than by
  // a document it cannot parse.
  if (!std::isfinite(value) || value == 0) {
    *at++ = '0';
    return at;
  }
  // Scientific form gives the 15 rounded significant digits and the exponent after rounding.
  char sci[32];
  // Precision 14 means one digit before the point and 14 after it; 999.9999999999999 turns into
  // 1.00000000000000e+03.
  const auto done = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
  const char* p = sci;
  if (*p == '-') {
    *at++ = '-';
    ++p;
  }
  char digits[15];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus sign, so the plus is skipped.
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, done.ptr, exponent);
  while (count > 1 && digits[count - 1] == '0') --count;
  const auto put = [&at](const char* from, int n) {
    std::memcpy(at, from, static_cast<std::size_t>(n));
    at += n;
  };

  if (exponent < kLowestPositionalExponent || exponent > kHighestPositionalExponent) {
    *at++ = digits[0];
    if (count > 1) {
      *at++ = '.';
      put(digits + 1, count - 1);
    }
    *at++ = 'e';
    return writeInteger(at, exponent);
  }
  if (exponent < 0) {
    *at++ = '0';
    *at++ = '.';
    // For 0.0025 the digits are 25 and the exponent is -3, so two zeros go between the point and
    // the digits.
    for (int i = -exponent - 1; i > 0; --i) *at++ = '0';
    put(digits, count);
    return at;
  }
  const int integerDigits = exponent + 1;
  // A whole number gets the zeros trimmed above back: 1500 has the digits 15 and needs two zeros.
  if (count <= integerDigits) {
    put(digits, count);
    for (int i = integerDigits - count; i > 0; --i) *at++ = '0';
    return at;
  }
  put(digits, integerDigits);
  *at++ = '.';
  put(digits + integerDigits, count - integerDigits);
  return at;
}

std::string TJSONFormatter::GetContentType() const {
  return "application/json";
}

// The six descriptive members are written even when empty, so clients find them in each object;
// only serial and machine_name may be missing. There are no stamps, so no zone is passed.
std::string TJSONFormatter::FormatMachineInfo(const TMachineList& machines) const {
  return FormatRecordList(
      machines,
      [](const TMachineInfo& m) {
        return objectBytes(
                   {"serial", "machine_name", "sector", "area", "manufacturer", "line", "model", "command"}) +
               textBytes(m.Serial, m.Name, m.Sector, m.Area, m.Manufacturer, m.Line, m.Model, m.Command);
      },
      [](TJSONWriter& w, const TMachineInfo& m) {
        AddMachineIdentity(w, m.Serial, m.Name);
        w.String("sector", m.Sector);
        w.String("area", m.Area);
        w.String("manufacturer", m.Manufacturer);
        w.String("line", m.Line);
        w.String("model", m.Model);
        w.String("command", m.Command);
      });
}

std::string TJSONFormatter::FormatMachineResumo(const TSummaryList& SummaryList) const {
  return FormatRecordList(
      SummaryList,
      [](const TSummary& s) {
        // Optional keys are counted even if they end up left out. The stamp is counted with a
        // one-byte Z, so an offset such as +05:30 takes five bytes more.
        return objectBytes({"serial", "machine_name", "timestamp", "tag_id", "tag", "value", "old_value",
                            "changed", "old_value_elapsed_time"}) +
               kTimestampBytes + kBoolBytes + kUintBytes +
               textBytes(s.Serial, s.MachineName, s.TagMTConnectId, s.TagMTConnect, s.Value, s.NewValue);
      },
      [](TJSONWriter& w, const TSummary& s) {
        AddMachineIdentity(w, s.Serial, s.MachineName);
        w.Timestamp("timestamp", s.Timestamp);
        w.StringIfNotEmpty("tag_id", s.TagMTConnectId);
        w.StringIfNotEmpty("tag", s.TagMTConnect);
        // The record keeps the previous value in Value; clients read the new one under "value".
        w.String("value", s.NewValue);
        w.String("old_value", s.Value);
        w.Bool("changed", s.Changed);
        w.Uint("old_value_elapsed_time", s.ElapsedTime);
      },
      FStampZone);
}

// The writer keeps only a view of FStampZone, which stays valid because the formatter outlives the
// call.
std::string TJSONFormatter::FormatConsolidated(const TConsolidatedList& ConsolidatedList) const {
  return FormatRecordList(
      ConsolidatedList,
      [](const TConsolidated& c) {
        return objectBytes(
                   {"serial", "machine_name", "timestamp", "tag_id", "tag", "value", "value_elapsed_time"}) +
               kTimestampBytes + kUintBytes +
               textBytes(c.Serial, c.MachineName, c.TagMTConnectId, c.TagMTConnect, c.Value);
      },
      [](TJSONWriter& w, const TConsolidated& c) {
        AddMachineIdentity(w, c.Serial, c.MachineName);
        w.Timestamp("timestamp", c.Timestamp);
        w.StringIfNotEmpty("tag_id", c.TagMTConnectId);
        w.StringIfNotEmpty("tag", c.TagMTConnect);
        w.String("value", c.Value);
        w.Uint("value_elapsed_time", c.ElapsedTime);
      },
      FStampZone);
}

std::string TJSONFormatter::FormatMessageAlarm(const TMessageAlarmList& Entries) const {
  return FormatRecordList(
      Entries,
      [](const TMessageAlarm& m) {
        return objectBytes({"serial", "machine_name", "timestamp", "description"}) + kTimestampBytes +
               textBytes(m.Serial, m.MachineName, m.Description);
      },
      [](TJSONWriter& w, const TMessageAlarm& m) {
        AddMachineIdentity(w, m.Serial, m.MachineName);
        w.Timestamp("timestamp", m.Timestamp);
        w.String("description", m.Description);
      },
      FStampZone);
}

std::string TJSONFormatter::FormatTagMTConnectList(const TTagMTConnectList& List) const {
  return FormatRecordList(
      List,
      [](const TTagMTConnect& t) {
        return objectBytes({"id", "name", "description", "unit"}) +
               textBytes(t.Id, t.Name, t.Description, t.Unit);
      },
      [](TJSONWriter& w, const TTagMTConnect& t) {
        w.StringIfNotEmpty("id", t.Id);
        w.String("name", t.Name);
        w.String("description", t.Description);
        w.String("unit", t.Unit);
      });
}

std::string TJSONFormatter::FormatOverallActive(const TOverallActiveStatusList& List) const {
  return FormatRecordList(
      List,
      [](const TOverallActiveStatus& a) {
        return objectBytes({"serial", "machine_name", "today", "yesterday", "last24hours", "past24hours",
                            "last7days", "past7days", "last28days", "past28days"}) +
               8 * kRealBytes + textBytes(a.Serial, a.MachineName);
      },
      [](TJSONWriter& w, const TOverallActiveStatus& a) {
        AddMachineIdentity(w, a.Serial, a.MachineName);
        // Real writes NaN and infinity as 0, so a 0 here can also stand for a figure that was not
        // a finite number.
        w.Real("today", a.Today);
        w.Real("yesterday", a.Yesterday);
        w.Real("last24hours", a.Last24Hours);
        w.Real("past24hours", a.Past24Hours);
        w.Real("last7days", a.Last7Days);
        w.Real("past7days", a.Past7Days);
        w.Real("last28days", a.Last28Days);
        w.Real("past28days", a.Past28Days);
      });
}

std::string TJSONFormatter::FormatCurrentState(const std::string& ReceivedJson) const {
  return ReceivedJson;
}

std::string TJSONFormatter::FormatTotalPulses(const TTotalPulsesList& list) const {
  return FormatRecordList(
      list,
      [](const TTotalPulses& t) {
        return objectBytes({"serial", "machine_name", "lastHour", "pastHour", "today", "yesterday",
                            "last24hours", "past24hours", "last7days", "past7days", "last28days",
                            "past28days"}) +
               10 * kIntBytes + textBytes(t.machineSerial, t.machineName);
      },
      [](TJSONWriter& w, const TTotalPulses& t) {
        AddMachineIdentity(w, t.machineSerial, t.machineName);
        // A new figure needs its key and one more integer in the sizer as well as a line here; the
        // 10 above counts these members.
        w.Int("lastHour", t.lastHour);
        w.Int("pastHour", t.pastHour);
        w.Int("today", t.today);
        w.Int("yesterday", t.yesterday);
        w.Int("last24hours", t.last24hours);
        w.Int("past24hours", t.past24hours);
        w.Int("last7days", t.last7days);
        w.Int("past7days", t.past7days);
        w.Int("last28days", t.last28days);
        w.Int("past28days", t.past28days);
      });
}

}  // namespace webapi
