#include "webapi.service.app.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "mirel.log.fileLog.hpp"
#include "webapi.service.checkConfig.hpp"
#include "webapi.service.hpp"

extern char** environ;

namespace webapi {
namespace {

constexpr const char* kUnitFolder = "/etc/systemd/system";

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string unitFile(const std::string& UnitDir) {
  return (std::filesystem::path(UnitDir) / (std::string(TTorvaneRestAPISVC::kName) + ".service")).string();
}

// The same test as sd_booted(): systemd is the running init.
bool systemdRuns() {
  return std::filesystem::is_directory("/run/systemd/system");
}

// Runs systemctl with fixed arguments, without a shell. Returns its exit status, or -1 when it cannot start.
int systemctl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "systemctl";
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string systemdSteps(const std::vector<std::vector<std::string>>& steps) {
  if (!systemdRuns()) return " (systemd is not running here: nothing reloaded)";
  std::string notes;
  for (const auto& step : steps) {
    const int rc = systemctl(step);
    if (rc != 0) {
      std::string words;
      for (const auto& w : step) words += " " + w;
      notes += "\nwarning: systemctl" + words + " failed (" + std::to_string(rc) + ")";
    }
  }
  return notes;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args) {
  TCommandLine cl;
  for (const std::string& arg : Args) {
    const bool isSwitch = !arg.empty() && (arg[0] == '-' || arg[0] == '/');
    const std::string word = isSwitch ? lowered(arg.substr(1)) : std::string();
    if (word == "install")
      cl.Install = true;
    else if (word == "uninstall")
      cl.Uninstall = true;
    else if (word == "silent")
      cl.Silent = true;
    else if (word == "check-config" || (arg[0] == '-' && word == "-check-config"))
      cl.CheckConfig = true;
    else
      cl.Unknown.push_back(arg);
  }
  return cl;
}

std::string SystemdUnitText(const std::string& ExePath) {
  if (ExePath.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("the executable's path holds a line break");
  // Quoted for systemd: a path with spaces stays one word; '%' would start a specifier.
  std::string quoted = "\"";
  for (char c : ExePath) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Unit]\n"
         "Description=" +
         std::string(TTorvaneRestAPISVC::kDisplayName) +
         "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         quoted +
         "\n"
         "KillSignal=SIGTERM\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string InstallService(const std::string& UnitDir, const std::string& ExePath, bool Systemctl) {
  const std::string file = unitFile(UnitDir);
  const std::string text = SystemdUnitText(ExePath);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file + ": " + std::strerror(errno));
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  const std::string name = std::string(TTorvaneRestAPISVC::kName) + ".service";
  // Enabled, so it starts with the machine like the service it replaces.
  return "Service " + std::string(TTorvaneRestAPISVC::kName) + " installed: " + file +
         (Systemctl ? systemdSteps({{"daemon-reload"}, {"enable", name}}) : std::string());
}

std::string UninstallService(const std::string& UnitDir, bool Systemctl) {
  const std::string file = unitFile(UnitDir);
  const std::string name = std::string(TTorvaneRestAPISVC::kName) + ".service";
  if (!std::filesystem::exists(file)) throw std::runtime_error("no such service unit: " + file);
  std::string notes = Systemctl ? systemdSteps({{"disable", name}}) : std::string();
  std::error_code ec;
  if (!std::filesystem::remove(file, ec) || ec)
    throw std::runtime_error("cannot remove " + file + ": " + ec.message());
  if (Systemctl) notes += systemdSteps({{"daemon-reload"}});
  return "Service " + std::string(TTorvaneRestAPISVC::kName) + " uninstalled: " + file + notes;
}

int RunServiceApplication(int argc, char** argv) {
  const TCommandLine cl = ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!cl.Unknown.empty() || (cl.Install && cl.Uninstall) || (cl.Silent && !cl.Install && !cl.Uninstall) ||
      (cl.CheckConfig && (cl.Install || cl.Uninstall))) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "torvane-restapi")
              << " [-install | -uninstall] [-silent] | --check-config\n"
                 "Without switches the service runs in the foreground until SIGTERM or SIGINT.\n"
                 "--check-config prints the settings a start would use (secrets masked) and exits non-zero\n"
                 "when they cannot work.\n";
    return 2;
  }
  if (cl.CheckConfig) return CheckConfig(ExecutableDir(), std::cout, std::cerr);
  if (cl.Install || cl.Uninstall) {
    try {
      const std::string message =
          cl.Install ? InstallService(kUnitFolder, std::filesystem::read_symlink("/proc/self/exe"), true)
                     : UninstallService(kUnitFolder, true);
      if (!cl.Silent) std::cout << message << '\n';
      return 0;
    } catch (const std::exception& e) {
      if (!cl.Silent) std::cerr << e.what() << '\n';
      return 1;
    }
  }

  // The stop signals are taken by one thread of ours with sigtimedwait; blocked before any thread starts, so
  // every later thread inherits the mask and none is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TTorvaneRestAPISVC service;
  std::jthread signalThread([&service, &stopSignals](std::stop_token stop) {
    const timespec pause{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int sig = sigtimedwait(&stopSignals, nullptr, &pause);
      if (sig == SIGTERM || sig == SIGINT) service.Terminate();
    }
  });

  bool started = false;
  try {
    service.ServiceStart(started);
  } catch (const std::exception& e) {
    std::cerr << "Start failed: " << e.what() << '\n';
    mirel::TMirelLogFile::Finalize();
    return 1;
  }
  service.ServiceExecute();
  return 0;
}

}  // namespace webapi
