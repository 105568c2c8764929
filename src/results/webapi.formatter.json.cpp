/*
 * Turns result lists into compact JSON text. FormatRecordList drives the list documents: it
 * creates one string, lets a TJSONWriter append to it, opens an object per record and hands the
 * record to a lambda that writes the members in the order clients see. The writer places commas by
 * a single flag shared between its methods, so calls must follow document order and each start
 * needs its matching end. The static Append functions do the text work for escaping, timestamps
 * and reals. FormatCurrentState receives finished JSON and bypasses the writer.
 */
#include "webapi.formatter.json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace webapi {
namespace {

// Bytes that a JSON string cannot hold as they are: control characters, quotation mark, reverse solidus.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // Entries start as false, so bytes from 0x80 up stay unmarked and UTF-8 sequences pass through
  // unchanged.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Fills width characters from the right, padding with zeros: 7 at width 2 gives 07. Digits beyond
// the width are dropped, so callers keep value in range.
void appendDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

template <class Int>
void appendInteger(std::string& out, Int value) {
  char buf[16];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Reals are written with 15 significant digits; plain positional notation in this range of decimal exponents.
constexpr int kLowestPositionalExponent = -5;
// Exponent 14 means 15 digits before the point, the most that 15 significant digits can fill.
constexpr int kHighestPositionalExponent = 14;

// One JSON document: an array with one object per element, in list order; the filler writes the members.
template <class List, class Filler>
std::string FormatRecordList(const List& list, Filler fill) {
  std::string out;
  // Two bytes for the brackets plus a guess of 128 per record; longer records only cost a
  // reallocation. An empty list yields [].
  out.reserve(2 + list.size() * 128);
  TJSONWriter writer(out);
  writer.StartArray();
  for (const auto& element : list) {
    writer.StartObject();
    fill(writer, element);
    writer.EndObject();
  }
  writer.EndArray();
  return out;
}

void AddMachineIdentity(TJSONWriter& writer, const std::string& serial, const std::string& name) {
  writer.StringIfNotEmpty("serial", serial);
  writer.StringIfNotEmpty("machine_name", name);
}

}  // namespace

// FFirst means that nothing has been written yet at the current level. Opening a container sets
// it, so its first element gets no comma.
void TJSONWriter::StartArray() {
  if (!FFirst) FOut += ',';
  FOut += '[';
  FFirst = true;
}

// The closed container is itself an element of its parent, so whatever follows there needs a
// comma. This is why one flag is enough for nested levels.
void TJSONWriter::EndArray() {
  FOut += ']';
  FFirst = false;
}

void TJSONWriter::StartObject() {
  if (!FFirst) FOut += ',';
  FOut += '{';
  FFirst = true;
}

void TJSONWriter::EndObject() {
  FOut += '}';
  FFirst = false;
}

// Keys are the document's own constants, which never need escaping.
void TJSONWriter::Key(std::string_view key) {
  if (!FFirst) FOut += ',';
  FFirst = false;
  FOut += '"';
  FOut += key;
  FOut += "\":";
}

void TJSONWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  FOut += '"';
  AppendEscaped(FOut, value);
  FOut += '"';
}

void TJSONWriter::StringIfNotEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) String(key, value);
}

void TJSONWriter::Timestamp(std::string_view key, TDateTime value) {
  Key(key);
  FOut += '"';
  AppendTimestamp(FOut, value);
  FOut += '"';
}

void TJSONWriter::Bool(std::string_view key, bool value) {
  Key(key);
  FOut += value ? "true" : "false";
}

void TJSONWriter::Uint(std::string_view key, std::uint32_t value) {
  Key(key);
  appendInteger(FOut, value);
}

void TJSONWriter::Int(std::string_view key, std::int32_t value) {
  Key(key);
  appendInteger(FOut, value);
}

void TJSONWriter::Real(std::string_view key, float value) {
  Key(key);
  // Widened before rounding, so the float nearest to 1/3 of 100 reads 33.3333320617676.
  AppendReal(FOut, static_cast<double>(value));
}

// Copies stretches that need no escape in one append and breaks only at marked bytes. For a"b the
// run a goes out, then the escape, and run restarts at b.
void TJSONWriter::AppendEscaped(std::string& out, std::string_view text) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kNeedsEscape[c]) continue;
    out.append(run, p);
    appendEscape(out, c);
    run = p + 1;
  }
  out.append(run, end);
}

