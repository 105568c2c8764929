#pragma once
// The program around the service: command-line switches, installing it as a systemd unit, and running it in
// the foreground with SIGTERM/SIGINT as the stop request.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace webapi {

struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool CheckConfig = false;          // print the settings a start would use and whether they can work
  bool Version = false;              // print the version
  bool Help = false;                 // print the usage
  std::vector<std::string> Unknown;  // switches we do not know
};

// "-install" or "/install", "-uninstall", "-silent", "--check-config", "--version", "--help" (also "-" or
// "/"), "-h", letter case ignored.
TCommandLine ParseCommandLine(const std::vector<std::string>& Args);

// What differs between the units of a packaged install and of a copied executable.
struct TUnitOptions {
  std::string User;            // the account it runs as, in its own primary group; empty: root
  std::string ReadWritePaths;  // the one folder it may write; empty: the executable's folder
  bool BindBelow1024 = false;  // a port below 1024: CAP_NET_BIND_SERVICE, and only that
  int TimeoutStopSec = 120;    // above any drain_seconds
  std::string Documentation;   // systemd's Documentation= (the package's manual page); empty: none
};

// The hardened unit's template (packaging/TorvaneRestAPISVC.service.in, embedded at build time); the package
// ships the same template filled in.
std::string_view SystemdUnitTemplate();

// The unit file that runs ExePath as the service. Throws std::invalid_argument for a path systemd cannot
// take (a line break in it).
std::string SystemdUnitText(const std::string& ExePath, const TUnitOptions& Options = {});

// Throws std::runtime_error when anyone but root could change ExePath or a folder above it (a sticky folder
// such as /tmp counts as safe): the unit would run what they put there.
void CheckInstallable(const std::string& ExePath);

// The stream systemd tells a service to log to, and how log lines are copied to standard error: not at all
// (a terminal, or not under systemd), plain lines, or lines with the journal's priority prefix.
enum class TLogEcho { None, Plain, Journal };
// JournalStream is $JOURNAL_STREAM ("device:inode"); StderrDev and StderrIno describe standard error.
TLogEcho LogEchoFor(bool StderrIsTerminal, const char* InvocationId, const char* JournalStream,
                    dev_t StderrDev, ino_t StderrIno);

// Writes or removes UnitDir/TorvaneRestAPISVC.service; with Systemctl, and when systemd runs, then has it
// reload and enable or disable the unit. Installing first refuses an executable others could change; when the
// user ServiceUser exists the unit runs as it, and conf.ini and log/ beside the executable become its own.
// Returns the result message; throws std::runtime_error on failure (a failed enable included).
std::string InstallService(const std::string& UnitDir, const std::string& ExePath, bool Systemctl,
                           const std::string& ServiceUser = "torvane");
std::string UninstallService(const std::string& UnitDir, bool Systemctl);

// The whole program: switches, or the service in the foreground. Returns the process's exit code.
int RunServiceApplication(int argc, char** argv);

}  // namespace webapi
