#include "webapi.service.app.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "mirel.log.fileLog.hpp"
#include "webapi.confManager.hpp"
#include "webapi.service.checkConfig.hpp"
#include "webapi.service.hpp"
#include "webapi.service.paths.hpp"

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

// With mustWork, a failed step throws (the unit file is then written but not enabled); otherwise it is noted.
std::string systemdSteps(const std::vector<std::vector<std::string>>& steps, bool mustWork) {
  if (!systemdRuns()) return " (systemd is not running here: nothing reloaded)";
  std::string notes;
  for (const auto& step : steps) {
    const int rc = systemctl(step);
    if (rc != 0) {
      std::string words;
      for (const auto& w : step) words += " " + w;
      const std::string failed = "systemctl" + words + " failed (" + std::to_string(rc) + ")";
      if (mustWork) throw std::runtime_error(failed);
      notes += "\nwarning: " + failed;
    }
  }
  return notes;
}

// Quoted for systemd: a path with spaces stays one word; '%' would start a specifier.
std::string systemdQuoted(const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a path for the unit holds a line break");
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Replaces the template's placeholder; an empty value takes the placeholder's line with it.
void fill(std::string& text, std::string_view placeholder, const std::string& value) {
  const std::size_t at = text.find(placeholder);
  if (at == std::string::npos) throw std::logic_error("the unit template lacks " + std::string(placeholder));
  const bool wholeLine = value.empty() && at + placeholder.size() < text.size() &&
                         text[at + placeholder.size()] == '\n' && (at == 0 || text[at - 1] == '\n');
  text.replace(at, placeholder.size() + (wholeLine ? 1 : 0), value);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The service account reads its settings through its group and writes its logs; the folder itself and the
// settings stay root's, so a compromised service cannot change what it runs with.
void handOver(const std::filesystem::path& folder, const passwd& user) {
  namespace fs = std::filesystem;
  // By descriptor, never following a link: log/ may already be the account's, and a link or a second name
  // planted there must not hand over what it points to.
  const auto own = [gid = user.pw_gid, name = std::string(user.pw_name)](const fs::path& path, uid_t uid,
                                                                         mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    std::string why = fd < 0 ? std::strerror(errno) : std::string();
    struct stat st {};
    if (why.empty() && ::fstat(fd, &st) != 0) why = std::strerror(errno);
    if (why.empty() && !S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1))
      why = "not a folder or a file with a single name";
    if (why.empty() && (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0)) why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!why.empty()) throw std::runtime_error("cannot hand " + path.string() + " to " + name + ": " + why);
  };
  own(folder / "conf.ini", 0, 0640);
  fs::create_directories(folder / "log");
  own(folder / "log", user.pw_uid, 0750);
  // Files a run as root left behind, which the service could no longer append to.
  for (const auto& entry : fs::directory_iterator(folder / "log"))
    if (entry.symlink_status().type() == fs::file_type::regular) own(entry.path(), user.pw_uid, 0640);
  if (fs::symlink_status(folder / "error.txt").type() == fs::file_type::regular)
    own(folder / "error.txt", user.pw_uid, 0640);
}

std::string usageText(const std::string& program) {
  std::string text =
      "usage: " + program +
      " [-install | -uninstall] [-silent] | --check-config | --version | --help\n"
      "Without switches the service runs in the foreground until SIGTERM or SIGINT; SIGHUP reloads\n"
      "the TLS certificate and key and reopens the log files.\n"
      "-install writes and enables the systemd unit " +
      std::string(TTorvaneRestAPISVC::kName) +
      " for this executable,\n"
      "-uninstall disables and removes it; -silent leaves out their result message.\n"
      "--check-config prints the settings a start would use (secrets masked) and exits non-zero\n"
      "when they cannot work.\n"
      "--version prints the version; --help (-h) prints this text.\n";
  // Called through a link, the files are still found beside the real executable: say where that is.
  try {
    text += "conf.ini, log/ and error.txt are kept beside the executable, in " + ExecutableDir() + "\n";
  } catch (const std::exception&) {
    // No /proc: the usage goes without the folder.
  }
  return text;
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
    else if (word == "version" || (arg[0] == '-' && word == "-version"))
      cl.Version = true;
    else if (word == "help" || word == "h" || (arg[0] == '-' && word == "-help"))
      cl.Help = true;
    else
      cl.Unknown.push_back(arg);
  }
  return cl;
}

