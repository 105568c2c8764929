#pragma once
// The program around the service: command-line switches, installing it as a systemd unit, and running it in
// the foreground with SIGTERM/SIGINT as the stop request.
#include <string>
#include <vector>

namespace webapi {

struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool CheckConfig = false;          // print the settings a start would use and whether they can work
  std::vector<std::string> Unknown;  // switches we do not know
};

// "-install" or "/install", "-uninstall", "-silent", "--check-config" (also "-" or "/"), letter case ignored.
TCommandLine ParseCommandLine(const std::vector<std::string>& Args);

// The unit file that runs ExePath as the service. Throws std::invalid_argument for a path systemd cannot
// take (a line break in it).
std::string SystemdUnitText(const std::string& ExePath);

// Writes or removes UnitDir/TorvaneRestAPISVC.service; with Systemctl, and when systemd runs, then has it
// reload and enable or disable the unit. Returns the result message; throws std::runtime_error on failure.
std::string InstallService(const std::string& UnitDir, const std::string& ExePath, bool Systemctl);
std::string UninstallService(const std::string& UnitDir, bool Systemctl);

// The whole program: switches, or the service in the foreground. Returns the process's exit code.
int RunServiceApplication(int argc, char** argv);

}  // namespace webapi
