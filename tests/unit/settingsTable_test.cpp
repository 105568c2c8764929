/*
 * Checks that the settings table, the conf.ini reader, the check output and the generated
 * documents agree with one another. The fixture lets a TConfManager write its first conf.ini into
 * a directory of the test's own and keeps both the settings and the text as a baseline. Tests then
 * overwrite that file, read it back through a new TConfManager and compare what each row's Show
 * returns, or the whole described text, with the baseline. The sample map supplies a changed value
 * for each row, so adding a row to the table means adding a sample and regenerating the documents.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "support/files.hpp"
#include "webapi.confManager.hpp"
#include "webapi.service.checkConfig.hpp"
#include "webapi.settingsDoc.hpp"
#include "webapi.settingsTable.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;

// The result has to match the keys of kSamples exactly, such as "http/address". The section is
// part of it because a key name alone is not unique: port occurs under database, mqtt and admin.
std::string nameOf(const TSettingRow& row) {
  return std::string(row.Section) + "/" + std::string(row.Key);
}

// For each row, conf.ini lines that set it to something else than its default, valid, so that they draw no
// warning. A row added to the table without one here fails EveryKeyIsRead.
const std::map<std::string, std::string> kSamples = {
    {"database/hostname", "[database]\nhostname=db1.example,db2.example\n"},
    {"database/port", "[database]\nport=6432\n"},
    {"database/database", "[database]\ndatabase=plant\n"},
    {"database/username", "[database]\nusername=reader\n"},
    {"database/password", "[database]\npassword=db-Sample-Secret\n"},
    {"database/pool_size", "[database]\npool_size=8\n"},
    {"database/pool_wait_ms", "[database]\npool_wait_ms=750\n"},
    {"database/pool_min", "[database]\npool_size=8\npool_min=2\n"},
    {"database/target_session_attrs", "[database]\ntarget_session_attrs=prefer-standby\n"},
    {"database/sslmode", "[database]\nsslmode=require\n"},
    {"database/connect_timeout", "[database]\nconnect_timeout=2\n"},
    {"database/max_sessions", "[database]\nmax_sessions=12\n"},
    {"database/statement_timeout_ms", "[database]\nstatement_timeout_ms=900\n"},
    {"database/max_replay_lag_seconds", "[database]\nmax_replay_lag_seconds=30\n"},
    {"database/cancel_on_hangup", "[database]\ncancel_on_hangup=0\n"},
    {"mqtt/client_id", "[mqtt]\nclient_id=restapi-1\n"},
    {"mqtt/port", "[mqtt]\nport=8883\n"},
    {"mqtt/hostname", "[mqtt]\nhostname=broker.example\n"},
    {"mqtt/username", "[mqtt]\nusername=reader\n"},
    {"mqtt/password", "[mqtt]\npassword=mq-Sample-Secret\n"},
    {"mqtt/use_ssl", "[mqtt]\nuse_ssl=1\n"},
    {"mqtt/shared_session", "[mqtt]\nshared_session=1\n"},
    {"mqtt/max_answer_bytes", "[mqtt]\nmax_answer_bytes=4096\n"},
    {"mqtt/max_state_bytes", "[mqtt]\nmax_state_bytes=65536\n"},
    {"mqtt/push_interval_ms", "[mqtt]\npush_interval_ms=250\n"},
    {"mqtt/silent_after_ms", "[mqtt]\nsilent_after_ms=9000\n"},
    {"http/only_ssl", "[http]\nonly_ssl=1\n"},
    {"http/listen_port", "[http]\nlisten_port=8443\n"},
    {"http/ssl_cert_path", "[http]\nssl_cert_path=/etc/ssl/c.pem\n"},
    {"http/ssl_key_path", "[http]\nssl_key_path=/etc/ssl/k.pem\n"},
    {"http/ssl_root_path", "[http]\nssl_root_path=/etc/ssl/r.pem\n"},
    {"http/gzip_min_bytes", "[http]\ngzip_min_bytes=0\n"},
    {"http/drain_seconds", "[http]\ndrain_seconds=20\n"},
    {"http/max_connections", "[http]\nmax_connections=500\n"},
    {"http/first_byte_seconds", "[http]\nfirst_byte_seconds=2\n"},
    {"http/max_queued_requests", "[http]\nmax_queued_requests=16\n"},
    {"http/max_connections_per_address", "[http]\nmax_connections_per_address=0\n"},
    {"http/trusted_proxies", "[http]\ntrusted_proxies=127.0.0.1, 10.0.1.0/28\n"},
    {"http/stream_above_bytes", "[http]\nstream_above_bytes=0\n"},
    {"http/max_streams", "[http]\nmax_streams=8\n"},
    {"http/spool_max_mb", "[http]\nspool_max_mb=0\n"},
    {"http/io_threads", "[http]\nio_threads=3\n"},
    {"http/problem_details", "[http]\nproblem_details=1\n"},
    {"http/cors_origins", "[http]\ncors_origins=https://dash.example\n"},
    {"http/address", "[http]\naddress=::1\n"},
    {"http/tls_ciphers", "[http]\ntls_ciphers=ECDHE-RSA-AES128-GCM-SHA256\n"},
    {"http/event_streams", "[http]\nevent_streams=10\n"},
    {"admin/port", "[admin]\nport=9090\n"},
    {"admin/address", "[admin]\naddress=::1\n"},
    {"admin/ready_checks", "[admin]\nready_checks=database, broker\n"},
    {"api/master_user_key",
     "[api]\nmaster_user_key=0123456789abcdef012\nmaster_api_key=fedcba9876543210fedcb\n"},
    {"api/master_api_key",
     "[api]\nmaster_user_key=0123456789abcdef012\nmaster_api_key=fedcba9876543210fedcb\n"},
    {"api/refused_cache_seconds", "[api]\nrefused_cache_seconds=0\n"},
    {"api/refused_burst", "[api]\nrefused_burst=5\n"},
    {"api/refused_per_minute", "[api]\nrefused_per_minute=6\n"},
    {"api/max_window_days", "[api]\nmax_window_days=31\n"},
    {"api/timestamp_offset", "[api]\ntimestamp_offset=1\n"},
    {"log/access_format", "[log]\naccess_format=json\n"},
    {"log/keep_days", "[log]\nkeep_days=14\n"},
    {"log/journal", "[log]\njournal=all\n"},
};

// Section and key to the value --check-config shows, from its INI-form output.
std::map<std::pair<std::string, std::string>, std::string> shownValues(const std::string& described) {
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::istringstream in(described);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    // Skipping blank lines also protects the next test, since front() on an empty string is
    // undefined.
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Drops the two brackets: "[http]" has 6 characters, so substr(1, 4) leaves "http". The
      // section then holds for the lines below it until the next header.
      section = line.substr(1, line.size() - 2);
    } else {
      // Splitting at the first '=' keeps any later '=' inside the value. A line without one would
      // be stored whole as both key and value, because npos + 1 wraps to 0.
      const std::size_t eq = line.find('=');
      // On a repeat try_emplace keeps the first value and reports false. This is an EXPECT because
      // the fatal ASSERT macros cannot be used in a function that returns a value.
      EXPECT_TRUE(values.try_emplace({section, line.substr(0, eq)}, line.substr(eq + 1)).second)
          << "shown twice: [" << section << "] " << line;
    }
  }
  return values;
}

class SettingsTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory.
    FDir = fs::temp_directory_path() / ("settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run with the same process id may have left a conf.ini here, and then the manager
    // would not be making a first start.
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    // What a first start writes, and reads.
    FFresh = TConfManager(FDir.string()).getSettings();
    // Must come after the manager has written the file and before a test calls read(), which
    // replaces it.
    FNewFile = test::readFile(FDir / "conf.ini");
  }
  void TearDown() override { fs::remove_all(FDir); }

  // The settings of Text, read as a start does, with its warnings.
  TApiSettings read(const std::string& text, std::vector<std::string>& warnings) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the manager below opens the file. Truncating leaves nothing of the previous text.
    std::ofstream(FDir / "conf.ini", std::ios::binary | std::ios::trunc) << text;
    return TConfManager(FDir.string()).getSettings(&warnings);
  }

  fs::path FDir;
  // The baseline that changed settings are compared with; read() returns new settings and leaves
  // this untouched.
  TApiSettings FFresh;
  // Text of the conf.ini from the first start, which tests append to their sample lines to get a
  // complete file.
  std::string FNewFile;
};

TEST_F(SettingsTableTest, EachKeyOnceAndItsDefaultIsWhatANewFileReadsAs) {
  std::set<std::string> names;
  for (const TSettingRow& row : SettingsTable()) {
    EXPECT_TRUE(names.insert(nameOf(row)).second) << nameOf(row) << " twice";
    EXPECT_FALSE(row.Meaning.empty()) << nameOf(row);
    // The documents' Default column is the value itself, never a description of it.
    EXPECT_EQ(row.Show(FFresh), row.Default) << nameOf(row);
    // Holds for every row that is not secret; a secret row passes only with an empty Default.
    EXPECT_TRUE(!row.Secret || row.Default.empty()) << nameOf(row) << ": a secret has no built-in value";
  }
}

TEST_F(SettingsTableTest, EveryKeyIsRead) {
  for (const TSettingRow& row : SettingsTable()) {
    const auto sample = kSamples.find(nameOf(row));
    // Fatal, because the iterator is dereferenced below and must not be end().
    ASSERT_NE(sample, kSamples.end()) << nameOf(row) << " has no sample value in this test";
    // Before the new file's lines: of a key given twice the first counts.
    std::vector<std::string> warnings;
    const TApiSettings changed = read(sample->second + FNewFile, warnings);
    EXPECT_TRUE(warnings.empty()) << nameOf(row) << ": " << (warnings.empty() ? "" : warnings[0]);
    // Show is compared instead of a field, so one loop serves rows of every type. A key that the
    // reader ignored would still show its baseline value.
    EXPECT_NE(row.Show(changed), row.Show(FFresh)) << nameOf(row) << " is not read";
  }
  // Each row has found its sample by now, so with unique row names a larger map can only mean
  // leftover samples.
  EXPECT_EQ(kSamples.size(), SettingsTable().size()) << "a sample for a key the table does not have";
}

TEST_F(SettingsTableTest, CheckConfigShowsEveryRowWithSecretsMasked) {
  std::string everything;
  // Some keys come up in two samples, such as pool_size, which is 8 in its own and in that of
  // pool_min. The values are equal, so it does not matter which occurrence counts.
  for (const auto& [name, lines] : kSamples) everything += lines;
  std::vector<std::string> warnings;
  const TApiSettings s = read(everything + FNewFile, warnings);
  const std::string described = DescribeSettings(s);
  const auto shown = shownValues(described);
  // Together with the lookup of each row below, equal counts rule out keys that the table does not
  // know.
  EXPECT_EQ(shown.size(), SettingsTable().size()) << described;
  for (const TSettingRow& row : SettingsTable()) {
    const auto it = shown.find({std::string(row.Section), std::string(row.Key)});
    ASSERT_NE(it, shown.end()) << nameOf(row) << " not shown:\n" << described;
    // The mask is eight asterisks whatever the length of the value, so the output does not give
    // the length away.
    EXPECT_EQ(it->second, row.Secret ? std::string("********") : row.Show(s)) << nameOf(row);
  }
  // Searches the whole text, not just the values of the secret rows. "Sample-Secret" is the common
  // part of the database and mqtt passwords, so one search covers both.
  for (const char* secret : {"Sample-Secret", "0123456789abcdef012", "fedcba9876543210fedcb"})
    EXPECT_EQ(described.find(secret), std::string::npos) << secret;
}

// The example file, shipped with the package: as it stands it reads as a new conf.ini, and so it does with
// every commented key taken in, since each is commented out at what its absence means.
TEST_F(SettingsTableTest, TheExampleReadsAsANewFileWithOrWithoutItsCommentedKeys) {
  const std::string example = SettingsExample();
  const std::string fresh = DescribeSettings(FFresh);
  std::vector<std::string> warnings;
  EXPECT_EQ(DescribeSettings(read(example, warnings)), fresh);
  EXPECT_TRUE(warnings.empty());

  std::string uncommented;
  std::size_t keys = 0;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    // Takes ";port=1" as a commented key but leaves "; note a=1" alone, whose first space comes
    // before the '='. A line with no space at all passes too, since npos is greater than any
    // position.
    if (line.starts_with(';') && line.find('=') != std::string::npos && line.find(' ') > line.find('=')) {
      line.erase(0, 1);
      ++keys;
    }
    // getline strips the line end, so it is put back.
    uncommented += line + "\n";
  }
  std::size_t optional = 0;
  for (const TSettingRow& row : SettingsTable()) optional += row.Written ? 0 : 1;
  // Ties the commented keys to the rows not marked Written. Without this count, a key missing from
  // the example would go unnoticed, as its absence reads as the default.
  EXPECT_EQ(keys, optional);
  EXPECT_EQ(DescribeSettings(read(uncommented, warnings)), fresh);
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// The documents in the repository are what the table generates.
TEST(SettingsDoc, TheFilesInDocsAreTheTablesOwn) {
  const struct {
    const char* file;
    std::string expected;
  } documents[] = {{"docs/configuration.md", SettingsMarkdown()},
                   {"docs/conf.ini.example", SettingsExample()}};
  for (const auto& d : documents) {
    // The path starts at the source directory fixed at build time, so the working directory of the
    // test does not matter.
    const std::string actual = test::readFile(fs::path(WEBAPI_SOURCE_DIR) / d.file);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both documents in full; the
    // message names the command to run instead.
    EXPECT_TRUE(actual == d.expected) << d.file << " differs from the settings table; rewrite it with\n  "
                                      << kSettingsDocCommand << "\n(in " << WEBAPI_SOURCE_DIR << ")";
  }
}

}  // namespace
}  // namespace webapi
