// One summary request's data access: the DAO (connect, key check, summary of N readings, disconnect) against
// the same statements on bare libpq with every field copied as text, the yardstick. The ratio is what our
// layer adds: the :name rewrite, binding, and turning fields into records with their time stamps parsed.
//
// Needs a PostgreSQL server: WEBAPI_BENCH_PGHOST / PGPORT / PGUSER (else WEBAPI_TEST_PG*), as
// bench/pgSummary.sh provides. A database is created for the run and dropped afterwards.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "webapi.dao.pgCommons.hpp"
#include "webapi.dao.pgDaoFactory.hpp"
#include "webapi.db.statement.hpp"

namespace {

using namespace webapi;

// Sets both the readings inserted and the largest benchmark argument. The last reading falls 9,999
// seconds after midnight, at 02:46:39, so the whole range stays within the single day that
// isoAfter can write.
constexpr int kMaxRows = 10000;

// A variable that is set but empty counts as unset, so the search goes on to the second name and
// then to the fallback.
std::string env(const char* name, const char* fallbackName, const char* fallback) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(fallbackName); v != nullptr && *v != '\0') return v;
  return fallback;
}

// Each instance reads the environment afresh. The process id in the name keeps simultaneous runs
// on one server apart, and stays the same for every instance within a run.
struct TServer {
  std::string host = env("WEBAPI_BENCH_PGHOST", "WEBAPI_TEST_PGHOST", "");
  std::string port = env("WEBAPI_BENCH_PGPORT", "WEBAPI_TEST_PGPORT", "");
  std::string user = env("WEBAPI_BENCH_PGUSER", "WEBAPI_TEST_PGUSER", "postgres");
  std::string admin = env("WEBAPI_BENCH_PGDATABASE", "WEBAPI_TEST_PGDATABASE", "postgres");
  std::string name = "webapi_bench_" + std::to_string(::getpid());
};

using TConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using TResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The key and value arrays run in parallel and end at the null pointer. The connection is owned
// before its status is checked, so a failed one is still released when the exception leaves, after
// its message has been copied.
TConn connectTo(const TServer& s, const std::string& database) {
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), database.c_str(), nullptr};
  TConn conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  return conn;
}