std::string SystemdUnitText(const std::string& ExePath, const TUnitOptions& Options) {
  std::string text(SystemdUnitTemplate());
  fill(text, "@EXEC_START@", systemdQuoted(ExePath));
  fill(text, "@USER@", Options.User.empty() ? std::string() : "User=" + Options.User);
  fill(text, "@TIMEOUT_STOP_SEC@", std::to_string(Options.TimeoutStopSec));
  fill(text, "@DOCUMENTATION@",
       Options.Documentation.empty() ? std::string() : "Documentation=" + Options.Documentation);
  fill(text, "@READ_WRITE_PATHS@",
       systemdQuoted(Options.ReadWritePaths.empty() ? std::filesystem::path(ExePath).parent_path().string()
                                                    : Options.ReadWritePaths));
  // Private users keep even a root-run unit from holding real capabilities, but a low port needs the one.
  fill(text, "@CAPABILITIES@",
       Options.BindBelow1024
           ? "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE"
           : "CapabilityBoundingSet=\nAmbientCapabilities=\nPrivateUsers=yes");
  return text;
}

void CheckInstallable(const std::string& ExePath) {
  std::filesystem::path path = std::filesystem::path(ExePath).lexically_normal();
  if (!path.is_absolute())
    throw std::runtime_error("refusing to install: " + ExePath + " is not an absolute path");
  for (int depth = 0;; ++depth) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      throw std::runtime_error("refusing to install: cannot check " + path.string() + ": " +
                               std::strerror(errno));
    const bool othersWrite = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    // Above the executable's folder, a sticky folder (/tmp) is safe: only an entry's owner, root as checked
    // one step down, may rename or remove it.
    const bool stickySafe = depth >= 2 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (st.st_uid != 0 || (othersWrite && !stickySafe))
      throw std::runtime_error("refusing to install: " + path.string() +
                               " can be changed by someone other than root (owner uid " +
                               std::to_string(st.st_uid) + ", mode " + octal(st.st_mode) +
                               "); the unit would run whatever they put there. Make the executable and every "
                               "folder above it root's and writable by root alone");
    if (path == path.root_path()) return;
    path = path.parent_path();
  }
}

TLogEcho LogEchoFor(bool StderrIsTerminal, const char* InvocationId, const char* JournalStream,
                    dev_t StderrDev, ino_t StderrIno) {
  if (StderrIsTerminal) return TLogEcho::None;
  if (JournalStream != nullptr && *JournalStream != '\0') {
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(JournalStream, "%llu:%llu%c", &dev, &ino, &tail) == 2 && dev == StderrDev &&
        ino == StderrIno)
      return TLogEcho::Journal;
    // Inherited from a service further up: our standard error goes somewhere else.
    return TLogEcho::None;
  }
  return InvocationId != nullptr && *InvocationId != '\0' ? TLogEcho::Plain : TLogEcho::None;
}

