#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "webapi.service.app.hpp"
#include "webapi.service.hpp"

namespace webapi {
namespace {

using webapi::test::readFile;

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
}

TEST(ErrorFile, ReplacesTheFileWithCrLfLinesNeverThroughALink) {
  const auto dir = std::filesystem::temp_directory_path() / ("webapi-err-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "error.txt";
  // A link in its place is not followed: the file it names keeps its content.
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  std::filesystem::create_symlink(victim, file);
  WriteErrorFile(file, "overwritten?");
  EXPECT_EQ(readFile(victim), "precious");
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
        "Restart=on-failure\n", "KillSignal=SIGTERM\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Spaces stay one word; quotes, backslashes and specifiers are escaped for systemd.
  EXPECT_NE(SystemdUnitText("/opt/my dir/a\"b\\c%d").find("ExecStart=\"/opt/my dir/a\\\"b\\\\c%%d\"\n"),
            std::string::npos);
  EXPECT_THROW(SystemdUnitText("/opt/x\n[Service]\nExecStartPre=/bin/evil"), std::invalid_argument);
}

TEST(SystemdUnit, InstallWritesAndUninstallRemovesTheUnit) {
  const auto dir = std::filesystem::temp_directory_path() / ("webapi-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "TorvaneRestAPISVC.service";
  EXPECT_NE(InstallService(dir, "/opt/t/torvane-restapi", false).find(file.string()), std::string::npos);
  EXPECT_EQ(readFile(file), SystemdUnitText("/opt/t/torvane-restapi"));
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
  EXPECT_NE(UninstallService(dir, false).find("uninstalled"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THROW(UninstallService(dir, false), std::runtime_error);
  EXPECT_THROW(InstallService(dir / "missing", "/opt/t/x", false), std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webapi