// Accepts statements with or without rows. PQexec takes several statements separated by
// semicolons, runs them as one transaction unless they say otherwise, and stops at the first
// error, which is thrown here.
void exec(PGconn* conn, const std::string& sql) {
  TResult r(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    throw std::runtime_error(PQresultErrorMessage(r.get()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One user, one integration, one machine with kMaxRows readings a second apart from 2022-03-10 00:00.
class TBenchDatabase {
 public:
  TBenchDatabase() {
    // Goes through the admin database because the new one does not exist yet. It is sent alone, as
    // PostgreSQL refuses to create a database inside a transaction block.
    exec(connectTo(FServer, FServer.admin).get(), "create database " + FServer.name);
    const TConn conn = connectTo(FServer, FServer.name);
    exec(conn.get(), readFile(std::string(WEBAPI_SOURCE_DIR) + "/db/schema.sql"));
    // The user and key inserted here must match those both summary benchmarks send. Even seconds
    // change from STOPPED to ACTIVE and odd ones back, so every reading is a change. The closing
    // analyze gives the planner statistics on the freshly filled tables.
    exec(conn.get(), R"sql(
      insert into ttimezone values (1, -3);
      insert into tusuario values (1, 'benchuser', 1);
      insert into tapiintegra values (1, 1, 'benchkey');
      insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values (1, 'S1', 'Lathe');
      insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1);
      insert into ttagmtconnect values ('99', 'Availability', 'Machine state', '');
      insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                                  tempoantacumuladoseg)
        select timestamp '2022-03-10' + i * interval '1 second', 'S1', '99',
               case when i % 2 = 0 then 'ACTIVE' else 'STOPPED' end,
               case when i % 2 = 0 then 'STOPPED' else 'ACTIVE' end, 1, i
        from generate_series(0, )sql" +
                         std::to_string(kMaxRows - 1) + ") i; analyze;");
  }
  // Drops over the admin database, since a session cannot drop the one it is connected to; force
  // ends sessions still open on it. Errors are only printed, because an exception leaving a
  // destructor would end the program.
  ~TBenchDatabase() {
    try {
      exec(connectTo(FServer, FServer.admin).get(),
           "drop database if exists " + FServer.name + " with (force)");
    } catch (const std::exception& e) {
      std::cerr << "cannot drop " << FServer.name << ": " << e.what() << '\n';
    }
  }

  const TServer& Server() const { return FServer; }
  // The port must be numeric, or stoi throws. main has already turned away an empty one.
  TApiSettings Settings() const {
    TApiSettings s;
    s.Database.Fill(FServer.host, std::stoi(FServer.port), FServer.name, FServer.user, "", "PG");
    return s;
  }

 private:
  TServer FServer;
};

// Created on the first call and destroyed after main returns, which is when the database is
// dropped.
TBenchDatabase& database() {
  static TBenchDatabase db;
  return db;
}

// "2022-03-10T00:00:00" plus `seconds`, as a request writes it.
std::string isoAfter(int seconds) {
  char text[32];
  // For 9,999 seconds this gives 2 hours, 46 minutes and 39 seconds. The date is fixed, so from
  // 86,400 on the hour would pass 23.
  std::snprintf(text, sizeof text, "2022-03-10T%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

void BM_SummaryDao(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const TPgDaoFactory factory(database().Settings());
  THttpRequest http;
  http.Command = "GET";
  http.Document = "/api/v1/benchuser/benchkey/summary";
  // Both ends are included: 10 rows ask for 00:00:00 to 00:00:09.
  http.Params = {"start_time=" + isoAfter(0), "end_time=" + isoAfter(rows - 1)};
  const TRequestInfo request(http, "", "");
  for (auto _ : state) {
    // A new DAO in every iteration, to match the new connection the bare version opens in its
    // loop.
    const auto dao = factory.CreateSummaryDao();
    if (!dao->isValidApiKey(request)) throw std::runtime_error("key refused");
    const TSummaryList list = dao->GetSummary(request);
    if (list.size() != static_cast<std::size_t>(rows)) throw std::runtime_error("wrong row count");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SummaryBareLibpq(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const TServer& s = database().Server();
  std::string summary(kSqlSummary);
  // The request in BM_SummaryDao sets only the time range, so the optional filters become empty
  // text here. Each placeholder must occur in the template, or replace throws out_of_range.
  for (const std::string_view placeholder : {kSerialFilter, kTagFilter, kChangedOnlyFilter})
    summary.replace(summary.find(placeholder), placeholder.size(), "");
  // Both rewrites happen before the loop, so the yardstick does not pay for them.
  const std::string summarySql = RewriteNamedParams(summary).Text;
  const std::string keySql = RewriteNamedParams(kSqlIsValidApiKey).Text;
  const std::string start = "2022-03-10 00:00:00";
  // Dropping the first 11 characters, "2022-03-10T", leaves the time alone.
  const std::string end = "2022-03-10 " + isoAfter(rows - 1).substr(11);
  for (auto _ : state) {
    const TConn conn = connectTo(s, s.name);
    const char* keys[] = {"benchuser", "benchkey"};
    const TResult ok(PQexecParams(conn.get(), keySql.c_str(), 2, nullptr, keys, nullptr, nullptr, 0),
                     &PQclear);
    if (PQntuples(ok.get()) != 1) throw std::runtime_error("key refused");
    // The order must follow the parameter numbers in the rewritten text. Passing no types leaves
    // the server to infer them, and the final 0 asks for results as text.
    const char* values[] = {"benchuser", "benchkey", start.c_str(), end.c_str()};
    const TResult r(PQexecParams(conn.get(), summarySql.c_str(), 4, nullptr, values, nullptr, nullptr, 0),
                    &PQclear);
    const int n = PQntuples(r.get()), columns = PQnfields(r.get());
    // A failed query has no rows, so this one test catches errors too and adds the server's
    // message.
    if (n != rows) throw std::runtime_error(std::string("wrong row count: ") + PQresultErrorMessage(r.get()));
    std::vector<std::string> fields;
    fields.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(columns));
    for (int row = 0; row < n; ++row)
      for (int c = 0; c < columns; ++c)
        fields.emplace_back(PQgetvalue(r.get(), row, c),
                            static_cast<std::size_t>(PQgetlength(r.get(), row, c)));
    benchmark::DoNotOptimize(fields.data());
  }
  // Counts rows rather than requests, so the rate can be compared across the three sizes.
  state.SetItemsProcessed(state.iterations() * rows);
}

// The statement rewrite alone, on the longest template.
void BM_RewriteNamedParams(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RewriteNamedParams(kSqlSummary));
}

BENCHMARK(BM_SummaryBareLibpq)->Arg(10)->Arg(1000)->Arg(kMaxRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryDao)->Arg(10)->Arg(1000)->Arg(kMaxRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteNamedParams);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (TServer().host.empty() || TServer().port.empty()) {
    std::cerr
        << "needs PostgreSQL: run bench/pgSummary.sh, or set WEBAPI_BENCH_PGHOST and WEBAPI_BENCH_PGPORT\n";
    return 2;
  }
  // Builds and fills the database now, so that no benchmark's timing includes it.
  database();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
