#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "webapi.service.app.hpp"
#include "webapi.service.hpp"

namespace webapi {
namespace {

using webapi::test::readFile;

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

TEST(AccessLogLine, MasksBothKeysAfterTheApiPrefixOnly) {
  const struct {
    const char* path;
    const char* logged;
  } cases[] = {
      {"/api/v1/0123abc/9876def/info", "/api/v1/***/***/info"},
      {"/api/v1/0123abc/9876def", "/api/v1/***/***"},
      {"/api/v1/0123abc/9876def/", "/api/v1/***/***/"},
      {"/api/v12/u/k/summary/x", "/api/v12/***/***/summary/x"},
      {"/API/V1/u/k/info", "/API/V1/***/***/info"},  // any spelling that might be served
      {"/api/v1/onlyone", "/api/v1/***"},
      // Wherever the prefix appears, the next two non-empty segments: no form a client sends leaks a key.
      {"/api/v1//k/info", "/api/v1//***/***"},
      {"/api/v1//U/K/info", "/api/v1//***/***/info"},
      {"http://host/api/v1/U/K/info", "http://host/api/v1/***/***/info"},
      {"//api/v1/U/K", "//api/v1/***/***"},
      {"/x/api/v2//U//K/info", "/x/api/v2//***//***/info"},
      {"/api/v1/api/v1/U/K/info", "/api/v1/***/***/***/***/info"},
      {"/api/v1", "/api/v1"},
      {"/api/v1info", "/api/v1info"},
      {"/api/vx/u/k", "/api/vx/u/k"},
      {"/api/v/u/k", "/api/v/u/k"},
      {"/other/v1/u/k", "/other/v1/u/k"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskApiKeys(c.path), c.logged) << c.path;
}

TEST(AccessLogLine, EscapesWhatCouldForgeALine) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"/a\r\n[2024-01-01 00:00:00][INFO] x", "/a\\x0D\\x0A[2024-01-01 00:00:00][INFO] x"},
      {std::string("/a\0b", 4), "/a\\x00b"},
      {"\t\x1B\x7F", "\\x09\\x1B\\x7F"},
      {"/back\\x0A", "/back\\\\x0A"},                              // a literal "\x0A" stays distinguishable
      {"/nel\xC2\x85", "/nel\\xC2\\x85"},                          // U+0085 NEXT LINE
      {"/caf\xC3\xA9 \xE2\x82\xAC", "/caf\xC3\xA9 \xE2\x82\xAC"},  // ordinary UTF-8 untouched
      {"/raw\xFF\xC3", "/raw\\xFF\\xC3"},                          // not UTF-8: the file stays UTF-8
      {"/\xC0\xAF\xED\xA0\x80", "/\\xC0\\xAF\\xED\\xA0\\x80"},     // overlong '/', a surrogate
      {"/rlo\xE2\x80\xAEtxt.exe", "/rlo\\xE2\\x80\\xAEtxt.exe"},   // RIGHT-TO-LEFT OVERRIDE
      {"/iso\xE2\x81\xA6x\xD8\x9C", "/iso\\xE2\\x81\\xA6x\\xD8\\x9C"},  // isolate, ARABIC LETTER MARK
      {"/ls\xE2\x80\xA8", "/ls\\xE2\\x80\\xA8"},                        // LINE SEPARATOR
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.logged);

  THttpRequest r;
  r.RemoteIP = "10.0.0.7";
  r.Command = "GET";
  r.Document = "/api/v1/user\nkey/apikey/info\n";
  EXPECT_EQ(RequestLogLine(r), "New request from 10.0.0.7 to [GET] /api/v1/***/***/info\\x0A");
}