std::string InstallService(const std::string& UnitDir, const std::string& ExePath, bool Systemctl,
                           const std::string& ServiceUser) {
  CheckInstallable(ExePath);
  const std::filesystem::path folder = std::filesystem::path(ExePath).parent_path();
  // Written with the defaults when missing, as a first start would; its ports decide the capability.
  const TApiSettings settings = TConfManager(folder.string()).getSettings();
  TUnitOptions options;
  const auto low = [](std::int64_t port) { return port > 0 && port < 1024; };
  options.BindBelow1024 = low(static_cast<std::uint16_t>(settings.http.port)) || low(settings.Admin.Port);
  options.TimeoutStopSec =
      static_cast<int>(std::max<std::int64_t>(120, std::int64_t{settings.http.DrainSeconds} + 30));
  const std::string name = std::string(TTorvaneRestAPISVC::kName) + ".service";
  if (const passwd* pw = ::getpwnam(ServiceUser.c_str())) {
    // The package's executable (on PATH as torvane-restapi) keeps its settings behind a link and has its
    // unit.
    if (std::filesystem::is_symlink(folder / "conf.ini"))
      throw std::runtime_error(
          "refusing to install: " + (folder / "conf.ini").string() +
          " is a link, as in the Debian package, whose unit is installed already (systemctl "
          "enable " +
          name + "); -install is for a copied executable with its own conf.ini");
    options.User = ServiceUser;
    handOver(folder, *pw);
  }
  const std::string file = unitFile(UnitDir);
  const std::string text = SystemdUnitText(ExePath, options);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file + ": " + std::strerror(errno));
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  // Enabled, so it starts with the machine like the service it replaces.
  return "Service " + std::string(TTorvaneRestAPISVC::kName) + " installed: " + file +
         (options.User.empty() ? " (runs as root: there is no user " + ServiceUser + ")"
                               : " (runs as " + options.User + ")") +
         (Systemctl ? systemdSteps({{"daemon-reload"}, {"enable", name}}, true) : std::string());
}

std::string UninstallService(const std::string& UnitDir, bool Systemctl) {
  const std::string file = unitFile(UnitDir);
  const std::string name = std::string(TTorvaneRestAPISVC::kName) + ".service";
  if (!std::filesystem::exists(file)) throw std::runtime_error("no such service unit: " + file);
  std::string notes = Systemctl ? systemdSteps({{"disable", name}}, false) : std::string();
  std::error_code ec;
  if (!std::filesystem::remove(file, ec) || ec)
    throw std::runtime_error("cannot remove " + file + ": " + ec.message());
  if (Systemctl) notes += systemdSteps({{"daemon-reload"}}, false);
  return "Service " + std::string(TTorvaneRestAPISVC::kName) + " uninstalled: " + file + notes;
}

int RunServiceApplication(int argc, char** argv) {
  const TCommandLine cl = ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const std::string program = argc > 0 ? argv[0] : "torvane-restapi";
  // Asked for, the usage is the answer; given because of a bad switch, it is the error.
  if (cl.Help && cl.Unknown.empty()) {
    std::cout << usageText(program);
    return 0;
  }
  if (!cl.Unknown.empty() || (cl.Install && cl.Uninstall) || (cl.Silent && !cl.Install && !cl.Uninstall) ||
      (cl.CheckConfig && (cl.Install || cl.Uninstall)) ||
      (cl.Version && (cl.Install || cl.Uninstall || cl.Silent || cl.CheckConfig))) {
    for (const std::string& arg : cl.Unknown) std::cerr << "unknown argument: " << arg << '\n';
    std::cerr << usageText(program);
    return 2;
  }
  if (cl.Version) {
    std::cout << "torvane-restapi " << kServiceVersion << '\n';
    return 0;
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

  // Under systemd the journal gets the log's lines too; the files stay as they are.
  struct stat err {};
  const bool haveErr = ::fstat(STDERR_FILENO, &err) == 0;
  const TLogEcho echo = haveErr ? LogEchoFor(::isatty(STDERR_FILENO) == 1, std::getenv("INVOCATION_ID"),
                                             std::getenv("JOURNAL_STREAM"), err.st_dev, err.st_ino)
                                : TLogEcho::None;
  mirel::TMirelLogFile::SetStderrEcho(echo != TLogEcho::None, echo == TLogEcho::Journal);

  // The stop and reload signals are taken by one thread of ours with sigtimedwait; blocked before any thread
  // starts, so every later thread inherits the mask and none is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TTorvaneRestAPISVC service;
  std::jthread signalThread([&service, &signals](std::stop_token stop) {
    const timespec pause{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int sig = sigtimedwait(&signals, nullptr, &pause);
      if (sig == SIGTERM || sig == SIGINT) service.Terminate();
      // Run on the service's main thread, which also starts and stops the endpoint.
      if (sig == SIGHUP) mirel::TMainThreadQueue::Instance().Post([&service] { service.Reload(); });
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
