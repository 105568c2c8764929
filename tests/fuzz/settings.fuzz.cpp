// The settings table's readers on any conf.ini: never fail, and each key's value in INI form (what
// --check-config prints, before it masks secrets and names empty values), written back as a conf.ini, reads
// as the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "webapi.settingsTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  const webapi::TApiSettings first = webapi::ReadSettings(webapi::TIniFile::Parse(text), &warnings);

  std::string shown;
  for (const webapi::TSettingRow& row : webapi::SettingsTable()) {
    const std::string value = row.Show(first);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    shown.append("[")
        .append(row.Section)
        .append("]\n")
        .append(row.Key)
        .append("=")
        .append(value)
        .append("\n");
  }
  const webapi::TApiSettings again = webapi::ReadSettings(webapi::TIniFile::Parse(shown), nullptr);
  for (const webapi::TSettingRow& row : webapi::SettingsTable())
    FUZZ_CHECK(row.Show(again) == row.Show(first));
  return 0;
}