void TJSONWriter::AppendTimestamp(std::string& out, TDateTime value) {
  const TDateParts p = value.Parts();
  if (p.Year < 0 || p.Year > 9999) {
    // Outside four digits no real record goes; still a readable, valid string.
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%05d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.Year, p.Month,
                                p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  // The punctuation is already in place; each appendDigits call overwrites one group of zeros at
  // its fixed offset.
  char buf[] = "0000-00-00T00:00:00.000Z";
  appendDigits(buf, static_cast<unsigned>(p.Year), 4);
  appendDigits(buf + 5, static_cast<unsigned>(p.Month), 2);
  appendDigits(buf + 8, static_cast<unsigned>(p.Day), 2);
  appendDigits(buf + 11, static_cast<unsigned>(p.Hour), 2);
  appendDigits(buf + 14, static_cast<unsigned>(p.Minute), 2);
  appendDigits(buf + 17, static_cast<unsigned>(p.Second), 2);
  appendDigits(buf + 20, static_cast<unsigned>(p.Millisecond), 3);
  out.append(buf, sizeof buf - 1);
}

void TJSONWriter::AppendReal(std::string& out, double value) {
  // NaN and infinities have no JSON form; a client reading an activity figure is better served by 0 than by
  // a document it cannot parse.
  if (!std::isfinite(value) || value == 0) {
    // Minus zero compares equal to 0 and also ends here, so it is written without a sign.
    out += '0';
    return;
  }
  // Scientific form gives the 15 rounded significant digits and the exponent after rounding.
  char sci[32];
  // One digit before the point and 14 after it make 15. Rounding happens only here, so
  // 9.999999999999999 gives 1.00000000000000e+01 with the exponent already raised.
  const auto done = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[15];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, done.ptr, exponent);
  while (count > 1 && digits[count - 1] == '0') --count;

  if (exponent < kLowestPositionalExponent || exponent > kHighestPositionalExponent) {
    // 2.5e20 has the digits 25 and reads 2.5e20; 1e15 has one digit and gets no point, since JSON
    // requires a digit after it.
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out += 'e';
    appendInteger(out, exponent);
    return;
  }
  // For 0.00025 the digits are 25 and the exponent is -4, giving "0.", then three zeros, then 25.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(count));
    return;
  }
  // 1500 has the digits 15 and exponent 3, so four integer digits are due and two zeros are added.
  // 33.5 has exponent 1, so the point goes after the second digit.
  const int integerDigits = exponent + 1;
  if (count <= integerDigits) {
    out.append(digits, static_cast<std::size_t>(count));
    out.append(static_cast<std::size_t>(integerDigits - count), '0');
    return;
  }
  out.append(digits, static_cast<std::size_t>(integerDigits));
  out += '.';
  out.append(digits + integerDigits, static_cast<std::size_t>(count - integerDigits));
}

std::string TJSONFormatter::GetContentType() const {
  return "application/json";
}

// Serial and name are left out when empty, whereas the other members are written even then, as an
// empty string.
std::string TJSONFormatter::FormatMachineInfo(const TMachineList& machines) const {
  return FormatRecordList(machines, [](TJSONWriter& w, const TMachineInfo& m) {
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
  return FormatRecordList(SummaryList, [](TJSONWriter& w, const TSummary& s) {
    AddMachineIdentity(w, s.Serial, s.MachineName);
    w.Timestamp("timestamp", s.Timestamp);
    w.StringIfNotEmpty("tag_id", s.TagMTConnectId);
    w.StringIfNotEmpty("tag", s.TagMTConnect);
    // The record keeps the previous value in Value; clients read the new one under "value".
    w.String("value", s.NewValue);
    w.String("old_value", s.Value);
    w.Bool("changed", s.Changed);
    w.Uint("old_value_elapsed_time", s.ElapsedTime);
  });
}

// Here Value itself goes out under "value" and the elapsed time is reported for it, whereas
// FormatMachineResumo reports the elapsed time for the old value.
std::string TJSONFormatter::FormatConsolidated(const TConsolidatedList& ConsolidatedList) const {
  return FormatRecordList(ConsolidatedList, [](TJSONWriter& w, const TConsolidated& c) {
    AddMachineIdentity(w, c.Serial, c.MachineName);
    w.Timestamp("timestamp", c.Timestamp);
    w.StringIfNotEmpty("tag_id", c.TagMTConnectId);
    w.StringIfNotEmpty("tag", c.TagMTConnect);
    w.String("value", c.Value);
    w.Uint("value_elapsed_time", c.ElapsedTime);
  });
}

std::string TJSONFormatter::FormatMessageAlarm(const TMessageAlarmList& Entries) const {
  return FormatRecordList(Entries, [](TJSONWriter& w, const TMessageAlarm& m) {
    AddMachineIdentity(w, m.Serial, m.MachineName);
    w.Timestamp("timestamp", m.Timestamp);
    w.String("description", m.Description);
  });
}

std::string TJSONFormatter::FormatTagMTConnectList(const TTagMTConnectList& List) const {
  return FormatRecordList(List, [](TJSONWriter& w, const TTagMTConnect& t) {
    w.StringIfNotEmpty("id", t.Id);
    w.String("name", t.Name);
    w.String("description", t.Description);
    w.String("unit", t.Unit);
  });
}

// Percentages go through Real, so a NaN or infinite figure reaches the client as 0.
std::string TJSONFormatter::FormatOverallActive(const TOverallActiveStatusList& List) const {
  return FormatRecordList(List, [](TJSONWriter& w, const TOverallActiveStatus& a) {
    AddMachineIdentity(w, a.Serial, a.MachineName);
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
  return FormatRecordList(list, [](TJSONWriter& w, const TTotalPulses& t) {
    AddMachineIdentity(w, t.machineSerial, t.machineName);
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
