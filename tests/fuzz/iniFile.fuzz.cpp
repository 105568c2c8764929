// The INI reader on any file contents: never fails, and what it reads obeys the reading rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "webapi.iniFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const webapi::TIniFile ini = webapi::TIniFile::Parse(text);

  static const char* const kSections[] = {"database", "mqtt", "http", "api", ""};
  static const char* const kKeys[] = {"hostname", "port", "listen_port", "only_ssl", "use_ssl",
                                      "password", ""};
  for (const char* section : kSections) {
    for (const char* key : kKeys) {
      const std::string value = ini.ReadString(section, key, "\x01");
      if (value == "\x01") {
        FUZZ_CHECK(ini.ReadInteger(section, key, 77) == 77);
        continue;
      }
      // Values come back trimmed and on one line.
      FUZZ_CHECK(value.find('\n') == std::string::npos);
      if (!value.empty()) FUZZ_CHECK(value.front() != ' ' && value.back() != ' ' && value.back() != '\r');
      const std::int32_t a = ini.ReadInteger(section, key, 1);
      const std::int32_t b = ini.ReadInteger(section, key, 2);
      // A value either reads as an integer (whatever the default) or falls back to the default.
      if (a != b) FUZZ_CHECK(a == 1 && b == 2);
      FUZZ_CHECK(ini.ReadBool(section, key, false) == (ini.ReadInteger(section, key, 0) != 0));
      // The decimal form of whatever was read reads back the same.
      if (a == b) {
        const webapi::TIniFile again = webapi::TIniFile::Parse("[s]\nk=" + std::to_string(a) + "\n");
        FUZZ_CHECK(again.ReadInteger("s", "k", a == 0 ? 1 : 0) == a);
      }
    }
  }
  return 0;
}
