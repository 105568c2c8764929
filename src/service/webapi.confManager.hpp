#pragma once
// The service's settings file, conf.ini beside the executable: created with defaults on first start.
#include <string>
#include <vector>

#include "webapi.ds.settings.hpp"
#include "webapi.iniFile.hpp"
#include "webapi.service.paths.hpp"

namespace webapi {

// One line for each setting whose effect differs from what it seems to say (see TConfManager::getSettings).
std::vector<std::string> SettingsWarnings(const TApiSettings& Settings);

class TConfManager {
 public:
  // Opens folder + "conf.ini", or creates it with every entry at its default (mode 0600). An existing file is
  // never written. Throws EIniFileException when a new file cannot be written.
  explicit TConfManager(const std::string& folder = ExecutableDir());
  // Reads the file anew. Missing sections and keys, and numbers that do not read, take the empty text, 0 or
  // false; throws EIniFileException when the file cannot be read. Warnings, when given, gets one line for
  // each setting that reads other than it looks (only_ssl=yes is off, a null CORS origin lets in any
  // sandboxed page, ...).
  TApiSettings getSettings(std::vector<std::string>* Warnings = nullptr) const;
  const std::string& FileName() const { return iniFile; }

 private:
  std::string iniFile;  // path of conf.ini
};

}  // namespace webapi
