/*
 * Creates conf.ini when it is absent and reads it anew on each getSettings call, keeping only its
 * path. The warnings worked out here need the finished settings, so they follow whatever
 * ReadSettings has put in the list.
 */
#include "webapi.confManager.hpp"
#include "webapi.settingsTable.hpp"

#include <arpa/inet.h>

#include <string_view>

namespace webapi {

std::vector<std::string> SettingsWarnings(const TApiSettings& s) {
  std::vector<std::string> warnings;
  // Splits at each comma, space or tab: "a, null" gives "a", an empty piece and "null". Only a
  // whole piece matches.
  for (std::string_view origins = s.http.CorsOrigins; !origins.empty();) {
    const std::size_t end = origins.find_first_of(", \t");
    if (origins.substr(0, end) == "null") {
      warnings.push_back(
          "[http] cors_origins names null: every sandboxed page and local file may read the answers");
      break;
    }
    origins.remove_prefix(end == std::string_view::npos ? origins.size() : end + 1);
  }
  in_addr v4{};
  in6_addr v6{};
  const std::string& admin = s.Admin.Address;
  const bool loopback = (inet_pton(AF_INET, admin.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, admin.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (s.Admin.Port != 0 && !loopback)
    warnings.push_back("[admin] address " + admin +
                       " is not a loopback address: health, metrics and the API description are open to "
                       "every host that reaches it");
  if (s.Mqtt.Username.empty() && !s.Mqtt.Password.empty())
    warnings.push_back(
        "[mqtt] password is set without a username: MQTT sends no password without a user name, so the "
        "broker sees an anonymous client");
  return warnings;
}

// "/etc" and "/etc/" both give "/etc/conf.ini"; an empty folder gives the relative name.
TConfManager::TConfManager(const std::string& folder)
    : iniFile(folder.empty() || folder.back() == '/' ? folder + "conf.ini" : folder + "/conf.ini") {
  TIniFile::CreateNew(iniFile, NewFileEntries());
}

TApiSettings TConfManager::getSettings(std::vector<std::string>* Warnings) const {
  const TApiSettings s = ReadSettings(TIniFile::Load(iniFile), Warnings);
  if (Warnings != nullptr) {
    const std::vector<std::string> more = SettingsWarnings(s);
    Warnings->insert(Warnings->end(), more.begin(), more.end());
  }
  return s;
}

}  // namespace webapi