TEST(AccessLogLine, LongPathsAreCutAtOneKiBWithAMarker) {
  EXPECT_EQ(CutForLog("/short", 1024), "/short");
  EXPECT_EQ(CutForLog(std::string(1024, 'a'), 1024), std::string(1024, 'a'));
  EXPECT_EQ(CutForLog(std::string(5000, 'a'), 1024), std::string(1024, 'a') + "...[cut: 5000 bytes]");
  // Never inside a character: the file stays UTF-8.
  EXPECT_EQ(CutForLog("ab\xE2\x82\xAC", 3), "ab...[cut: 5 bytes]");

  THttpRequest r;
  r.RemoteIP = "127.0.0.1";
  r.Command = "GET";
  r.Document = "/api/v1/U/K/" + std::string(3000, 'x');
  const std::string line = RequestLogLine(r);
  EXPECT_EQ(line, "New request from 127.0.0.1 to [GET] /api/v1/***/***/" + std::string(1024 - 16, 'x') +
                      "...[cut: 3016 bytes]");

  // The cap is on the escaped text, and an escape is never split: line feeds take four bytes each.
  const struct {
    std::string text;
    std::size_t max;
    std::string cut;
  } escaped[] = {
      {"\\x0A\\x0A", 6, "\\x0A...[cut: 8 bytes]"},
      {"ab\\\\cd", 3, "ab...[cut: 6 bytes]"},
      {"\\u0001x", 5, "...[cut: 7 bytes]"},
      {"a\\\"b", 2, "a...[cut: 4 bytes]"},
  };
  for (const auto& c : escaped) EXPECT_EQ(CutForLog(c.text, c.max), c.cut) << c.text;
  r.Document = "/api/v1/U/K/" + std::string(3000, '\n');
  std::string feeds;
  for (int i = 0; i < (1024 - 16) / 4; ++i) feeds += "\\x0A";
  EXPECT_EQ(RequestLogLine(r),
            "New request from 127.0.0.1 to [GET] /api/v1/***/***/" + feeds + "...[cut: 12016 bytes]");
}

