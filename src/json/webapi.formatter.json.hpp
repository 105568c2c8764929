#pragma once
// The JSON documents of the API: one compact array of objects per result list.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "webapi.ds.dateTime.hpp"
#include "webapi.route.formatter.hpp"

namespace webapi {

// Writes JSON tokens straight into one growing text, without a tree: a document costs one buffer.
// Member order is the caller's; commas are placed by the writer. Keys are the caller's constants and are
// written without escaping.
class TJSONWriter {
 public:
  // stampZone ends every time stamp: "Z", or an offset such as "+05:30".
  explicit TJSONWriter(std::size_t expectedSize = 256, std::string_view stampZone = "Z")
      : FStampZone(stampZone) {
    Grow(expectedSize);
  }
  // The document written so far; the writer is empty afterwards.
  std::string Take();

  void StartArray() { Open('['); }
  void EndArray() { Close(']'); }
  void StartObject() { Open('{'); }
  void EndObject() { Close('}'); }

  void String(std::string_view key, std::string_view value) {
    Key(key, value.size() * kMaxEscapedBytes + 2);
    *FPos++ = '"';
    FPos = WriteEscaped(FPos, value);
    *FPos++ = '"';
  }
  // Leaves the member out entirely when the text is empty.
  void StringIfNotEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) String(key, value);
  }
  // "yyyy-mm-ddThh:nn:ss.zzzZ", the stored wall-clock time without any zone conversion (the writer's zone
  // in place of Z when it has one).
  void Timestamp(std::string_view key, TDateTime value) {
    Key(key, kMaxTimestampBytes + 2);
    *FPos++ = '"';
    FPos = WriteTimestamp(FPos, value, FStampZone);
    *FPos++ = '"';
  }
  void Bool(std::string_view key, bool value) {
    Key(key, 5);
    if (value)
      Raw("true");
    else
      Raw("false");
  }
  void Uint(std::string_view key, std::uint32_t value);
  void Int(std::string_view key, std::int64_t value);
  void Real(std::string_view key, float value);

  // Text forms of single values, shared with tests and benchmarks.
  static void AppendEscaped(std::string& out, std::string_view text);
  static void AppendTimestamp(std::string& out, TDateTime value, std::string_view zone = "Z");
  static void AppendReal(std::string& out, double value);

  // The most bytes one input byte or one time stamp can take.
  static constexpr std::size_t kMaxEscapedBytes = 6;
  static constexpr std::size_t kMaxTimestampBytes = 32;
  static constexpr std::size_t kMaxZoneBytes = 6;  // "+05:30"; a longer zone is cut
  static constexpr std::size_t kMaxRealBytes = 32;
  // Write at `at`, which has room for the maxima above; answer the end of what was written.
  static char* WriteEscaped(char* at, std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (kNeedsEscape[byte]) [[unlikely]]
        at = WriteEscape(at, byte);
      else
        *at++ = c;
    }
    return at;
  }
  static char* WriteTimestamp(char* at, TDateTime value, std::string_view zone = "Z");
  static char* WriteReal(char* at, double value);

 private:
  // Bytes a JSON string cannot hold as they are: control characters, quotation mark, reverse solidus.
  static constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
  }();
  static char* WriteEscape(char* at, unsigned char c);

  void Ensure(std::size_t n) {
    if (static_cast<std::size_t>(FEnd - FPos) < n) [[unlikely]]
      Grow(n);
  }
  void Grow(std::size_t n);
  template <std::size_t N>
  void Raw(const char (&text)[N]) {
    std::memcpy(FPos, text, N - 1);
    FPos += N - 1;
  }
  void Open(char bracket) {
    Ensure(2);
    if (!FFirst) *FPos++ = ',';
    *FPos++ = bracket;
    FFirst = true;
  }
  void Close(char bracket) {
    Ensure(1);
    *FPos++ = bracket;
    FFirst = false;
  }
  // Writes the separator and the key, leaving room for a value of up to valueBytes.
  void Key(std::string_view key, std::size_t valueBytes) {
    Ensure(key.size() + valueBytes + 4);
    if (!FFirst) *FPos++ = ',';
    FFirst = false;
    *FPos++ = '"';
    std::memcpy(FPos, key.data(), key.size());
    FPos += key.size();
    *FPos++ = '"';
    *FPos++ = ':';
  }

  std::string_view FStampZone;
  std::string FOut;  // sized ahead of the writing; cut to the written length by Take
  char* FPos = nullptr;
  char* FEnd = nullptr;
  bool FFirst = true;
};

// "+05:30" for 330 minutes, "-03:00" for -180, "+00:00" for 0.
std::string UtcOffsetText(int minutes);

// The one formatter of the service; keeps no state, so every request thread may call it at once.
class TJSONFormatter final : public IFormatter {
 public:
  // StampsWithOffset ([api] timestamp_offset): documents with time stamps are written by ForUtcOffset's
  // formatter, whose stamps end in the user's offset instead of Z.
  explicit TJSONFormatter(bool StampsWithOffset = false);
  // Stamps end in this offset from UTC.
  explicit TJSONFormatter(int UtcOffsetMinutes);
  bool StampsNameOffset() const override { return FStampsWithOffset; }
  std::shared_ptr<const IFormatter> ForUtcOffset(int UtcOffsetMinutes) const override;

  std::string GetContentType() const override;
  std::string FormatMachineInfo(const TMachineList& machines) const override;
  std::string FormatMachineResumo(const TSummaryList& SummaryList) const override;
  std::string FormatConsolidated(const TConsolidatedList& ConsolidatedList) const override;
  std::string FormatMessageAlarm(const TMessageAlarmList& Entries) const override;
  std::string FormatTagMTConnectList(const TTagMTConnectList& List) const override;
  std::string FormatOverallActive(const TOverallActiveStatusList& List) const override;
  // The live state is already a JSON array assembled from the machines' answers: passed through as is.
  std::string FormatCurrentState(const std::string& ReceivedJson) const override;
  std::string FormatTotalPulses(const TTotalPulsesList& list) const override;

 private:
  const bool FStampsWithOffset;
  const std::string FStampZone = "Z";
};

}  // namespace webapi
