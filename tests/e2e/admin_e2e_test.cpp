// The admin listener of the built executable, over curl, against the test servers and a cluster of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/pg_fixture.hpp"
#include "support/processes.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"
#include "webapi.version.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;
using webapi::test::readFile;

using test::freePort;
using test::sh;

using test::TServiceProcess;

// A free port other than `taken`, for the admin listener beside the API's.
std::uint16_t freePortBut(std::uint16_t taken) {
  std::uint16_t port = freePort();
  while (port == taken) port = freePort();
  return port;
}

// The code stays 0 when no HTTP answer came: curl then prints 000, which atoi reads as 0.
struct TAnswer {
  int code = 0;
  std::string body;
};

// Runs the curl program through the shell. The body goes to a file in a fresh temporary folder, so
// that the output holds nothing but the status code written by -w. -g keeps curl from reading
// braces and brackets in the URL as patterns. The options are pasted in unquoted, so that one
// string can carry several arguments; the URL stands in single quotes, which keep '?' and '&' from
// the shell, so it must not contain a single quote itself.
TAnswer curl(const std::string& options, const std::string& url) {
  char templ[] = "/tmp/webapi-curl-XXXXXX";
  const fs::path dir = mkdtemp(templ);
  TAnswer r;
  r.code = std::atoi(sh("curl -s -g --max-time 30 -o " + (dir / "body").string() + " -w '%{http_code}' " +
                        options + " '" + url + "'")
                         .c_str());
  r.body = readFile(dir / "body");
  fs::remove_all(dir);
  return r;
}

// Builds a configuration with the database, the broker and the two ports. TDemoService finds the
// only_ssl line by its text and inserts further [http] settings after it, so that line must keep
// its wording and its section.
std::string conf(const std::string& pgHost, const std::string& pgPort, const std::string& database,
                 const std::string& user, std::uint16_t apiPort, std::uint16_t adminPort) {
  const test::TMqttEnv mqtt;
  return "[database]\nhostname=" + pgHost + "\nport=" + pgPort + "\ndatabase=" + database +
         "\nusername=" + user + "\npassword=\n[mqtt]\nhostname=" + mqtt.host + "\nport=" + mqtt.port +
         "\n[http]\nlisten_port=" + std::to_string(apiPort) +
         "\nonly_ssl=0\n[admin]\nport=" + std::to_string(adminPort) + "\n";
}

// The version member of the admin answers.
const std::string version = "\"version\":\"" + std::string(kServiceVersion) + "\"";

// The value of one series in a /metrics text; -1 when it is missing.
double sample(const std::string& metrics, const std::string& series) {
  // The line break before and the space after make this match a whole series name: "a_total" finds
  // neither "x_a_total 3" nor "a_total{b="c"} 3". The number starts behind the name and these two
  // characters, hence the 2 below. A series on the very first line would count as missing.
  const std::size_t at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + series.size() + 2));
}

