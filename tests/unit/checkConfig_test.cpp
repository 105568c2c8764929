/*
 * Checks what the settings check prints, refuses and warns of. One group of tests builds
 * TApiSettings in memory and hands it to DescribeSettings for the printed form and to
 * SettingsProblems for the reasons a start would fail. The other group writes a conf.ini into a
 * temporary folder and reads it through CheckConfig or TConfManager::getSettings, where text that
 * misreads becomes a warning and a value that cannot work becomes an error. Errors turn the exit
 * code to 1; warnings leave it at 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "webapi.confManager.hpp"
#include "webapi.service.checkConfig.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;

// SettingsProblems refuses port 0 for each of these three, so they must be set before a case adds
// its own change. The admin port stays at its default of 0, which is accepted.
TApiSettings workingSettings() {
  TApiSettings s;
  s.http.port = 3030;
  s.Database.Port = 5432;
  s.Mqtt.Port = 1883;
  return s;
}

// Secrets must not reach the printed text even in part, yet a reader must still be able to tell a
// set secret from an unset one.
TEST(CheckConfig, EverySecretIsMaskedAndEveryKeyShown) {
  TApiSettings s = workingSettings();
  s.Database.Password = "dbSecret-1";
  s.Mqtt.Password = "mqSecret-2";
  // 19 and 21 hex digits, the lengths that reading conf.ini demands of the user key and the API
  // key.
  s.Master = {"0123456789abcdef012", "fedcba9876543210fedcb"};
  const std::string text = DescribeSettings(s);
  // The start and the end of each secret are searched for separately, so a mask that leaves the
  // first or last eight to ten characters readable fails as well.
  for (const std::string secret :
       {"dbSecret", "Secret-1", "mqSecret", "Secret-2", "0123456789", "fedcba98", "abcdef012", "3210fedcb"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  for (const char* line : {"[database]\n",
                           "password=********\n",
                           "[mqtt]\n",
                           "[http]\n",
                           "listen_port=3030\n",
                           "gzip_min_bytes=16384\n",
                           "drain_seconds=0\n",
                           "max_connections=0\n",
                           "first_byte_seconds=5\n",
                           "max_queued_requests=256\n",
                           "[admin]\n",
                           "port=0\n",
                           "address=127.0.0.1\n",
                           "[api]\n",
                           "master_user_key=********\n",
                           "master_api_key=********\n",
                           "pool_size=0\n",
                           "client_id=\n",
                           "target_session_attrs=(libpq default)\n",
                           "sslmode=(libpq default)\n",
                           "connect_timeout=5\n",
                           "shared_session=0\n",
                           "max_answer_bytes=1048576\n",
                           "push_interval_ms=1000\nsilent_after_ms=5000\n",
                           "event_streams=0\n",
                           "max_sessions=32\n",
                           "statement_timeout_ms=30000\n",
                           "refused_burst=30\n",
                           "pool_min=0\n",
                           "problem_details=0\n",
                           "cors_origins=\naddress=(every address)\n",
                           "timestamp_offset=0\n",
                           "max_replay_lag_seconds=0\n",
                           "address=127.0.0.1\nready_checks=database\n",
                           "[log]\naccess_format=text\nkeep_days=0\njournal=\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  // Unset secrets say so, and nothing more.
  const std::string unset = DescribeSettings(workingSettings());
  // An unset password leaves the value empty, where a set one shows eight asterisks whatever its
  // length.
  EXPECT_NE(unset.find("[database]\nhostname=\nport=5432\ndatabase=\nusername=\npassword=\n"),
            std::string::npos)
      << unset;
  // The master keys say (unset) in words instead of leaving the value empty.
  EXPECT_NE(unset.find("master_user_key=(unset)\nmaster_api_key=(unset)\n"), std::string::npos) << unset;

  // Several servers: the port list as libpq gets it, the session kind and TLS mode as written.
  TApiSettings servers = workingSettings();
  servers.Database.Hostname = "10.0.0.5,10.0.0.6";
  // Port still holds 5432 from workingSettings; a filled Ports list takes its place in the printed
  // port= line.
  servers.Database.Ports = "5432,5433";
  servers.Database.TargetSessionAttrs = "prefer-standby";
  servers.Database.SslMode = "require";
  const std::string listed = DescribeSettings(servers);
  for (const char* line : {"hostname=10.0.0.5,10.0.0.6\nport=5432,5433\n",
                           "target_session_attrs=prefer-standby\n", "sslmode=require\n"})
    EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
}

// Each case makes one change to settings that work, so a reported problem can come from that
// change alone. Cases without a problem mark the limits: 65535 is still a port, an admin port of 0
// is allowed, and one port may serve two hosts.
TEST(CheckConfig, PortsAddressAndTlsFilesThatCannotWork) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a lambda with a
    // capture would not convert to it.
    void (*change)(TApiSettings&);
    const char* problem;  // nullptr: none
  } cases[] = {
      {"defaults", [](TApiSettings&) {}, nullptr},
      {"listen 65535", [](TApiSettings& s) { s.http.port = 65535; }, nullptr},
      {"listen 0", [](TApiSettings& s) { s.http.port = 0; }, "[http] listen_port 0 is out of range"},
      {"listen 70000", [](TApiSettings& s) { s.http.port = 70000; },
       "[http] listen_port 70000 is out of range"},
      {"listen -1", [](TApiSettings& s) { s.http.port = -1; }, "[http] listen_port -1"},
      {"admin on", [](TApiSettings& s) { s.Admin.Port = 9090; }, nullptr},
      {"admin 65536", [](TApiSettings& s) { s.Admin.Port = 65536; }, "[admin] port 65536 is out of range"},
      {"database 0", [](TApiSettings& s) { s.Database.Port = 0; }, "[database] port 0"},
      {"mqtt 99999", [](TApiSettings& s) { s.Mqtt.Port = 99999; }, "[mqtt] port 99999"},
      {"admin any", [](TApiSettings& s) { s.Admin.Address = "0.0.0.0"; }, nullptr},
      {"admin name", [](TApiSettings& s) { s.Admin.Address = "localhost"; }, "[admin] address 'localhost'"},
      {"admin ipv6", [](TApiSettings& s) { s.Admin.Address = "::1"; }, nullptr},
      {"admin bad ipv6", [](TApiSettings& s) { s.Admin.Address = "::1::2"; }, "is not an IP address"},
      {"admin empty", [](TApiSettings& s) { s.Admin.Address = ""; }, "[admin] address ''"},
      {"listen loopback", [](TApiSettings& s) { s.http.Address = "127.0.0.1"; }, nullptr},
      {"listen ipv6", [](TApiSettings& s) { s.http.Address = "::"; }, nullptr},
      {"listen name", [](TApiSettings& s) { s.http.Address = "localhost"; }, "[http] address 'localhost'"},
      {"database hosts and ports paired",
       [](TApiSettings& s) {
         // Two hosts and two ports pair up one to one, the first port with the first host.
         s.Database.Hostname = "10.0.0.5,10.0.0.6";
         s.Database.Ports = "5432,6432";
       },
       nullptr},
      {"database one port for two hosts", [](TApiSettings& s) { s.Database.Hostname = "a,b"; }, nullptr},
      {"database ports unpaired",
       [](TApiSettings& s) {
         // Three hosts against two ports leave c without one. A single port would be accepted,
         // since it then holds for each host.
         s.Database.Hostname = "a,b,c";
         s.Database.Ports = "5432,5433";
       },
       "[database] port lists 2 ports for 3 hosts"},
      {"database port list entry",
       [](TApiSettings& s) {
         // The counts agree here, so the one complaint left is the range of the second entry,
         // 70000 being above 65535. The message quotes both the entry and the whole list.
         s.Database.Hostname = "a,b";
         s.Database.Ports = "5432,70000";
       },
       "[database] port '70000' in the list '5432,70000'"},
      {"session kind", [](TApiSettings& s) { s.Database.TargetSessionAttrs = "prefer-standby"; }, nullptr},
      {"session kind unknown", [](TApiSettings& s) { s.Database.TargetSessionAttrs = "Standby"; },
       "[database] target_session_attrs 'Standby' is none of"},
      {"sslmode", [](TApiSettings& s) { s.Database.SslMode = "verify-full"; }, nullptr},
      {"sslmode unknown", [](TApiSettings& s) { s.Database.SslMode = "on"; }, "[database] sslmode 'on'"},
      {"tls paths unused", [](TApiSettings& s) { s.http.ssl.certPath = "/nonexistent/c.pem"; }, nullptr},
      {"tls cert missing",
       [](TApiSettings& s) {
         // TLS has to be on for the files to matter: the case above sets a missing certificate
         // path with TLS off and expects no problem. Both files are missing here, yet a single
         // problem is expected, and it has to name the certificate.
         s.http.useSSL = true;
         s.http.ssl.Fill("/nonexistent/c.pem", "/nonexistent/k.pem", "");
       },
       "/nonexistent/c.pem"},
      {"tls no paths", [](TApiSettings& s) { s.http.useSSL = true; }, "[http] only_ssl=1: TLS: cannot use"},
      {"ready checks unknown", [](TApiSettings& s) { s.Admin.ReadyChecksUnknown = "mqtt"; },
       "[admin] ready_checks names no check: mqtt"},
      {"proxies", [](TApiSettings& s) { s.http.TrustedProxies = "10.0.0.0/8 2001:db8::1"; }, nullptr},
      {"proxy by name", [](TApiSettings& s) { s.http.TrustedProxies = "10.0.0.1,lb.local"; },
       "[http] trusted_proxies: 'lb.local' is no address"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no change carries over into the next.
    TApiSettings s = workingSettings();
    c.change(s);
    const auto problems = SettingsProblems(s);
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty()) << c.what << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      // ASSERT leaves the test when the count is wrong, because problems[0] on the next line must
      // not be read from an empty list. Exactly one also means that a bad value draws no second
      // complaint.
      ASSERT_EQ(problems.size(), 1u) << c.what;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.what << ": " << problems[0];
    }
  }
  TApiSettings many = workingSettings();
  many.http.port = 0;
  many.Mqtt.Port = 0;
  EXPECT_EQ(SettingsProblems(many).size(), 2u);  // every reason, not just the first
}

// Runs the whole check on a folder: the settings go to the first stream, warnings and errors to
// the second, and the return value is the exit code.
TEST(CheckConfig, ReadsConfIniAsAStartDoesAndAnswersWithItsExitCode) {
  // The process id keeps test programs running at the same time out of each other's folder; a
  // leftover under the same id is removed first.
  const fs::path dir = fs::temp_directory_path() / ("webapi-check-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ostringstream out, err;
  // No conf.ini: created with the defaults as at a first start, and those can work.
  EXPECT_EQ(CheckConfig(dir.string(), out, err), 0) << err.str();
  EXPECT_TRUE(fs::exists(dir / "conf.ini"));
  EXPECT_NE(out.str().find("listen_port=3030\n"), std::string::npos) << out.str();
  // err is not cleared before the second call, so the exact comparison further down also depends
  // on nothing being written here.
  EXPECT_EQ(err.str(), "");

  // The temporary stream closes at the end of this statement, so the text is in the file before
  // CheckConfig reads it. Opening it this way also replaces the defaults written above.
  std::ofstream(dir / "conf.ini") << "[http]\nlisten_port=abc\n[database]\nport=5432\npassword=pw-Secret\n"
                                     "[mqtt]\nport=1883\n";
  // Drops the first report, so that the later search for the password looks at the second one
  // alone.
  out.str("");
  EXPECT_EQ(CheckConfig(dir.string(), out, err), 1);
  // One bad value gives two lines: abc reads as 0, which is the warning, and 0 is outside 1-65535,
  // which is the error that makes the exit code 1.
  EXPECT_EQ(err.str(),
            "warning: [http] listen_port=abc is not a number: read as 0\n"
            "error: [http] listen_port 0 is out of range (1-65535)\n");
  // A failed check must not show the password either.
  EXPECT_EQ(out.str().find("pw-Secret"), std::string::npos);
  fs::remove_all(dir);
}

// Settings that read other than they look are named, by --check-config and (the same list) at every start.
TEST(CheckConfig, WarnsOfSettingsThatReadOtherThanTheyLook) {
  const fs::path dir = fs::temp_directory_path() / ("webapi-warn-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Appended after the lines of each case. It names an MQTT user, so a case that needs that name
  // empty has to set username= itself, earlier in the file.
  const std::string working =
      "[http]\nlisten_port=3030\n[database]\nport=5432\n[mqtt]\nport=1883\nusername=u\n";
  // The quiet cases show where a warning must stop: 0x1538 is a number (5432), problem_details=2
  // is one too, null inside a host name is not the origin null, and a public admin address does
  // not matter while the admin port is 0.
  const struct {
    std::string lines;    // before the working settings: of repeated keys the first counts
    const char* warning;  // nullptr: none
  } cases[] = {
      {"", nullptr},
      {"[http]\nonly_ssl=yes\n", "[http] only_ssl=yes is not a number: read as 0 (off); write 1 or 0"},
      {"[mqtt]\nuse_ssl=true\n", "[mqtt] use_ssl=true is not a number: read as 0 (off)"},
      {"[http]\nonly_ssl=0\nproblem_details=2\n", nullptr},
      {"[database]\nport=0x1538\n", nullptr},
      {"[database]\nport=5432,5433\nhostname=a,b\n", nullptr},
      {"[database]\npool_size=four\n", "[database] pool_size=four is not a number: read as 0"},
      {"[http]\ncors_origins=https://a.example, null\n", "[http] cors_origins names null"},
      {"[http]\ncors_origins=https://null.example\n", nullptr},
      {"[admin]\nport=9090\naddress=0.0.0.0\n", "[admin] address 0.0.0.0 is not a loopback address"},
      {"[admin]\nport=9090\naddress=127.0.0.2\n", nullptr},
      {"[admin]\nport=9090\naddress=::1\n", nullptr},
      {"[admin]\nport=0\naddress=0.0.0.0\n", nullptr},
      {"[mqtt]\nusername=\npassword=pw\n", "[mqtt] password is set without a username"},
      {"[api]\nmaster_user_key=0123456789abcdef012\n", "master access is off"},
      {"[log]\naccess_format=csv\n", "[log] access_format=csv is neither json nor text"},
      {"[log]\naccess_format=JSON\n", nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "conf.ini") << c.lines << working;
    // A new list per case, since the count below has to be of this case's warnings alone.
    std::vector<std::string> warnings;
    // The pointer is optional, and other tests leave it out. conf.ini already exists, so building
    // the manager writes no defaults over it.
    TConfManager(dir.string()).getSettings(&warnings);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << c.lines << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.lines;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << c.lines << ": " << warnings[0];
    }
  }
  // The settings still work: the check says so and exits 0, with the warnings on standard error.
  std::ofstream(dir / "conf.ini") << "[http]\nonly_ssl=yes\n" << working;
  std::ostringstream out, err;
  // only_ssl stands in a first [http] section and listen_port in a second. Exit code 0 needs the
  // two read as one section, because a listen_port left at 0 would be an error.
  EXPECT_EQ(CheckConfig(dir.string(), out, err), 0);
  EXPECT_EQ(err.str(), "warning: [http] only_ssl=yes is not a number: read as 0 (off); write 1 or 0\n");
  EXPECT_NE(out.str().find("; the settings can work, but read the warnings"), std::string::npos) << out.str();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace webapi