// Only the request lines themselves stay out of the journal; a line quoting one (an error about a path)
// goes.
TEST(AccessLogLine, RequestLinesAreToldApartFromLinesThatQuoteThem) {
  THttpRequest r;
  r.RemoteIP = "10.0.0.7";
  r.Command = "GET";
  r.Document = "/x][NOTICE] New request from";
  const std::string stamp = "[2024-03-05 08:00:05]";
  const struct {
    std::string line;
    bool request;
  } cases[] = {
      {stamp + "[NOTICE] " + RequestLogLine(r), true},
      {stamp + "[NOTICE] HTTP Endpoint will listen on port 3030", false},
      {stamp + "[INFO] " + RequestLogLine(r), false},
      {stamp + "[ERROR] Erro on request: " + RequestLogLine(r), false},
      {stamp + "[WARNING] x][NOTICE] New request from 1.2.3.4", false},
      {"New request from 10.0.0.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRequestLogLine(c.line), c.request) << c.line;
}

TEST(ErrorFile, ReplacesTheFileWithCrLfLinesNeverThroughALink) {
  const auto dir = std::filesystem::temp_directory_path() / ("webapi-err-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "error.txt";
  // A link in its place, in a folder others can write, is not followed: the file it names keeps its content.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  std::filesystem::create_symlink(victim, file);
  WriteErrorFile(file, "overwritten?");
  EXPECT_EQ(readFile(victim), "precious");
  // In a folder root alone can write, only root can have put it there (as the package does): followed.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  if (::geteuid() == 0) {
    WriteErrorFile(file, "through root's link");
    EXPECT_EQ(readFile(victim), "through root's link\r\n");
    // ... but only into a folder no one else can write: there the service user could have put a link of its
    // own in the target's place, for a root run by hand to write through.
    const auto theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    { std::ofstream(theirs / "victim") << "precious"; }
    std::filesystem::remove(file);
    std::filesystem::create_symlink(theirs / "victim", file);
    for (const bool othersMayWrite : {false, true}) {
      ASSERT_EQ(::chown(theirs.c_str(), othersMayWrite ? 0 : 65534, 0), 0);
      std::filesystem::permissions(
          theirs, othersMayWrite ? std::filesystem::perms::all : std::filesystem::perms::owner_all);
      WriteErrorFile(file, "overwritten?");
      EXPECT_EQ(readFile(theirs / "victim"), "precious") << othersMayWrite;
    }
    std::filesystem::remove(file);
  }
  std::filesystem::remove(file);
  WriteErrorFile(file, "an older, longer message\nwith two lines");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  WriteErrorFile(file, "Could not bind port 80: Permission denied");
  EXPECT_EQ(readFile(file), "Could not bind port 80: Permission denied\r\n");
  WriteErrorFile(file, "first\nsecond\r\nthird\n");
  EXPECT_EQ(readFile(file), "first\r\nsecond\r\nthird\r\n");
  std::filesystem::remove_all(dir);
}

TEST(CommandLine, SwitchesIgnoreCaseAndTakeEitherPrefix) {
  const struct {
    std::vector<std::string> args;
    bool install, uninstall, silent, checkConfig;
    std::size_t unknown;
  } cases[] = {
      {{}, false, false, false, false, 0},
      {{"-install"}, true, false, false, false, 0},
      {{"/INSTALL", "-Silent"}, true, false, true, false, 0},
      {{"-uninstall", "/silent"}, false, true, true, false, 0},
      {{"install"}, false, false, false, false, 1},  // no prefix: not a switch
      {{"--install"}, false, false, false, false, 1},
      {{"-start"}, false, false, false, false, 1},
      {{"--check-config"}, false, false, false, true, 0},
      {{"--Check-Config"}, false, false, false, true, 0},
      {{"-CHECK-CONFIG"}, false, false, false, true, 0},
      {{"/check-config"}, false, false, false, true, 0},
      {{"//check-config"}, false, false, false, false, 1},
      {{"--checkconfig"}, false, false, false, false, 1},
  };
  for (const auto& c : cases) {
    const TCommandLine cl = ParseCommandLine(c.args);
    const std::string args = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(cl.Install, c.install) << args;
    EXPECT_EQ(cl.Uninstall, c.uninstall) << args;
    EXPECT_EQ(cl.Silent, c.silent) << args;
    EXPECT_EQ(cl.CheckConfig, c.checkConfig) << args;
    EXPECT_EQ(cl.Unknown.size(), c.unknown) << args;
  }
}

TEST(SystemdUnit, RunsThisExecutableAndRestartsOnFailure) {
  const std::string unit = SystemdUnitText("/opt/torvane/torvane-restapi");
  for (const char* line :
       {"Type=notify\n", "Description=Torvane: RestAPI\n", "ExecStart=\"/opt/torvane/torvane-restapi\"\n",
        "Restart=on-failure\n", "KillSignal=SIGTERM\n", "WantedBy=multi-user.target\n",
        "Alias=torvane-restapi.service\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Spaces stay one word; quotes, backslashes and specifiers are escaped for systemd.
  EXPECT_NE(SystemdUnitText("/opt/my dir/a\"b\\c%d").find("ExecStart=\"/opt/my dir/a\\\"b\\\\c%%d\"\n"),
            std::string::npos);
  EXPECT_THROW(SystemdUnitText("/opt/x\n[Service]\nExecStartPre=/bin/evil"), std::invalid_argument);
}

TEST(CommandLine, VersionTakesEitherPrefix) {
  for (const char* arg : {"--version", "-Version", "/VERSION"}) {
    const TCommandLine cl = ParseCommandLine({arg});
    EXPECT_TRUE(cl.Version && cl.Unknown.empty()) << arg;
  }
  EXPECT_EQ(ParseCommandLine({"//version"}).Unknown.size(), 1u);
}

// What the program answers and where: asked-for usage is an answer (standard output, 0), a bad switch an
// error (standard error, 2). None of these cases starts anything.
TEST(CommandLine, HelpIsAnAnswerAndABadSwitchAnError) {
  const struct {
    std::vector<std::string> args;
    int rc;
    bool usageOnStdout;
    std::string errStart;  // for the errors: what standard error begins with
  } cases[] = {
      {{"--help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"/HELP"}, 0, true, ""},
      {{"-Help", "--version"}, 0, true, ""},  // help wins over what it would explain
      {{"--help", "--bogus"}, 2, false, "unknown argument: --bogus\nusage: "},
      {{"--hlep"}, 2, false, "unknown argument: --hlep\nusage: "},
      {{"-install", "-uninstall"}, 2, false, "usage: "},
      {{"--version", "-silent"}, 2, false, "usage: "},
  };
  const std::string usage = "usage: torvane-restapi [-install | -uninstall] [-silent] | --check-config";
  // The folder its files are kept in, which a call through a link in /usr/sbin does not show.
  const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
  for (const auto& c : cases) {
    std::vector<std::string> words = {"torvane-restapi"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
    const int rc = RunServiceApplication(static_cast<int>(words.size()), argv.data());
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    const std::string args = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(rc, c.rc) << args;
    const std::string& usageText = c.usageOnStdout ? out.str() : err.str();
    EXPECT_EQ(c.usageOnStdout ? err.str() : out.str(), "") << args;
    EXPECT_EQ(usageText.rfind(c.errStart, 0), 0u) << args << "\n" << usageText;
    EXPECT_NE(usageText.find(usage), std::string::npos) << args << "\n" << usageText;
    EXPECT_NE(usageText.find("beside the executable, in " + dir + "\n"), std::string::npos) << usageText;
  }
}

TEST(SystemdUnit, ThePackagedUnitIsTheTemplateFilledIn) {
  // The package's unit is made by CMake from the template the executable embeds; both must agree.
  TUnitOptions packaged;
  packaged.User = "torvane";
  packaged.ReadWritePaths = "/var/log/torvane-restapi";
  packaged.Documentation = "man:torvane-restapi(8) file:/usr/share/doc/torvane-restapi/";
  EXPECT_EQ(readFile(std::filesystem::path(WEBAPI_BINARY_DIR) / "packaging/TorvaneRestAPISVC.service"),
            SystemdUnitText("/usr/lib/torvane-restapi/torvane-restapi", packaged));
}

TEST(SystemdUnit, AccountAndCapabilitiesFollowTheOptions) {
  TUnitOptions low;
  low.BindBelow1024 = true;
  low.TimeoutStopSec = 630;
  TUnitOptions asTorvane;
  asTorvane.User = "torvane";
  const struct {
    TUnitOptions options;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {{},
       {"\nCapabilityBoundingSet=\nAmbientCapabilities=\nPrivateUsers=yes\n", "ReadWritePaths=\"/opt/t\"\n",
        "TimeoutStopSec=120\n", "ProtectSystem=strict\n", "NoNewPrivileges=yes\n", "UMask=0027\n",
        "TasksMax=512\n"},
       {"User=", "CAP_NET_BIND_SERVICE", "@", "Documentation="}},
      {low,
       {"\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n",
        "TimeoutStopSec=630\n"},
       {"PrivateUsers", "User="}},
      {asTorvane, {"\nUser=torvane\n"}, {"Group="}},
  };
  for (const auto& c : cases) {
    std::string unit = SystemdUnitText("/opt/t/torvane-restapi", c.options);
    for (const auto& line : c.has) EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
    // Placeholders are all filled ('@' otherwise only starts the system-call group names).
    const std::string noGroups =
        std::regex_replace(unit, std::regex("@system-service|@privileged|@resources"), "");
    for (const auto& text : c.hasNot)
      EXPECT_EQ(noGroups.find(text), std::string::npos) << text << "\n" << unit;
  }
}

// A folder of root's own under /tmp (sticky, so safe above it) with an executable; root only.
class InstallFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root-owned folders can be installed from";
    char templ[] = "/tmp/webapi-install-XXXXXX";
    Dir = mkdtemp(templ);
    std::filesystem::permissions(Dir, std::filesystem::perms(0755));
    Exe = Dir / "torvane-restapi";
    std::ofstream(Exe) << "#!/bin/sh\n";
    std::filesystem::permissions(Exe, std::filesystem::perms(0755));
    UnitDir = Dir / "units";
    std::filesystem::create_directory(UnitDir);
  }
  void TearDown() override {
    std::error_code ec;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }
  std::filesystem::path Dir, Exe, UnitDir;
};

TEST_F(InstallFolder, InstallWritesAndUninstallRemovesTheUnit) {
  const auto file = UnitDir / "TorvaneRestAPISVC.service";
  EXPECT_NE(InstallService(UnitDir, Exe, false).find(file.string()), std::string::npos);
  const std::string unit = readFile(file);
  EXPECT_NE(unit.find("ExecStart=\"" + Exe.string() + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
  // Like a first start, it leaves the default conf.ini, whose port 3030 needs no capability.
  EXPECT_TRUE(std::filesystem::exists(Dir / "conf.ini"));
  EXPECT_NE(unit.find("CapabilityBoundingSet=\n"), std::string::npos);
  EXPECT_NE(UninstallService(UnitDir, false).find("uninstalled"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THROW(UninstallService(UnitDir, false), std::runtime_error);
  EXPECT_THROW(InstallService(UnitDir / "missing", Exe, false), std::runtime_error);
}

TEST_F(InstallFolder, ALowPortGetsTheBindCapabilityAndALongDrainALongerStop) {
  std::ofstream(Dir / "conf.ini") << "[http]\nlisten_port=443\ndrain_seconds=600\n";
  InstallService(UnitDir, Exe, false);
  const std::string unit = readFile(UnitDir / "TorvaneRestAPISVC.service");
  EXPECT_NE(unit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("TimeoutStopSec=630\n"), std::string::npos) << unit;
}

TEST_F(InstallFolder, TheServiceAccountGetsConfAndLogsButNothingALinkInLogPointsTo) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
  std::filesystem::create_directory(Dir / "log");
  std::ofstream(Dir / "log/access_01012026.txt") << "a line from a run as root\r\n";
  std::ofstream(Dir / "target") << "root's own\n";
  std::filesystem::create_symlink(Dir / "target", Dir / "log/planted");
  InstallService(UnitDir, Exe, false, "nobody");
  EXPECT_NE(readFile(UnitDir / "TorvaneRestAPISVC.service").find("\nUser=nobody\n"), std::string::npos);
  const auto owner = [](const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + octal(st.st_mode & 07777);
  };
  const std::string account = std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid);
  // The settings stay root's: the service reads them through its group and cannot rewrite them.
  EXPECT_EQ(owner(Dir / "conf.ini"), "0:" + std::to_string(nobody->pw_gid) + " 0640");
  EXPECT_EQ(owner(Dir / "log"), account + " 0750");
  EXPECT_EQ(owner(Dir / "log/access_01012026.txt"), account + " 0640");
  EXPECT_EQ(owner(Dir / "target"), "0:0 0644");
  EXPECT_EQ(owner(Dir), "0:0 0755");  // the folder stays root's

  // A second name for a file elsewhere is not handed over either: the install stops and says why.
  std::filesystem::create_hard_link(Dir / "target", Dir / "log/second-name");
  try {
    InstallService(UnitDir, Exe, false, "nobody");
    ADD_FAILURE() << "a second name in log/ was handed over";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("log/second-name"), std::string::npos) << e.what();
  }
  EXPECT_EQ(owner(Dir / "target"), "0:0 0644");

  // Settings behind a link, as the package keeps them: refused with the way that works, nothing written.
  std::filesystem::remove(UnitDir / "TorvaneRestAPISVC.service");
  std::filesystem::rename(Dir / "conf.ini", Dir / "target.ini");
  std::filesystem::create_symlink(Dir / "target.ini", Dir / "conf.ini");
  try {
    InstallService(UnitDir, Exe, false, "nobody");
    ADD_FAILURE() << "installed with conf.ini a link";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is a link, as in the Debian package"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(UnitDir / "TorvaneRestAPISVC.service"));
  EXPECT_EQ(owner(Dir / "target.ini"), "0:" + std::to_string(nobody->pw_gid) + " 0640");
}

TEST_F(InstallFolder, RefusesWhatAnyoneButRootCouldChange) {
  const struct {
    const char* what;
    mode_t folderMode, exeMode;
    uid_t exeOwner;
    gid_t folderGroup;
    bool refused;
  } cases[] = {
      {"root's alone", 0755, 0755, 0, 0, false},
      {"group root may write", 0775, 0755, 0, 0, false},
      {"folder writable by others", 0757, 0755, 0, 0, true},
      {"folder writable by all, sticky", 01777, 0755, 0, 0, true},
      {"folder writable by another group", 0775, 0755, 0, 65534, true},
      {"executable writable by others", 0755, 0757, 0, 0, true},
      {"executable owned by another user", 0755, 0755, 65534, 0, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(Dir.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chown(Dir.c_str(), 0, c.folderGroup), 0);
    ASSERT_EQ(::chmod(Exe.c_str(), c.exeMode), 0);
    ASSERT_EQ(::chown(Exe.c_str(), c.exeOwner, 0), 0);
    std::filesystem::remove(UnitDir / "TorvaneRestAPISVC.service");
    std::string error;
    try {
      InstallService(UnitDir, Exe, false);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(!error.empty(), c.refused) << c.what << ": " << error;
    // A refusal writes no unit at all.
    EXPECT_EQ(std::filesystem::exists(UnitDir / "TorvaneRestAPISVC.service"), !c.refused) << c.what;
    if (c.refused) {
      EXPECT_NE(error.find("refusing to install"), std::string::npos) << error;
    }
  }
}

TEST(LogEcho, OnlyANonTerminalStandardErrorUnderSystemdGetsTheLines) {
  const struct {
    bool terminal;
    const char* invocation;
    const char* journal;
    TLogEcho expected;
  } cases[] = {
      {false, nullptr, nullptr, TLogEcho::None},  // a shell or a test harness
      {true, "abc", "8:9", TLogEcho::None},       // systemd-run --pty: the terminal shows it already
      {false, "abc", "8:9", TLogEcho::Journal},   // the journal is our standard error
      {false, "abc", "8:10", TLogEcho::None},     // inherited; our standard error goes elsewhere
      {false, "abc", nullptr, TLogEcho::Plain},   // StandardError=file:...
      {false, nullptr, "8:9", TLogEcho::Journal}, {false, "", "", TLogEcho::None},
      {false, "abc", "8:9x", TLogEcho::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogEchoFor(c.terminal, c.invocation, c.journal, 8, 9), c.expected)
        << c.terminal << " " << (c.invocation ? c.invocation : "-") << " " << (c.journal ? c.journal : "-");
}

}  // namespace
}  // namespace webapi
