#pragma once
// The service's settings file, conf.ini beside the executable: created with defaults on first start.
#include <string>

#include "webapi.ds.settings.hpp"
#include "webapi.iniFile.hpp"
#include "webapi.service.paths.hpp"

namespace webapi {

class TConfManager {
 public:
  // Opens folder + "conf.ini", or creates it with every entry at its default (mode 0600). An existing file is
  // never written. Throws EIniFileException when a new file cannot be written.
  explicit TConfManager(const std::string& folder = ExecutableDir());
  // Reads the file anew. Missing sections and keys, and numbers that do not read, take the empty text, 0 or
  // false; throws EIniFileException when the file cannot be read.
  TApiSettings getSettings() const;
  const std::string& FileName() const { return iniFile; }

 private:
  std::string iniFile;  // path of conf.ini
};

}  // namespace webapi