TEST(AdminE2E, LiveAndReadyAnswerAndMetricsCountARunOfRequestsExactly) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  const test::TPgTestDatabase db;
  const test::TPgEnv env;
  const std::uint16_t apiPort = freePort();
  const std::uint16_t adminPort = freePortBut(apiPort);
  TServiceProcess svc;
  svc.Conf(conf(env.host, env.port, db.Name(), env.user, apiPort, adminPort));
  ASSERT_TRUE(svc.Start(apiPort, adminPort)) << svc.Output();
  const std::string admin = "http://127.0.0.1:" + std::to_string(adminPort);
  const std::string api = "http://127.0.0.1:" + std::to_string(apiPort);

  const TAnswer live = curl("", admin + "/live");
  EXPECT_EQ(live.code, 200);
  EXPECT_EQ(live.body, R"({"status":"ok",)" + version + "}");
  const TAnswer ready = curl("", admin + "/ready");
  EXPECT_EQ(ready.code, 200) << ready.body;
  EXPECT_EQ(ready.body,
            R"({"status":"ok",)" + version + R"(,"database":"ok","broker":"unchecked","draining":false})");
  EXPECT_EQ(curl("", admin + "/nothing").code, 404);
  EXPECT_EQ(curl("", admin + "/api/v1/info").code, 404);  // the admin port serves no API

  // Keys that must never show up in a label, in both path forms.
  const std::string userKey = "uSeRkEy0123456789ab", apiKey = "aPiKeY0123456789abcde";
  const struct {
    std::string options;
    std::string path;
    const char* word;
  } requests[] = {
      {"", "/api/v1/" + userKey + "/" + apiKey + "/info", "info"},
      {"", "/api/v1/" + userKey + "/" + apiKey + "/info", "info"},
      {"", "/api/v1/" + userKey + "/" + apiKey + "/summary?today", "summary"},
      {"-u " + userKey + ":" + apiKey, "/api/v1/taglist", "taglist"},
      {"-u " + userKey + ":" + apiKey, "/api/v1/currentstate", "currentstate"},
      {"", "/api/v1/" + userKey + "/" + apiKey + "/nosuchword", "other"},
      {"", "/api/v1/" + userKey + "/" + apiKey, "info"},
      {"", "/api/v2/" + userKey + "/" + apiKey + "/info", "info"},
      {"-X POST", "/api/v1/" + userKey + "/" + apiKey + "/alarm", "alarm"},
      {"", "/elsewhere", "other"},
  };
  std::map<std::string, int> expected;  // "resource=...,status=..." -> count
  int refused = 0;
  for (const auto& r : requests) {
    const int code = curl(r.options, api + r.path).code;
    ASSERT_NE(code, 0) << r.path;
    const std::string status =
        code == 200 || code == 400 || code == 401 || code == 404 || code == 429 || code == 501
            ? std::to_string(code)
            : "other";
    ++expected["torvane_http_requests_total{resource=\"" + std::string(r.word) + "\",status=\"" + status +
               "\"}"];
    if (code == 401) ++refused;
  }
  EXPECT_GT(refused, 0);  // keys unknown to the database are refused

  const TAnswer metrics = curl("", admin + "/metrics");
  ASSERT_EQ(metrics.code, 200);
  const std::string& m = metrics.body;
  // Every series of the request counter: the ones asked exactly as often as asked, every other one zero.
  const std::regex series(R"(\n(torvane_http_requests_total\{[^}]*\}) (\d+))");
  int seen = 0;
  for (auto it = std::sregex_iterator(m.begin(), m.end(), series); it != std::sregex_iterator(); ++it) {
    ++seen;
    const auto found = expected.find((*it)[1]);
    EXPECT_EQ(std::stoi((*it)[2]), found == expected.end() ? 0 : found->second) << (*it)[1];
  }
  EXPECT_EQ(seen, 10 * 7);
  EXPECT_EQ(sample(m, "torvane_http_request_duration_seconds_count"), 10);
  EXPECT_EQ(sample(m, "torvane_http_request_duration_seconds_bucket{le=\"+Inf\"}"), 10);
  EXPECT_EQ(sample(m, "torvane_refused_keys_total"), refused);
  // The one refusal family tells the same 401s apart by reason, and has none answered 429 here.
  EXPECT_EQ(sample(m, R"(torvane_keys_refused_total{reason="database"})") +
                sample(m, R"(torvane_keys_refused_total{reason="form"})") +
                sample(m, R"(torvane_keys_refused_total{reason="remembered"})"),
            refused);
  EXPECT_GT(sample(m, R"(torvane_keys_refused_total{reason="database"})"), 0);
  EXPECT_EQ(sample(m, R"(torvane_keys_refused_total{reason="limited"})"), 0);
  EXPECT_EQ(sample(m, "torvane_http_requests_in_flight"), 0);
  EXPECT_GT(sample(m, "torvane_db_connect_duration_seconds_count"), 0);
  EXPECT_GT(sample(m, "torvane_db_statement_duration_seconds_count"), 0);
  EXPECT_GE(sample(m, "torvane_log_pending_lines"), 0);
  EXPECT_EQ(sample(m, "torvane_log_dropped_lines"), 0);
  // Counted by the components themselves: no failures below the dispatcher here, every session closed.
  EXPECT_EQ(sample(m, "torvane_request_failures_total{class=\"db_connection\"}"), 0);
  EXPECT_EQ(sample(m, "torvane_keys_refused_limited_total"), 0);
  EXPECT_GE(sample(m, "torvane_keys_refused_unchecked_total{reason=\"remembered\"}"), 0);
  EXPECT_EQ(sample(m, "torvane_db_sessions_open"), 0);
  for (const std::string& secret : {userKey, apiKey, std::string("nosuchword"), std::string("elsewhere")})
    EXPECT_EQ(m.find(secret), std::string::npos) << secret;

  // The admin requests are not in the access log; the API requests are, as always.
  ASSERT_EQ(svc.Stop(), 0);
  std::string log;
  for (const auto& f : fs::directory_iterator(svc.Dir / "log")) log += readFile(f.path());
  EXPECT_EQ(log.find("/metrics"), std::string::npos);
  EXPECT_EQ(log.find("/ready"), std::string::npos);
  EXPECT_NE(log.find("[NOTICE] Admin endpoint listens on 127.0.0.1:" + std::to_string(adminPort)),
            std::string::npos);
  EXPECT_NE(log.find("/elsewhere"), std::string::npos);
}

