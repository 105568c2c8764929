// Readiness on a real hot standby: a primary of this test's own and a standby made from it with
// pg_basebackup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/processes.hpp"
#include "support/test_env.hpp"
#include "webapi.health.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::freePort;
using test::sh;

class TStandbyPair {
 public:
  TStandbyPair() {
    FDir = test::ServersFolder("webapi-standby");
    if (FDir.empty()) return;
    const std::string p = (FDir / "p").string(), s = (FDir / "s").string();
    int rc = -1;
    Log = test::serversShell("pg_start " + p + " " + PrimaryPort + " && mkdir -p " + s +
                                 " && { [ \"$(id -u)\" -ne 0 ] || chown postgres: " + s +
                                 "; } && as_pg \"$PG_BIN/pg_basebackup\" " + "-h 127.0.0.1 -p " +
                                 PrimaryPort + " -U postgres -D " + s +
                                 "/data -R -X stream -c fast && pg_start " + s + " " + StandbyPort,
                             &rc);
    Started = rc == 0;
  }
  ~TStandbyPair() {
    if (FDir.empty()) return;
    test::serversShell("pg_stop " + (FDir / "s").string() + "; pg_stop " + (FDir / "p").string());
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }
  TStandbyPair(const TStandbyPair&) = delete;
  TStandbyPair& operator=(const TStandbyPair&) = delete;

  std::string Sql(const std::string& port, const std::string& statement) const {
    return test::serversShell("psql -X -q -At -h 127.0.0.1 -p " + port + " -U postgres -d postgres -c \"" +
                              statement + "\"");
  }
  static TDBSettings Settings(const std::string& port, int maxLagSeconds) {
    TDBSettings s;
    s.Fill("127.0.0.1", std::atoi(port.c_str()), "postgres", "postgres", "", "PG");
    s.MaxReplayLagSeconds = maxLagSeconds;
    return s;
  }

  const std::string PrimaryPort = std::to_string(freePort());
  const std::string StandbyPort = std::to_string(freePort());
  bool Started = false;
  std::string Log;

 private:
  fs::path FDir;
};

TEST(ReplayLag, AStandbyIsReadyOnlyWhileItsLastReplayIsRecentAPrimaryAlways) {
  WEBAPI_REQUIRE_PG();
  const TStandbyPair pair;
  ASSERT_TRUE(pair.Started) << pair.Log;
  ASSERT_EQ(pair.Sql(pair.StandbyPort, "select pg_is_in_recovery()"), "t\n");
  const auto probe = [](const TDBSettings& s) { return ProbeDatabase(s, 2s); };
  const TDBSettings standby = TStandbyPair::Settings(pair.StandbyPort, 2);

  // Nothing written since the copy: the standby cannot say how old its data is.
  EXPECT_EQ(probe(standby), "the standby has replayed no transaction since it started");
  // Without the key the same standby is ready.
  EXPECT_EQ(probe(TStandbyPair::Settings(pair.StandbyPort, 0)), "");

  pair.Sql(pair.PrimaryPort, "create table written (x int); insert into written values (1)");
  std::string fresh = "not replayed";
  for (int i = 0; i < 100 && !fresh.empty(); ++i, std::this_thread::sleep_for(50ms)) fresh = probe(standby);
  EXPECT_EQ(fresh, "");

  // Replay stopped while the primary goes on writing: the lag grows past the limit.
  pair.Sql(pair.StandbyPort, "select pg_wal_replay_pause()");
  pair.Sql(pair.PrimaryPort, "insert into written values (2)");
  std::this_thread::sleep_for(3500ms);
  const std::string behind = probe(standby);
  EXPECT_TRUE(behind.starts_with("the standby's last replayed transaction is ")) << behind;
  EXPECT_NE(behind.find(" s old (max_replay_lag_seconds=2)"), std::string::npos) << behind;
  EXPECT_EQ(pair.Sql(pair.StandbyPort, "select count(*) from written"), "1\n");  // old data indeed

  // A primary is never held to it, however long it has not written.
  EXPECT_EQ(probe(TStandbyPair::Settings(pair.PrimaryPort, 1)), "");
}

}  // namespace
}  // namespace webapi
