#pragma once
// Every conf.ini key in one table: how it is read into TApiSettings, what a new conf.ini gets, how
// --check-config shows it, and what the generated docs/configuration.md and docs/conf.ini.example say of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webapi.ds.settings.hpp"
#include "webapi.iniFile.hpp"

namespace webapi {

enum class TSettingType { String, Integer, Boolean, List, Choice };

// The word the documents use for a type.
std::string_view TypeName(TSettingType Type);

struct TSettingRow;

// Reads the values of one row at a time (At), so a row's reader names neither its section nor its key.
class TSettingReader {
 public:
  explicit TSettingReader(const TIniFile& Ini) : ini(Ini) {}
  void At(const TSettingRow& Row) { row = &Row; }

  std::string Text(const std::string& Default = "") const;
  // TIniFile's numbers: a value that is no number reads as Default and is reported among its misreads.
  std::int32_t Integer(std::int32_t Default = 0) const;
  bool Flag(bool Default = false) const;
  // Absent keeps Value; below 0 reads as 0 (off, for the limits that 0 turns off).
  void Limit(std::int32_t& Value) const;
  // Only a value above 0 replaces Value: absent, 0 or negative keep the built-in one.
  void Positive(std::int32_t& Value) const;
  void Positive(std::size_t& Value) const;
  // A setting that reads other than it looks, beyond a misread number.
  void Warn(std::string Line) { notes.push_back(std::move(Line)); }
  const std::vector<std::string>& Notes() const { return notes; }

 private:
  const TIniFile& ini;
  const TSettingRow* row = nullptr;
  std::vector<std::string> notes;
};

struct TSettingRow {
  std::string_view Section;
  std::string_view Key;
  TSettingType Type;
  // In INI form: the value a new conf.ini gets (Written), else the value an absent key reads as.
  std::string_view Default;
  bool
      Written;  // a new conf.ini gets it, in table order; every other key is read when present, never written
  bool Secret;  // --check-config shows only whether it is set; the example file leaves it empty
  std::string_view Meaning;
  std::string_view Blank;  // what --check-config shows for an empty value
  void (*Read)(TSettingReader& In, TApiSettings& Into);
  // The value in INI form (secrets in the clear: masking is the caller's).
  std::string (*Show)(const TApiSettings& From);
};

// In the order of a new conf.ini and of --check-config: by section (database, mqtt, http, admin, api, log).
const std::vector<TSettingRow>& SettingsTable();

// The rows a new conf.ini gets, with their values, in order.
std::vector<TIniEntry> NewFileEntries();

// Every row read from Ini in table order. Warnings, when given, gets the numbers that are none (TIniFile's
// misreads) followed by the rows' own notes.
TApiSettings ReadSettings(const TIniFile& Ini, std::vector<std::string>* Warnings);

}  // namespace webapi