// A cluster of this test's own, stopped under the running service: the shared one stays up for the others.
TEST(AdminE2E, ReadyTurns503WithTheDatabaseStoppedAndBackWhenItReturns) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  char templ[] = "/tmp/webapi-admin-pg-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path pgDir = templ;
  fs::permissions(pgDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::string servers = std::string(WEBAPI_SOURCE_DIR) + "/scripts/lib/servers.sh";
  const std::string pgPort = std::to_string(freePort());
  const std::string start =
      "bash -c '. " + servers + " && pg_start " + pgDir.string() + " " + pgPort + "' 2>&1";
  const std::string stop = "bash -c '. " + servers + " && pg_stop " + pgDir.string() + "' 2>&1";
  struct TCleanup {
    std::string stop;
    fs::path dir;
    ~TCleanup() {
      sh(stop);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{stop, pgDir};
  int rc = 0;
  const std::string started = sh(start, &rc);
  ASSERT_EQ(rc, 0) << started;

  const std::uint16_t apiPort = freePort();
  const std::uint16_t adminPort = freePortBut(apiPort);
  TServiceProcess svc;
  // Both checks named; a primary is never held to the replay lag, however long it has been idle.
  svc.Conf(conf("127.0.0.1", pgPort, "postgres", "postgres", apiPort, adminPort) +
           "ready_checks=database,broker\n[database]\nmax_replay_lag_seconds=1\n");
  ASSERT_TRUE(svc.Start(apiPort, adminPort)) << svc.Output();
  const std::string ready = "http://127.0.0.1:" + std::to_string(adminPort) + "/ready";
  EXPECT_EQ(curl("", ready).code, 200);

  sh(stop, &rc);
  ASSERT_EQ(rc, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the reuse of the last check
  const TAnswer down = curl("", ready);
  EXPECT_EQ(down.code, 503);
  EXPECT_NE(down.body.find(R"("status":"unavailable",)" + version + R"(,"database":"unavailable")"),
            std::string::npos)
      << down.body;
  EXPECT_NE(down.body.find(R"("broker":"ok")"), std::string::npos) << down.body;
  EXPECT_EQ(curl("", "http://127.0.0.1:" + std::to_string(adminPort) + "/live").code, 200);

  ASSERT_EQ(sh(start, &rc), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(curl("", ready).code, 200);
  // The reason is the log's, not the answer's.
  EXPECT_EQ(down.body.find("_error"), std::string::npos) << down.body;
  EXPECT_EQ(svc.Stop(), 0);
}

// A database server that accepts connections and never answers their start-up: the requests wait for the
// connect's time-out, the admin listener and the endpoint's own answers go on meanwhile.
TEST(AdminE2E, LiveAnswersWhileRequestsWaitForADatabaseThatNeverAnswersTheirConnect) {
  WEBAPI_REQUIRE_MQTT();
  const std::uint16_t apiPort = freePort();
  const std::uint16_t adminPort = freePortBut(apiPort);
  std::string settings = conf("127.0.0.1", std::to_string(test::SilentListenerPort()), "postgres", "postgres",
                              apiPort, adminPort);
  settings.replace(settings.find("password=\n"), 10, "password=\nconnect_timeout=2\n");
  TServiceProcess svc;
  svc.Conf(settings);
  ASSERT_TRUE(svc.Start(apiPort, adminPort)) << svc.Output();
  const std::string api = "http://127.0.0.1:" + std::to_string(apiPort);
  std::vector<int> codes(8);
  std::vector<std::thread> waiting;
  for (int& code : codes) waiting.emplace_back([&] { code = curl("", api + "/api/v1/usr/key/info").code; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they wait for their connects now
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(curl("", "http://127.0.0.1:" + std::to_string(adminPort) + "/live").code, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(curl("", api + "/api/v2/x").code, 404);
  }
  for (std::thread& t : waiting) t.join();
  for (const int code : codes) EXPECT_EQ(code, 501);
  EXPECT_EQ(svc.Stop(), 0);
}

// The first field of the first row of a statement in the test's database.
std::string scalar(const std::string& database, const std::string& sql) {
  const test::TPgEnv env;
  // The two arrays run in parallel, and the null pointer at the end of each tells libpq where the
  // list stops.
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {env.host.c_str(), env.port.c_str(), env.user.c_str(), database.c_str(), nullptr};
  // A failed connection is not checked here: PQexec then yields no PGRES_TUPLES_OK either, so it
  // ends in the throw below with the connection's message. The result is declared after the
  // connection and therefore freed before it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  // No row gives an empty string, and so does a NULL field, for which libpq returns empty text; a
  // caller cannot tell the two apart.
  return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
}

// The service, with its admin listener and httpExtra in [http], over an installation made by the demo data
// generator (one machine per site, four sites; two days of history ending now); Keys are those of its first
// API integration.
struct TDemoService {
  // Does all the setup in the constructor and reports through Started, as gtest's ASSERT macros
  // cannot be used in a constructor. A test must check Started before it uses the keys or the
  // ports.
  explicit TDemoService(const std::string& httpExtra = "") {
    // Objects in pg_temp belong to a single session, so the script and the calls of its functions
    // go out in one Exec. The time zone is set first, so that it holds for everything after it.
    db.Exec("set time zone 'UTC';\n" + readFile(std::string(WEBAPI_SOURCE_DIR) + "/db/demo.sql") +
            "\nselect pg_temp.demo_installation(4);\nselect pg_temp.demo_history(now(), 2, 0.25);\n");
    // scalar returns one field, so both keys come back joined by a colon and are split at the
    // first one: "u1:k2" gives "u1" and "k2".
    const std::string pair =
        scalar(db.Name(),
               "select tusuario_key || ':' || tapiintegra_codigo from tusuario join tapiintegra "
               "using (tusuario_id) order by tapiintegra_id limit 1");
    const std::size_t colon = pair.find(':');
    // Without a key pair the service is not started and Started stays false.
    if (colon == std::string::npos) return;
    Keys = {pair.substr(0, colon), pair.substr(colon + 1)};
    std::string settings = conf(env.host, env.port, db.Name(), env.user, ApiPort, AdminPort);
    // 11 is the length of "only_ssl=0\n". The line is put back with the extra settings behind it,
    // so they land in [http], ahead of the [admin] section. If the line were not found, replace
    // would throw.
    settings.replace(settings.find("only_ssl=0\n"), 11, "only_ssl=0\n" + httpExtra);
    Svc.Conf(settings);
    Started = Svc.Start(ApiPort, AdminPort);
  }

  // The order of the members matters. They are initialised from top to bottom before the
  // constructor's body runs, so AdminPort can be compared with ApiPort; they are destroyed in
  // reverse, so Svc goes before the database it uses.
  const test::TPgTestDatabase db;
  const test::TPgEnv env;
  std::pair<std::string, std::string> Keys;
  const std::uint16_t ApiPort = freePort();
  const std::uint16_t AdminPort = freePortBut(ApiPort);
  TServiceProcess Svc;
  bool Started = false;
};

// The documented paths of a description, each as its segments ("{...}" stands for any one segment).
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> out;
  // Starts behind the leading '/': "/api/v1" gives "api" and "v1". The "<=" in the loop lets a
  // trailing slash count as an empty last segment, so "/a/" gives "a" and "" and does not match
  // "/a".
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The documented path a request path falls under: a literal match before a templated one, as OpenAPI reads
// it.
std::string documentedPath(const rapidjson::Value& paths, const std::string& requestPath) {
  const auto asked = segmentsOf(requestPath);
  std::string best;
  // Starts below zero so that a path made of templates alone, with no literal segment, can still
  // be chosen.
  int bestLiterals = -1;
  for (auto it = paths.MemberBegin(); it != paths.MemberEnd(); ++it) {
    const auto doc = segmentsOf(it->name.GetString());
    // A template stands for exactly one segment, so paths of different length cannot match.
    if (doc.size() != asked.size()) continue;
    int literals = 0;
    bool match = true;
    for (std::size_t i = 0; i < doc.size() && match; ++i) {
      if (doc[i].size() > 1 && doc[i].front() == '{') continue;
      match = doc[i] == asked[i];
      ++literals;
    }
    // The path with the most literal segments wins, in whatever order the paths are listed: for
    // "/a/b", a documented "/a/b" scores 2 and "/a/{x}" scores 1. On a tie the earlier one stays.
    if (match && literals > bestLiterals) {
      best = it->name.GetString();
      bestLiterals = literals;
    }
  }
  return best;
}

// Why a value does not fit a schema of the description (its components beside it, so that references
// resolve); empty when it fits.
std::string misfit(const rapidjson::Document& description, const rapidjson::Value& schemaOfValue,
                   const rapidjson::Value& value) {
  rapidjson::Document schema;
  schema.SetObject();
  auto& alloc = schema.GetAllocator();
  // This and the schema below are deep copies made with the new document's allocator. AddMember
  // and PushBack take over the value they are given, and the description has to stay whole for the
  // next call.
  rapidjson::Value components(description["components"], alloc);
  schema.AddMember("components", components, alloc);
  // The wanted schema becomes the single entry of allOf, so its own members need not be merged
  // into the root, where the components sit.
  rapidjson::Value allOf(rapidjson::kArrayType);
  allOf.PushBack(rapidjson::Value(schemaOfValue, alloc), alloc);
  schema.AddMember("allOf", allOf, alloc);
  // The validator refers to the compiled schema and does not copy it, so this must live as long as
  // the validator does.
  const rapidjson::SchemaDocument compiled(schema);
  rapidjson::SchemaValidator validator(compiled);
  if (value.Accept(validator)) return {};
  // The message names the broken keyword, its place in the schema and the offending place in the
  // value, both as URI fragments.
  rapidjson::StringBuffer schemaAt, valueAt;
  validator.GetInvalidSchemaPointer().StringifyUriFragment(schemaAt);
  validator.GetInvalidDocumentPointer().StringifyUriFragment(valueAt);
  return std::string(validator.GetInvalidSchemaKeyword()) + " at " + schemaAt.GetString() + ", value at " +
         valueAt.GetString();
}

// The description served on the admin port against the real answers of the service on an installation made by
// the demo data generator: every path and status answered is documented, every body fits its schema.
TEST(AdminE2E, OpenApiDescriptionMatchesTheAnswersOfEveryResource) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TDemoService demo;
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const auto& [userKey, apiKey] = demo.Keys;
  const std::uint16_t apiPort = demo.ApiPort, adminPort = demo.AdminPort;
  TServiceProcess& svc = demo.Svc;

  const TAnswer served = curl("", "http://127.0.0.1:" + std::to_string(adminPort) + "/openapi.json");
  ASSERT_EQ(served.code, 200);
  // The service must hand out the file in docs unchanged, so what is checked below holds for that
  // file too.
  EXPECT_EQ(served.body, readFile(std::string(WEBAPI_SOURCE_DIR) + "/docs/openapi.json"));
  rapidjson::Document description;
  description.Parse(served.body.c_str());
  ASSERT_FALSE(description.HasParseError());
  EXPECT_STREQ(description["openapi"].GetString(), "3.1.0");
  const rapidjson::Value& paths = description["paths"];

  const std::string keyed = "/api/v1/" + userKey + "/" + apiKey;
  const std::string basic = "-u " + userKey + ":" + apiKey;
  // The query is kept apart because only the path is looked up in the description. Keys are sent
  // both in the path and as Basic credentials, since each form has documented paths of its own.
  // The last row expects resource words to be matched in their exact letter case.
  const struct {
    std::string options;
    std::string path;
    std::string query;
    int code;
  } cases[] = {
      {"", keyed, "", 200},
      {"", keyed + "/info", "?serial=nosuch,other", 200},
      {basic, "/api/v1", "", 200},
      {basic, "/api/v1/info", "", 200},
      {"", keyed + "/taglist", "", 200},
      {"", keyed + "/currentstate", "", 200},
      {"", keyed + "/summary", "?last24hours", 200},
      {basic, "/api/v1/summary", "?today&changedonly&tagid=99", 200},
      {"", keyed + "/summary", "", 400},
      {"", keyed + "/summary", "?start_time=yesterday", 400},
      {"", keyed + "/consolidated", "?hourly&last24hours", 200},
      {basic, "/api/v1/consolidated", "?daily&last7days", 200},
      {"", keyed + "/consolidated", "?weekly&start_time=2020-01-01&end_time=2099-01-01", 200},
      {"", keyed + "/consolidated", "?monthly&last28days", 200},
      {"", keyed + "/consolidated", "?today", 400},
      {"", keyed + "/overallactive", "", 200},
      {basic, "/api/v1/totalpulses", "", 200},
      {"", keyed + "/alarm", "?last7days", 200},
      {"", keyed + "/message", "?last7days", 200},
      {"", "/api/v1/nobody/nokey/info", "", 401},
      {"-u nobody:nokey", "/api/v1/summary", "?today", 401},
      {"", keyed + "/nosuchword", "", 404},
      {basic, "/api/v1/INFO", "", 404},
  };
  for (const auto& c : cases) {
    const TAnswer r = curl(c.options, "http://127.0.0.1:" + std::to_string(apiPort) + c.path + c.query);
    EXPECT_EQ(r.code, c.code) << c.path << c.query;
    // An unknown path or status must end the test with an ASSERT, because rapidjson's operator[]
    // needs the member to exist.
    const std::string documented = documentedPath(paths, c.path);
    ASSERT_FALSE(documented.empty()) << "undocumented path " << c.path;
    const rapidjson::Value& responses = paths[documented.c_str()]["get"]["responses"];
    const std::string code = std::to_string(r.code);
    ASSERT_TRUE(responses.HasMember(code.c_str())) << documented << " does not document " << code;
    // This service runs without problem_details, so a refusal has an empty body and there is
    // nothing to hold against a schema.
    if (r.code != 200) {
      EXPECT_TRUE(r.body.empty()) << c.path;
      continue;
    }
    rapidjson::Document body;
    body.Parse(r.body.c_str());
    ASSERT_FALSE(body.HasParseError()) << c.path << c.query;
    const std::string why =
        misfit(description, responses[code.c_str()]["content"]["application/json"]["schema"], body);
    if (!why.empty()) ADD_FAILURE() << c.path << c.query << " does not fit " << documented << ": " << why;
  }
  // The examples a reader copies from fit their schemas too.
  for (auto it = paths.MemberBegin(); it != paths.MemberEnd(); ++it) {
    const rapidjson::Value& responses = it->value["get"]["responses"];
    if (!responses.HasMember("200")) continue;
    const rapidjson::Value& content = responses["200"]["content"]["application/json"];
    ASSERT_TRUE(content.HasMember("example")) << it->name.GetString();
    const std::string why = misfit(description, content["schema"], content["example"]);
    EXPECT_TRUE(why.empty()) << "the example of " << it->name.GetString() << " does not fit: " << why;
  }
  EXPECT_EQ(svc.Stop(), 0);
}

// Every snippet of docs/clients.md, run as a reader would paste it, against the demo data: each ends well and
// prints what it fetched.
TEST(AdminE2E, ClientSnippetsRunAgainstTheDemoData) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TDemoService demo("problem_details=1\n");
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const auto& [userKey, apiKey] = demo.Keys;
  const std::uint16_t apiPort = demo.ApiPort;
  TServiceProcess& svc = demo.Svc;

  const std::string doc = readFile(std::string(WEBAPI_SOURCE_DIR) + "/docs/clients.md");
  // The fence is the opening line of a block, and the first block with that line is the one run.
  // The last member is text that the output must contain.
  const struct {
    std::string fence;
    std::string file;
    std::string run;
    std::string shows;
  } languages[] = {
      {"```sh\n", "snippet.sh", "bash -eu", R"("serial":)"},
      {"```python\n", "snippet.py", "python3", "machines"},
      {"```js\n", "snippet.mjs", "node", "machines"},
  };
  // Assignments in front of a command apply to that one process. The values are not quoted, so
  // they must be free of characters special to the shell.
  const std::string environment = "TORVANE_URL=http://127.0.0.1:" + std::to_string(apiPort) +
                                  " TORVANE_USER=" + userKey + " TORVANE_KEY=" + apiKey + " ";
  for (const auto& l : languages) {
    const std::size_t start = doc.find(l.fence);
    ASSERT_NE(start, std::string::npos) << l.fence;
    // The search begins behind the opening fence, so it meets the closing one. With "```sh\n" (6
    // characters) at 100 and the closing fence at 150, the snippet is the 44 characters from 106
    // on.
    const std::size_t end = doc.find("```\n", start + l.fence.size());
    ASSERT_NE(end, std::string::npos) << l.fence;
    const fs::path file = svc.Dir / l.file;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the interpreter opens it.
    std::ofstream(file) << doc.substr(start + l.fence.size(), end - start - l.fence.size());
    // Starts at a failing value, so that only a reported exit code of 0 can pass.
    int rc = -1;
    const std::string out = sh(environment + l.run + " " + file.string() + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << l.file << ":\n" << out;
    EXPECT_NE(out.find(l.shows), std::string::npos) << l.file << ":\n" << out;
  }
  EXPECT_EQ(svc.Stop(), 0);
}

// Every string of a JSON document under the member names given, wherever it sits.
void stringsNamed(const rapidjson::Value& v, const std::vector<std::string>& names,
                  std::vector<std::string>& out) {
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      const std::string name = it->name.GetString();
      if (it->value.IsString() && std::find(names.begin(), names.end(), name) != names.end())
        out.push_back(it->value.GetString());
      stringsNamed(it->value, names, out);
    }
  } else if (v.IsArray()) {
    for (const auto& item : v.GetArray()) stringsNamed(item, names, out);
  }
}

// What Prometheus scrapes passes its own checker, and the dashboard in docs/ asks only for series the service
// exports, so a renamed metric cannot leave a panel silently empty.
TEST(AdminE2E, MetricsPassPromtoolAndTheDashboardAsksOnlyForExportedSeries) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TDemoService demo;
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const std::string api = "http://127.0.0.1:" + std::to_string(demo.ApiPort) + "/api/v1/";
  EXPECT_EQ(curl("-u " + demo.Keys.first + ":" + demo.Keys.second, api + "info").code, 200);
  EXPECT_EQ(curl("", api + "nosuchuser/nosuchkey/info").code, 401);
  const TAnswer metrics = curl("", "http://127.0.0.1:" + std::to_string(demo.AdminPort) + "/metrics");
  ASSERT_EQ(metrics.code, 200);
  const fs::path scraped = demo.Svc.Dir / "metrics.txt";
  std::ofstream(scraped) << metrics.body;
  int rc = -1;
  const std::string checked = sh("bash " + std::string(WEBAPI_SOURCE_DIR) +
                                     "/scripts/promtool.sh check metrics < " + scraped.string() + " 2>&1",
                                 &rc);
  if (rc == 77) {
    ADD_FAILURE() << "no promtool: scripts/promtool.sh --install fetches it";
  } else {
    EXPECT_EQ(rc, 0) << checked;
    EXPECT_EQ(checked, "") << checked;  // lint findings too, not only errors
  }

  rapidjson::Document dashboard;
  dashboard.Parse(readFile(std::string(WEBAPI_SOURCE_DIR) + "/docs/grafana-dashboard.json").c_str());
  ASSERT_TRUE(dashboard.IsObject());
  std::vector<std::string> queries;
  stringsNamed(dashboard, {"expr", "query"}, queries);
  const std::regex metric(R"(\b(torvane|process)_[a-z0-9_]+)");
  int asked = 0;
  for (const std::string& query : queries) {
    if (query == "prometheus") continue;  // the data source variable's type
    int names = 0;
    for (auto it = std::sregex_iterator(query.begin(), query.end(), metric); it != std::sregex_iterator();
         ++it) {
      ++names;
      const std::string name = it->str();
      const std::regex series("(^|\n)" + name + "[{ ]");
      EXPECT_TRUE(std::regex_search(metrics.body, series)) << name << " in " << query;
    }
    EXPECT_GT(names, 0) << "a query of no metric of the service: " << query;
    asked += names;
  }
  EXPECT_GT(asked, 20);
  EXPECT_EQ(demo.Svc.Stop(), 0);
}

// The Grafana URLs of docs/clients.md as Grafana sends them: a date word, and the time picker's macros filled
// in three ways. The digits of start_time/end_time are read as the site's clock whatever follows them: Z is
// ignored, and an offset is brought to UTC first, whose digits are then read as the site's.
TEST(AdminE2E, GrafanaUrlsReadTheSitesClock) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TDemoService demo;
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const auto& [userKey, apiKey] = demo.Keys;
  const std::string doc = readFile(std::string(WEBAPI_SOURCE_DIR) + "/docs/clients.md");
  const std::size_t start = doc.find("```url\n");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = doc.find("```\n", start + 7);
  std::istringstream block(doc.substr(start + 7, end - start - 7));
  std::string wordUrl, pickerUrl;
  std::getline(block, wordUrl);
  std::getline(block, pickerUrl);
  const std::string base = "http://127.0.0.1:3030";
  ASSERT_TRUE(wordUrl.starts_with(base) && pickerUrl.starts_with(base)) << wordUrl << "\n" << pickerUrl;
  const std::string api = "http://127.0.0.1:" + std::to_string(demo.ApiPort);
  const auto ask = [&](std::string url, const std::vector<std::pair<std::string, std::string>>& fill) {
    url.replace(0, base.size(), api);
    for (const auto& [macro, value] : fill) url.replace(url.find(macro), macro.size(), value);
    const TAnswer r = curl("-u " + userKey + ":" + apiKey, url);
    EXPECT_EQ(r.code, 200) << url << "\n" << r.body;
    rapidjson::Document rows;
    rows.Parse(r.body.c_str());
    EXPECT_TRUE(rows.IsArray()) << r.body;
    std::vector<std::string> stamps;  // the digits, without fraction and zone
    if (rows.IsArray())
      for (const auto& row : rows.GetArray()) stamps.push_back(std::string(row["timestamp"].GetString(), 19));
    return stamps;
  };
  EXPECT_FALSE(ask(wordUrl, {{"${window}", "last24hours"}}).empty());

  // The user's offset, in minutes, and the digits of a time on a clock that far from UTC.
  const double hours = std::stod(scalar(demo.db.Name(),
                                        "select coalesce(z.ttimezone_offset, 0) from tusuario u left join "
                                        "ttimezone z using (ttimezone_id) where tusuario_key = '" +
                                            userKey + "'"));
  const int offsetMinutes = static_cast<int>(hours * 60);
  ASSERT_NE(offsetMinutes, 0) << "the first demo user's site is off UTC, so the three readings differ";
  const auto digits = [](std::chrono::system_clock::time_point t, int minutes) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t + std::chrono::minutes(minutes));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text);
  };
  const int absolute = std::abs(offsetMinutes);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%s%02d:%02d", offsetMinutes < 0 ? "-" : "%2B", absolute / 60,
                absolute % 60);
  const std::string offset = zone;
  const auto now = std::chrono::system_clock::now();
  const auto from = now - std::chrono::hours(6);
  const std::string siteFrom = digits(from, offsetMinutes), siteTo = digits(now, offsetMinutes);
  const std::string utcFrom = digits(from, 0), utcTo = digits(now, 0);
  const struct {
    const char* what;
    std::string from, to;              // what Grafana sends
    std::string windowFrom, windowTo;  // the digits of the stored stamps the answer holds
  } cases[] = {
      {"pattern on the site's clock", siteFrom, siteTo, siteFrom, siteTo},
      {"iso: UTC with Z", utcFrom + ".000Z", utcTo + ".000Z", utcFrom, utcTo},
      {"with the site's offset", siteFrom + offset, siteTo + offset, utcFrom, utcTo},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> stamps = ask(pickerUrl, {{"${__from:date:YYYY-MM-DDTHH:mm:ss}", c.from},
                                                            {"${__to:date:YYYY-MM-DDTHH:mm:ss}", c.to}});
    EXPECT_FALSE(stamps.empty()) << c.what;  // two days of history: each window holds some
    for (const std::string& stamp : stamps) {
      EXPECT_GE(stamp, c.windowFrom) << c.what;
      EXPECT_LE(stamp, c.windowTo) << c.what;
    }
  }
  EXPECT_EQ(demo.Svc.Stop(), 0);
}

}  // namespace
}  // namespace webapi
