/*
 * Checks how conf.ini turns into TApiSettings. Each test of the fixture gets an empty folder of
 * its own; building a TConfManager there writes a conf.ini with defaults if none exists, and
 * getSettings then reads the file. Most tests write their own text first through settingsOf, so
 * that missing keys show the defaults used in reading, which differ from those written into a new
 * file. Tables of cases cover keys that are absent, zero, negative or unreadable, as each key has
 * its own rule for these. The last test is apart from this and looks at the folder of the running
 * program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "webapi.confManager.hpp"
#include "webapi.service.paths.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder without a conf.ini, so that building a TConfManager before any write
// acts as a first start.
class ConfManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep apart both test programs running side by side and the
    // tests within one of them.
    FDir = fs::temp_directory_path() / ("conf-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  // Ends in a slash, while the checks in checkConfig_test.cpp pass the folder without one;
  // conf.ini is found either way.
  std::string folder() const { return FDir.string() + "/"; }
  std::string confPath() const { return (FDir / "conf.ini").string(); }
  // Binary mode keeps line ends as given, which the test with \r\n needs to compare the file byte
  // for byte. The former content is replaced, and the temporary stream closes before the function
  // returns.
  void write(const std::string& text) const { std::ofstream(confPath(), std::ios::binary) << text; }
  // Returns the raw bytes of conf.ini. If the file cannot be opened the result is an empty string,
  // not an error.
  std::string read() const {
    std::ifstream in(confPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The write has to come before the manager is built: a manager that finds no file writes the
  // defaults, and a missing listen_port would then read as 3030 instead of 0.
  TApiSettings settingsOf(const std::string& text) const {
    write(text);
    return TConfManager(folder()).getSettings();
  }

  fs::path FDir;
};

TEST_F(ConfManager, FirstStartWritesTheSixteenDefaultsInOrderReadableByOwnerOnly) {
  const TApiSettings s = TConfManager(folder()).getSettings();
  // Compares the whole file, so a key added to the defaults, a changed order or a different blank
  // line fails here. Optional keys must stay out of this text.
  EXPECT_EQ(read(),
            "[database]\nhostname=localhost\nport=5432\ndatabase=velnor\nusername=zum\npassword=\n\n"
            "[mqtt]\nclient_id=\nport=1883\nhostname=localhost\nusername=torvane\npassword=\nuse_ssl=0\n\n"
            "[http]\nonly_ssl=0\nlisten_port=3030\nssl_cert_path=\nssl_key_path=\nssl_root_path=\n");
  struct stat st {};
  ASSERT_EQ(::stat(confPath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read and
  // write and gives group and others nothing, as the file holds passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(s.http.port, 3030);
  EXPECT_FALSE(s.http.useSSL);
  // The joined text is empty only if each of the three paths is.
  EXPECT_EQ(s.http.ssl.certPath + s.http.ssl.keyPath + s.http.ssl.rootPath, "");
  EXPECT_EQ(s.Database.Hostname, "localhost");
  EXPECT_EQ(s.Database.Port, 5432);
  EXPECT_EQ(s.Database.Database, "velnor");
  EXPECT_EQ(s.Database.Username, "zum");
  EXPECT_EQ(s.Database.Password, "");
  // The file above has no key for the driver; the value comes from the code.
  EXPECT_EQ(s.Database.DriverID, "PG");
  EXPECT_EQ(s.Mqtt.Hostname, "localhost");
  EXPECT_EQ(s.Mqtt.Port, 1883);
  EXPECT_EQ(s.Mqtt.Username, "torvane");
  EXPECT_EQ(s.Mqtt.Password, "");
  EXPECT_EQ(s.Mqtt.ClientId, "");
  EXPECT_FALSE(s.Mqtt.UseSSL);
  EXPECT_TRUE(s.Master.UserKey.empty() && s.Master.ApiKey.empty());
}

TEST_F(ConfManager, AnExistingFileIsNeverWrittenAndIsReadAnewEachTime) {
  const std::string mine = "[database]\r\nport=6000\r\n";
  write(mine);
  // One manager serves both reads, which shows that it keeps no copy of the settings from the
  // first.
  TConfManager conf(folder());
  const TApiSettings s = conf.getSettings();
  EXPECT_EQ(read(), mine);
  // No http section: the read defaults, not the written ones.
  EXPECT_EQ(s.http.port, 0);
  EXPECT_FALSE(s.http.useSSL);
  EXPECT_EQ(s.http.ssl.certPath, "");
  // 6000 also proves that the carriage return is cut off, since a number followed by other
  // characters reads as 0.
  EXPECT_EQ(s.Database.Port, 6000);
  // A file without the key gives an empty host; localhost is written only into a new file.
  EXPECT_EQ(s.Database.Hostname, "");
  EXPECT_EQ(s.Mqtt.Port, 0);

  write("[database]\nport=6001\n");
  EXPECT_EQ(conf.getSettings().Database.Port, 6001);
}

// One text brings the reading rules together: a byte order mark and a comment line are skipped,
// section and key names match in either case, and spaces around names and values are dropped.
TEST_F(ConfManager, ValuesReadByTheIniRules) {
  const TApiSettings s = settingsOf(
      "\xEF\xBB\xBF; written by hand\n"
      "[HTTP]\n"
      "Listen_Port = 0x1F90\n"
      "use_ssl=1\n"
      "ssl_cert_path = /etc/ssl/my cert.pem \n"
      "[Mqtt]\n"
      "use_ssl=2\n"
      "port=$75B\n"
      "password=p=w;#x\n"
      "port=1\n"
      "[database]\n"
      "driverid=MySQL\n"
      "port=-12\n"
      "database=\n");
  // 0x1F90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(s.http.port, 8080);
  EXPECT_FALSE(s.http.useSSL);  // only only_ssl switches the endpoint
  // The space inside the path stays; those at its ends go.
  EXPECT_EQ(s.http.ssl.certPath, "/etc/ssl/my cert.pem");
  // Any number other than 0 switches a flag on, here 2.
  EXPECT_TRUE(s.Mqtt.UseSSL);
  // $ marks a hex number as 0x does: $75B is 1792 + 80 + 11 = 1883. The later port=1 is passed
  // over.
  EXPECT_EQ(s.Mqtt.Port, 1883);  // the first of repeated keys counts
  // The line splits at its first equals sign, and neither ; nor # starts a comment inside a value,
  // so passwords may hold all three.
  EXPECT_EQ(s.Mqtt.Password, "p=w;#x");
  // driverid=MySQL in the file changes nothing.
  EXPECT_EQ(s.Database.DriverID, "PG");
  // Reading does not judge the range; refusing a port that cannot work is left to
  // SettingsProblems.
  EXPECT_EQ(s.Database.Port, -12);
  EXPECT_EQ(s.Database.Database, "");
}

TEST_F(ConfManager, IntegersThatDoNotReadTakeZero) {
  // A value counts whole or not at all: 12abc gives 0, not 12. The limits are those of a signed
  // 32-bit number, so 2147483647 still reads, while 2147483648 gives 0 instead of wrapping round
  // to a negative port.
  const struct {
    const char* value;
    std::int32_t port;
  } cases[] = {
      {"3030", 3030},
      {"0x1f90", 8080},
      {"$1F90", 8080},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"-2147483648", INT32_MIN},
      {"0x", 0},
      {"$", 0},
      {"12abc", 0},
      {"1.5", 0},
      {"", 0},
      {"0xFFFFFFFFF", 0},
      {"seven", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingsOf(std::string("[http]\nlisten_port=") + c.value + "\n").http.port, c.port)
        << "value '" << c.value << "'";
  }
}

TEST_F(ConfManager, ReuseKeysAreOptionalAndOffUnlessPositive) {
  EXPECT_EQ(TConfManager(folder()).getSettings().Database.PoolSize, 0);  // a new file has no such key
  const struct {
    const char* lines;
    // A size that is not positive becomes 0, which is reuse off. A wait that is not positive falls
    // back to 2000 ms, so pool_wait_ms=0 does not mean giving up at once.
    std::int32_t size, waitMs, min;
  } cases[] = {
      {"", 0, 2000, 0},
      {"pool_size=8\n", 8, 2000, 0},
      {"POOL_SIZE=0x10\npool_wait_ms=250\n", 16, 250, 0},
      {"pool_size=-3\npool_wait_ms=-1\n", 0, 2000, 0},
      {"pool_size=many\npool_wait_ms=0\n", 0, 2000, 0},
      // pool_min opens sessions ahead of demand, never more than the pool holds, and only with reuse.
      {"pool_size=8\npool_min=4\n", 8, 2000, 4},
      {"pool_size=8\npool_min=20\n", 8, 2000, 8},
      {"pool_size=8\npool_min=-2\n", 8, 2000, 0},
      {"pool_min=4\n", 0, 2000, 0},
  };
  for (const auto& c : cases) {
    const TApiSettings s = settingsOf(std::string("[database]\nport=5432\n") + c.lines);
    EXPECT_EQ(s.Database.PoolSize, c.size) << c.lines;
    EXPECT_EQ(s.Database.PoolWaitMs, c.waitMs) << c.lines;
    EXPECT_EQ(s.Database.PoolMin, c.min) << c.lines;
  }
}

TEST_F(ConfManager, ServerListAndLibpqKeysAreOptionalAndKeptAsWritten) {
  const TDBSettings fresh = TConfManager(folder()).getSettings().Database;  // a new file has none of them
  EXPECT_EQ(fresh.Ports, "");
  EXPECT_EQ(fresh.TargetSessionAttrs, "");
  EXPECT_EQ(fresh.SslMode, "");
  EXPECT_EQ(fresh.ConnectTimeout, 5);  // the protective default
  // Defaults that are used but not written must not show up in a new file.
  EXPECT_EQ(read().find("target_session_attrs"), std::string::npos);
  const struct {
    const char* lines;
    // Port is a single number and Ports the list as text. Ports stays empty unless the value holds
    // a comma, so port=5432 fills Port alone, and 5432,5433 fills both with 5432 in Port.
    std::int32_t port;
    const char* ports;
    const char* attrs;
    const char* sslmode;
    // An absent connect_timeout gives 5, but a negative one gives 0, not the default.
    std::int32_t timeout;
  } cases[] = {
      {"port=5432\n", 5432, "", "", "", 5},
      {"port=5432,5433\n", 5432, "5432,5433", "", "", 5},
      {"port= 6432 , 5432\n", 6432, "6432,5432", "", "", 5},  // spaces left out, the first port kept in Port
      {"port=x,5432\n", 0, "x,5432", "", "", 5},              // kept for --check-config to name
      {"port=5432\ntarget_session_attrs=prefer-standby\nsslmode=verify-full\nconnect_timeout=3\n", 5432, "",
       "prefer-standby", "verify-full", 3},
      {"port=5432\nconnect_timeout=-4\n", 5432, "", "", "", 0},
  };
  for (const auto& c : cases) {
    const TDBSettings s = settingsOf(std::string("[database]\nhostname=a,b\n") + c.lines).Database;
    EXPECT_EQ(s.Port, c.port) << c.lines;
    EXPECT_EQ(s.Ports, c.ports) << c.lines;
    EXPECT_EQ(s.Hostname, "a,b") << c.lines;
    EXPECT_EQ(s.TargetSessionAttrs, c.attrs) << c.lines;
    EXPECT_EQ(s.SslMode, c.sslmode) << c.lines;
    EXPECT_EQ(s.ConnectTimeout, c.timeout) << c.lines;
  }
}

TEST_F(ConfManager, LiveStateKeysAreOptional) {
  const TApiSettings fresh = TConfManager(folder()).getSettings();  // a new file has none of the keys
  EXPECT_FALSE(fresh.Mqtt.SharedSession);
  EXPECT_EQ(fresh.Mqtt.MaxAnswerBytes, 1048576u);
  EXPECT_EQ(fresh.Mqtt.PushIntervalMs, 1000);
  EXPECT_EQ(fresh.Mqtt.SilentAfterMs, 5000);
  EXPECT_EQ(fresh.http.EventStreams, 0);
  const struct {
    const char* lines;
    bool shared;
    // Zero and negative caps fall back to 1048576, so the cap cannot be switched off. The fallback
    // has to come before the value becomes unsigned: -5 as a std::size_t would be an enormous cap.
    std::size_t cap;
    int interval, silent, streams;
  } cases[] = {
      {"shared_session=1\nmax_answer_bytes=4096\n", true, 4096, 1000, 5000, 0},
      {"shared_session=0\nmax_answer_bytes=0\n", false, 1048576, 1000, 5000, 0},
      {"max_answer_bytes=-5\n", false, 1048576, 1000, 5000, 0},
      {"push_interval_ms=250\nsilent_after_ms=2000\n[http]\nevent_streams=1000\n", false, 1048576, 250, 2000,
       1000},
      {"push_interval_ms=0\nsilent_after_ms=-1\n[http]\nevent_streams=-3\n", false, 1048576, 1000, 5000, 0},
  };
  for (const auto& c : cases) {
    // The case lines continue the [mqtt] section opened here; those that set event_streams open
    // [http] themselves.
    const TApiSettings s = settingsOf(std::string("[mqtt]\nport=1883\n") + c.lines);
    EXPECT_EQ(s.Mqtt.SharedSession, c.shared) << c.lines;
    EXPECT_EQ(s.Mqtt.MaxAnswerBytes, c.cap) << c.lines;
    EXPECT_EQ(s.Mqtt.PushIntervalMs, c.interval) << c.lines;
    EXPECT_EQ(s.Mqtt.SilentAfterMs, c.silent) << c.lines;
    EXPECT_EQ(s.http.EventStreams, c.streams) << c.lines;
  }
}

TEST_F(ConfManager, LimitKeysAreOptionalWithProtectiveDefaultsAndZeroTurnsThemOff) {
  const TApiSettings none = TConfManager(folder()).getSettings();  // a new file has none of them
  EXPECT_EQ(none.Database.MaxSessions, 32);
  EXPECT_EQ(none.Database.ConnectTimeout, 5);
  EXPECT_EQ(none.Database.StatementTimeoutMs, 30000);
  EXPECT_EQ(none.Guard.RefusedCacheSeconds, 5);
  EXPECT_EQ(none.Guard.RefusedBurst, 30);
  EXPECT_EQ(none.Guard.RefusedPerMinute, 60);
  EXPECT_EQ(none.Guard.MaxWindowDays, 0);
  // Unlike push_interval_ms, where 0 brings the default back, a written 0 is kept here and turns
  // the limit off. Only an absent key gets the protective value.
  const TApiSettings set = settingsOf(
      "[database]\nmax_sessions=0\nconnect_timeout=3\nstatement_timeout_ms=-5\n[api]\nrefused_burst=0\n"
      "max_window_days=366\n");
  EXPECT_EQ(set.Database.MaxSessions, 0);
  EXPECT_EQ(set.Database.ConnectTimeout, 3);
  EXPECT_EQ(set.Database.StatementTimeoutMs, 0);  // negative reads as off
  EXPECT_EQ(set.Guard.RefusedBurst, 0);
  EXPECT_EQ(set.Guard.MaxWindowDays, 366);
}

TEST_F(ConfManager, ConnectionLimitKeysAreOptionalWithProtectiveDefaults) {
  // The temporary is built just for its constructor, which writes conf.ini without getSettings
  // being called.
  TConfManager{folder()};
  const std::string written = read();
  for (const char* key : {"max_connections", "first_byte_seconds", "max_queued_requests", "trusted_proxies"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
  const struct {
    const char* lines;
    // Values that are not positive go two ways: first_byte_seconds=0 and max_queued_requests=-5
    // return to their defaults of 5 and 256, whereas max_connections_per_address=-1 gives 0, not
    // its default of 1000.
    std::int32_t connections, firstByte, queued, perAddress;
    const char* proxies;
  } cases[] = {
      {"", 0, 5, 256, 1000, ""},  // 0: derived from the open-files limit at start
      {"max_connections=5000\nfirst_byte_seconds=2\nmax_queued_requests=64\nmax_connections_per_address=50\n"
       "trusted_proxies=10.0.0.0/8, ::1\n",
       5000, 2, 64, 50, "10.0.0.0/8, ::1"},
      {"max_connections=-1\nfirst_byte_seconds=0\nmax_queued_requests=-5\nmax_connections_per_address=-1\n",
       0, 5, 256, 0, ""},
  };
  for (const auto& c : cases) {
    const TApiSettings s = settingsOf(std::string("[http]\nlisten_port=3030\n") + c.lines);
    EXPECT_EQ(s.http.MaxConnections, c.connections) << c.lines;
    EXPECT_EQ(s.http.FirstByteSeconds, c.firstByte) << c.lines;
    EXPECT_EQ(s.http.MaxQueuedRequests, c.queued) << c.lines;
    EXPECT_EQ(s.http.MaxConnectionsPerAddress, c.perAddress) << c.lines;
    // The list is kept as written, with its comma and space; entries that are no address are named
    // later by SettingsProblems.
    EXPECT_EQ(s.http.TrustedProxies, c.proxies) << c.lines;
  }
}

// Absent, the endpoint binds every address; the admin listener's address is its own.
TEST_F(ConfManager, ListenAddressIsOptionalAndTakenFromHttpAlone) {
  EXPECT_EQ(TConfManager(folder()).getSettings().http.Address, "");
  EXPECT_EQ(read().find("address"), std::string::npos);
  // The third case guards against mixing the sections: an address under [admin] must leave the one
  // of [http] empty.
  const struct {
    const char* text;
    const char* address;
  } cases[] = {
      {"[http]\nlisten_port=3030\naddress=127.0.0.1\n", "127.0.0.1"},
      {"[HTTP]\nAddress=::1\n", "::1"},
      {"[http]\nlisten_port=3030\n[admin]\naddress=10.0.0.7\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsOf(c.text).http.Address, c.address) << c.text;
}

// Keys that change what clients receive: off unless conf.ini says otherwise, and never written into it.
TEST_F(ConfManager, ClientKeysAreOptionalAndOffUnlessSet) {
  const TApiSettings fresh = TConfManager(folder()).getSettings();
  EXPECT_FALSE(fresh.http.ProblemDetails);
  EXPECT_EQ(fresh.http.CorsOrigins, "");
  EXPECT_FALSE(fresh.Api.TimestampOffset);
  EXPECT_FALSE(fresh.Log.JsonAccess);
  EXPECT_EQ(fresh.Log.KeepDays, 0);
  for (const char* key :
       {"problem_details", "cors_origins", "timestamp_offset", "[log]", "access_format", "keep_days"})
    EXPECT_EQ(read().find(key), std::string::npos) << key;
  // JSON in capitals must count as json, and the list of origins is kept as written.
  const TApiSettings set = settingsOf(
      "[http]\nproblem_details=1\ncors_origins=https://a.example, *\n[api]\ntimestamp_offset=1\n"
      "[log]\naccess_format=JSON\nkeep_days=30\n");
  EXPECT_TRUE(set.http.ProblemDetails);
  EXPECT_EQ(set.http.CorsOrigins, "https://a.example, *");
  EXPECT_TRUE(set.Api.TimestampOffset);
  EXPECT_TRUE(set.Log.JsonAccess);
  EXPECT_EQ(set.Log.KeepDays, 30);
  // Any other format keeps the text log alone; a negative count keeps every file.
  const TApiSettings other = settingsOf("[log]\naccess_format=text\nkeep_days=-3\n");
  EXPECT_FALSE(other.Log.JsonAccess);
  EXPECT_EQ(other.Log.KeepDays, 0);
}

// Operator keys of readiness and the journal: never written, absent keeps the database check alone and
// request lines out of the journal.
TEST_F(ConfManager, ReadinessAndJournalKeysAreOptional) {
  TConfManager{folder()};
  for (const char* key : {"ready_checks", "max_replay_lag_seconds", "journal"})
    EXPECT_EQ(read().find(key), std::string::npos) << key;
  const struct {
    const char* lines;
    bool database, broker;
    // Names that match no check, joined by a comma and a space whatever separated them: broker
    // mqtt,db leaves "mqtt, db".
    const char* unknown;
    std::int32_t lag;
    bool journalAll;
  } cases[] = {
      {"", true, false, "", 0, false},
      {"[admin]\nready_checks=database, broker\n", true, true, "", 0, false},
      {"[admin]\nready_checks=Broker\n", false, true, "", 0, false},
      {"[admin]\nready_checks=broker mqtt,db\n", false, true, "mqtt, db", 0, false},
      {"[admin]\nready_checks=nothing\n", true, false, "nothing", 0, false},  // never no check at all
      {"[database]\nmax_replay_lag_seconds=30\n[log]\njournal=ALL\n", true, false, "", 30, true},
      {"[database]\nmax_replay_lag_seconds=-1\n[log]\njournal=requests\n", true, false, "", 0, false},
  };
  // The database check comes back only when no name is known. With nothing as the sole name it is
  // on; with broker mqtt,db the broker was recognised, so it stays off, and db is not taken for
  // database.
  for (const auto& c : cases) {
    const TApiSettings s = settingsOf(c.lines);
    EXPECT_EQ(s.Admin.ReadyDatabase, c.database) << c.lines;
    EXPECT_EQ(s.Admin.ReadyBroker, c.broker) << c.lines;
    EXPECT_EQ(s.Admin.ReadyChecksUnknown, c.unknown) << c.lines;
    EXPECT_EQ(s.Database.MaxReplayLagSeconds, c.lag) << c.lines;
    EXPECT_EQ(s.Log.JournalAll, c.journalAll) << c.lines;
  }
}

TEST_F(ConfManager, BooleansReadAsIntegers) {
  // A flag is on when its value reads as a number other than 0, so -1 and 0x10 switch it on. The
  // words yes and true do not read as numbers and leave it off; checkConfig_test.cpp expects a
  // warning for them.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true},  {"2", true},    {"-1", true},   {"0x10", true},
               {"0", false}, {"yes", false}, {"true", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(settingsOf(std::string("[http]\nonly_ssl=") + c.value + "\n").http.useSSL, c.on)
        << "value '" << c.value << "'";
  }
}

// Both keys are taken or neither is: one that is missing, of the wrong length or not hex empties
// the other too, which leaves master access off.
TEST_F(ConfManager, MasterKeysNeedHexOfTheirLengthsBoth) {
  // 16 + 3 = 19 digits; the capitals at the end show that hex digits of either case are accepted.
  const std::string user19 = "0123456789abcdefABC";
  const std::string api21 = "0123456789abcdef01234";
  const struct {
    std::string user, api;
    bool set;
  } cases[] = {
      {user19, api21, true},
      {user19 + "0", api21, false},
      {user19, api21.substr(1), false},
      {"0123456789abcdefABG", api21, false},
      {user19, "", false},
      {"", api21, false},
  };
  // user19 + "0" has 20 digits and api21.substr(1) also has 20, one too many and one too few. The
  // key ending in ABG has the right length but G is no hex digit.
  for (const auto& c : cases) {
    // The space after the last equals sign and the mixed case of the names must not matter.
    const TApiSettings s =
        settingsOf("[API]\nmaster_user_key=" + c.user + "\nMaster_Api_Key= " + c.api + "\n");
    EXPECT_EQ(s.Master.UserKey, c.set ? c.user : "") << c.user << " / " << c.api;
    EXPECT_EQ(s.Master.ApiKey, c.set ? c.api : "") << c.user << " / " << c.api;
  }
}

TEST_F(ConfManager, FailuresToWriteOrReadAreErrors) {
  // A folder that does not exist stands for one the service may not write to (tests may run as root).
  EXPECT_THROW(TConfManager((FDir / "missing").string()), EIniFileException);
  // The constructor must not create the folder on its way to failing.
  EXPECT_FALSE(fs::exists(FDir / "missing"));
  // conf.ini that is not a readable file.
  fs::create_directory(FDir / "conf.ini");
  // conf.ini exists here, though as a folder, so the constructor finds nothing to create and
  // passes. The failure has to come from reading.
  TConfManager conf(folder());
  EXPECT_THROW(conf.getSettings(), EIniFileException);
}

// Callers can append a file name directly because the folder ends in a slash. The last check looks
// for a file named unit_tests there, so renaming the test program breaks it.
TEST(ServicePaths, ExecutableDirIsTheFolderOfThisTestProgram) {
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(fs::exists(dir + "unit_tests"));
}

}  // namespace
}  // namespace webapi
