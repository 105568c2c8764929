// The demo data generator (db/demo.sql): a complete installation whose history ends at the generation moment
// on each site's clock, with consolidations that agree with each other and readings that chain.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/pg_fixture.hpp"
#include "support/test_env.hpp"

namespace webapi {
namespace {

using test::TPgTestDatabase;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first field of the first row of `sql`, run in `database` after `prelude` in the same session.
std::string scalar(const std::string& database, const std::string& sql, const std::string& prelude = "") {
  const test::TPgEnv env;
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {env.host.c_str(), env.port.c_str(), env.user.c_str(), database.c_str(), nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), (prelude + sql).c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(std::string(PQresultErrorMessage(res.get())) + "in: " + sql.substr(0, 300));
  return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
}

// Generation, as tools/demo-data/demo-data.sh runs it, in a session on the time zone `zone`.
std::string generate(const std::string& zone, const std::string& now, int machines, int days) {
  return "set time zone " + zone + ";\n" + readFile(std::string(WEBAPI_SOURCE_DIR) + "/db/demo.sql") +
         "\nselect pg_temp.demo_installation(" + std::to_string(machines) +
         ");\nselect pg_temp.demo_history('" + now + "', " + std::to_string(days) + ", 0.25);\n";
}

// The machines of each site with the end of their history: the latest hour row and the seconds counted in it.
const char* const kSiteEnds = R"sql(
  select string_agg(distinct z.ttimezone_offset::float8 || ' ' || to_char(c.data, 'YYYY-MM-DD HH24:MI') || ' ' ||
                    x.secs, ', ' order by z.ttimezone_offset::float8 || ' ' || to_char(c.data, 'YYYY-MM-DD HH24:MI') || ' ' || x.secs)
  from tusuario u join ttimezone z using (ttimezone_id) join tapiintegra a using (tusuario_id)
  join tapiintegraitem ai using (tapiintegra_id) join tequipamento e using (tequipamento_id)
  join consolidadohora c on c.sensorid = e.tsensor_id
  cross join lateral (select sum(tempo) as secs from consolidadohoratag t join consolidadohoravalor v
                      on v.consolidadohoratagid = t.id where t.consolidadohoraid = c.id and t.tagmtconnectid = '99') x
  where c.data = (select max(data) from consolidadohora l where l.sensorid = c.sensorid))sql";

class DemoData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::TPgEnv().available()) return;
    db = std::make_unique<TPgTestDatabase>();
    db->Exec(generate("'UTC'", "2026-03-04 12:34:56+00", kMachines, kDays));
    keysBefore = keys();
    // A second run keeps the installation and replaces the history.
    db->Exec(generate("'UTC'", "2026-03-04 12:34:56+00", kMachines, kDays));
  }
  static void TearDownTestSuite() { db.reset(); }
  void SetUp() override { WEBAPI_REQUIRE_PG(); }

  static std::string q(const std::string& sql) { return scalar(db->Name(), sql); }
  static std::string keys() {
    return q(
        "select string_agg(tusuario_key || ':' || tapiintegra_codigo, ',' order by tapiintegra_id) "
        "from tusuario join tapiintegra using (tusuario_id)");
  }

  static constexpr int kMachines = 12;
  static constexpr int kDays = 8;
  static std::unique_ptr<TPgTestDatabase> db;
  static std::string keysBefore;
};
std::unique_ptr<TPgTestDatabase> DemoData::db;
std::string DemoData::keysBefore;

