#pragma once
// --check-config: the settings a start would use, secrets masked, and the reasons they cannot work.
#include <ostream>
#include <string>
#include <vector>

#include "webapi.ds.settings.hpp"

namespace webapi {

// Every section and key as the service reads them, in INI form. Passwords and master keys show only whether
// they are set: "********" or empty (master keys: "(unset)").
std::string DescribeSettings(const TApiSettings& Settings);

// One line per reason the settings cannot work: a port out of range (listen, admin, database, MQTT), an admin
// address that is not IPv4, TLS files that cannot be used while only_ssl is 1. Empty when they can.
std::vector<std::string> SettingsProblems(const TApiSettings& Settings);

// Reads Folder's conf.ini as a start does (creating it with the defaults when missing), prints the settings
// on Out and any problem on Err. Returns the exit code: 0 when the settings can work, 1 otherwise.
int CheckConfig(const std::string& Folder, std::ostream& Out, std::ostream& Err);

}  // namespace webapi
