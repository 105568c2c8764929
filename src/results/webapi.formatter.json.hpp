#pragma once
// The JSON documents of the API: one compact array of objects per result list.
#include <cstdint>
#include <string>
#include <string_view>

#include "webapi.ds.dateTime.hpp"
#include "webapi.route.formatter.hpp"

namespace webapi {

// Appends JSON tokens to a text without building a tree, so a document costs one growing string.
// Member order is the caller's; commas are placed by the writer.
class TJSONWriter {
 public:
  explicit TJSONWriter(std::string& out) : FOut(out) {}

  void StartArray();
  void EndArray();
  void StartObject();
  void EndObject();

  void String(std::string_view key, std::string_view value);
  // Leaves the member out entirely when the text is empty.
  void StringIfNotEmpty(std::string_view key, std::string_view value);
  // "yyyy-mm-ddThh:nn:ss.zzzZ", the stored wall-clock time without any zone conversion.
  void Timestamp(std::string_view key, TDateTime value);
  void Bool(std::string_view key, bool value);
  void Uint(std::string_view key, std::uint32_t value);
  void Int(std::string_view key, std::int32_t value);
  void Real(std::string_view key, float value);

  // Text forms of single values, shared with tests and benchmarks.
  static void AppendEscaped(std::string& out, std::string_view text);
  static void AppendTimestamp(std::string& out, TDateTime value);
  static void AppendReal(std::string& out, double value);

 private:
  void Key(std::string_view key);
  std::string& FOut;
  bool FFirst = true;
};

// The one formatter of the service; keeps no state, so every request thread may call it at once.
class TJSONFormatter final : public IFormatter {
 public:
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
};

}  // namespace webapi