TEST_F(DemoData, InstallationHasUsersInFourZonesAndEveryMachineLinkedOnce) {
  EXPECT_EQ(
      q("select string_agg(ttimezone_offset::float8::text, ' ' order by ttimezone_offset) from tusuario "
        "join ttimezone using (ttimezone_id)"),
      "-3 0 1 5.5");
  EXPECT_EQ(q("select count(*) from tapiintegra"), "5");
  EXPECT_EQ(
      q("select count(*) from tequipamento e where tsensor_id like 'S%' and exists (select 1 from tsensor s "
        "where s.tsensor_id = e.tsensor_id)"),
      std::to_string(kMachines));
  // Every machine belongs to one user; the extra integration of the first user sees a subset of its machines.
  EXPECT_EQ(q("select count(distinct tequipamento_id) || ' ' || max(n) from (select tequipamento_id, "
              "count(distinct tusuario_id) as n from tapiintegraitem join tapiintegra using (tapiintegra_id) "
              "group by 1) x"),
            std::to_string(kMachines) + " 1");
  EXPECT_EQ(q("select string_agg(ttagmtconnect_id, ' ' order by ttagmtconnect_id::int) from ttagmtconnect"),
            "1 2 3 10 97 99");
  // Keys fit the request path and are not guessable; a second run kept them.
  EXPECT_EQ(
      q("select count(*) from (select tusuario_key as k from tusuario union all select tapiintegra_codigo "
        "from tapiintegra) x where k !~ '^[0-9a-f]{32}$'"),
      "0");
  EXPECT_EQ(keys(), keysBefore);
}

TEST_F(DemoData, CoarserConsolidationsAreSumsOfFinerOnes) {
  struct TCase {
    const char* finer;
    const char* coarser;
    const char* unit;
  };
  for (const TCase& c : {TCase{"consolidadohora", "consolidadodia", "day"},
                         TCase{"consolidadodia", "consolidadosemana", "week"},
                         TCase{"consolidadodia", "consolidadomes", "month"}}) {
    const auto sums = [](const std::string& p, const std::string& unit) {
      return "select sensorid, date_trunc('" + unit +
             "', data) as data, tagmtconnectid, valor, sum(tempo) as t "
             "from " +
             p + " c join " + p + "tag ct on ct." + p + "id = c.id join " + p + "valor cv on cv." + p +
             "tagid = ct.id group by 1, 2, 3, 4";
    };
    const std::string sql =
        "select count(*) filter (where f.t is distinct from k.t) || ' of ' || count(*) from (" +
        sums(c.finer, c.unit) + ") f full join (" + sums(c.coarser, c.unit) +
        ") k using (sensorid, data, tagmtconnectid, valor)";
    const std::string result = q(sql);
    EXPECT_EQ(result.substr(0, result.find(' ')), "0")
        << c.finer << " against " << c.coarser << ": " << result;
    EXPECT_NE(result, "0 of 0") << c.coarser;
  }
}

TEST_F(DemoData, EveryHourAccountsForEachSecondOnce) {
  // Tags other than the part counter spend exactly 3600 s per hour in their values; only the hour in progress
  // at generation time, one per machine and tag, has fewer.
  EXPECT_EQ(
      q("select count(*) from (select c.id, ct.tagmtconnectid, sum(tempo) as s from consolidadohora c join "
        "consolidadohoratag ct on ct.consolidadohoraid = c.id join consolidadohoravalor cv on "
        "cv.consolidadohoratagid = ct.id where ct.tagmtconnectid <> '97' group by 1, 2) x where s <> 3600"),
      std::to_string(kMachines * 4));
  // The part counter moves only in ACTIVE seconds.
  EXPECT_EQ(
      q("select count(*) from consolidadohora c join consolidadohoratag p on p.consolidadohoraid = c.id and "
        "p.tagmtconnectid = '97' join consolidadohoravalor pv on pv.consolidadohoratagid = p.id where "
        "pv.tempo > 0 and not exists (select 1 from consolidadohoratag a join consolidadohoravalor av on "
        "av.consolidadohoratagid = a.id where a.consolidadohoraid = c.id and a.tagmtconnectid = '99' and "
        "av.valor = 'ACTIVE')"),
      "0");
}

TEST_F(DemoData, ReadingsChainFromOneChangeToTheNext) {
  // Each change names the value before it and how long that value lasted since the previous change.
  EXPECT_EQ(
      q("select count(*) from (select valoranterior, tempoantacumuladoseg, lag(valor) over w as pv, "
        "extract(epoch from datahora - lag(datahora) over w) as secs from resumodetalhes where "
        "alterouestado = 1 and tagmtconnectid <> '97' window w as (partition by sensor_id, tagmtconnectid "
        "order by datahora)) x where pv is not null and (pv <> valoranterior or secs <> "
        "tempoantacumuladoseg)"),
      "0");
  EXPECT_NE(q("select count(*) from resumodetalhes where alterouestado = 0"), "0");
  // Both kinds of entries for every machine.
  EXPECT_EQ(
      q("select count(*) from tequipamento e where not exists (select 1 from talarme where tsensor_id = "
        "e.tsensor_id and talarme_tipo = 'MENSAGEM')"),
      "0");
  EXPECT_NE(q("select count(*) from talarme where talarme_tipo = 'ALARME'"), "0");
}

TEST_F(DemoData, RecentWindowsHoldActivityPulsesAndReadingsForEveryMachine) {
  EXPECT_EQ(
      q("select count(*) from tequipamento e where not exists (select 1 from consolidadodia c join "
        "consolidadodiatag ct on ct.consolidadodiaid = c.id join consolidadodiavalor cv on "
        "cv.consolidadodiatagid = ct.id where c.sensorid = e.tsensor_id and tagmtconnectid = '99' and "
        "valor = 'ACTIVE' and tempo > 0 and data >= (select max(data) from consolidadodia) - interval '7 "
        "days')"),
      "0");
  EXPECT_EQ(
      q("select count(*) from tequipamento e where (select sum(tempo) from consolidadodia c join "
        "consolidadodiatag ct on ct.consolidadodiaid = c.id join consolidadodiavalor cv on "
        "cv.consolidadodiatagid = ct.id where c.sensorid = e.tsensor_id and tagmtconnectid = '97') > 0"),
      std::to_string(kMachines));
  // The execution state is reported at least once an hour, so the last hour of every machine has readings.
  EXPECT_EQ(
      q("select count(*) from tequipamento e where not exists (select 1 from resumodetalhes r where "
        "r.sensor_id = e.tsensor_id and tagmtconnectid = '99' and datahora > (select max(datahora) from "
        "resumodetalhes l where l.sensor_id = e.tsensor_id) - interval '1 hour')"),
      "0");
}

// The history of a site ends at the generation moment moved as the service moves a date word's window for its
// user: by the user's offset, split as (ceil(hours), ceil(rest in minutes)), unless that equals the host's.
TEST(DemoDataClock, HistoryEndsWhereTheServiceLooksForEachUser) {
  WEBAPI_REQUIRE_PG();
  struct TCase {
    const char* zone;
    const char* ends;  // offset, latest hour row, seconds of tag 99 in it; 12:34:56 UTC generation
  };
  const TCase cases[] = {
      {"'UTC'",
       "-3 2026-03-04 09:00 2096, 0 2026-03-04 12:00 2096, 1 2026-03-04 13:00 2096, "
       "5.5 2026-03-04 18:00 296"},
      // A host on UTC-3: the user on -3 matches it and is not moved; the one on 0 is moved by nothing.
      {"interval '-03:00' hour to minute",
       "-3 2026-03-04 09:00 2096, 0 2026-03-04 09:00 2096, "
       "1 2026-03-04 10:00 2096, 5.5 2026-03-04 15:00 296"},
      // A host on +05:30 is split (5, 30) but the user on 5.5 as (6, -30): they differ, so that user moves.
      {"interval '+05:30' hour to minute",
       "-3 2026-03-04 15:00 296, 0 2026-03-04 18:00 296, "
       "1 2026-03-04 19:00 296, 5.5 2026-03-04 23:00 2096"},
  };
  for (const TCase& c : cases) {
    TPgTestDatabase db;
    db.Exec(generate(c.zone, "2026-03-04 12:34:56+00", 4, 1));
    EXPECT_EQ(scalar(db.Name(), kSiteEnds), c.ends) << c.zone;
  }
}

}  // namespace
}  // namespace webapi
