// The built executable, copied into a fresh folder, over real HTTP and TLS clients (curl, openssl s_client).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/gunzip.hpp"
#include "support/mqtt_watch.hpp"
#include "support/pg_fixture.hpp"
#include "support/processes.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"
#include "webapi.version.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One bound for the waits of this file: process exits, polls on sockets and eventually() use it,
// so a service that hangs fails its test instead of blocking the run. curl() has its own limit of
// 30 seconds.
constexpr auto kPatience = test::TServiceProcess::kPatience;

using webapi::test::readFile;

using test::accepts;
using test::freePort;
using test::listenOn;
using test::sh;

// One service: its own folder with a copy of the executable, conf.ini, log/ and error.txt.
struct TService : test::TServiceProcess {
  // Builds the [http] section and leaves it open at the end, so a caller can append more [http]
  // keys directly, such as gzip_min_bytes or drain_seconds. Text that belongs to another section
  // must bring its own header.
  static std::string HttpConf(std::uint16_t port, bool ssl = false, const std::string& tlsDir = {}) {
    std::string conf =
        "[http]\nlisten_port=" + std::to_string(port) + "\nonly_ssl=" + (ssl ? "1" : "0") + "\n";
    // The three file names are the ones ServiceTlsE2E::SetUpTestSuite creates, so tlsDir must be
    // that folder or a copy of it, given without a trailing slash. Without ssl the paths stay out
    // of the file.
    if (ssl)
      conf += "ssl_cert_path=" + tlsDir + "/server.pem\nssl_key_path=" + tlsDir +
              "/server.key\nssl_root_path=" + tlsDir + "/ca.pem\n";
    return conf;
  }
};

// What one curl run received. The headers are the raw head, with the status line, the CR LF after
// each line and the empty line at the end, so tests can compare it byte for byte.
struct TCurl {
  int code = 0;
  std::string headers;
  std::string body;
};

// curl with the given options against url; code 0 when no HTTP answer came.
TCurl curl(const std::string& options, const std::string& url) {
  // mkdtemp writes the final name over the X's, so the template must be a writable array and not a
  // literal pointer. A folder per call also lets several threads call curl() at once without
  // sharing output files.
  char templ[] = "/tmp/webapi-curl-XXXXXX";
  const fs::path dir = mkdtemp(templ);
  TCurl r;
  // The options reach the shell unquoted, so callers quote header values themselves; the url is
  // put in single quotes, which keeps an & in a query from ending the command. -g stops curl from
  // reading square brackets in a path as a range, and -w leaves the status as the only text on
  // standard output.
  const std::string code =
      sh("curl -s -g --max-time 30 -o " + (dir / "body").string() + " -D " + (dir / "headers").string() +
         " -w '%{http_code}' " + options + " '" + url + "'");
  // Without an HTTP answer curl prints 000, which atoi turns into the 0 that tests look for when a
  // connection is refused or the handshake fails.
  r.code = std::atoi(code.c_str());
  r.headers = readFile(dir / "headers");
  r.body = readFile(dir / "body");
  fs::remove_all(dir);
  return r;
}

const std::vector<std::string> kBanner = {
    "[INFO] ===================", "[INFO] RestAPI4Torvane - Win32SVC. v " + std::string(kServiceVersion),
    "[INFO] Configurando o endpoint HTTP"};

// No conf.ini is written beforehand, so the service has to create it and take its defaults. The
// default port is fixed and may be in use, so both outcomes are accepted; the configuration, the
// file name and the first five log lines are checked either way.
TEST(ServiceE2E, FirstStartInAnEmptyFolderWritesConfAndTheBannerInOrder) {
  TService svc;
  const bool started = svc.Start(3030);  // the default port; another program may hold it
  if (started) {
    EXPECT_EQ(svc.Stop(), 0);
  } else {
    EXPECT_NE(svc.Exited(kPatience), 0);
  }
  const std::string conf = readFile(svc.Dir / "conf.ini");
  for (const char* entry : {"[database]", "[mqtt]", "[http]", "listen_port=3030", "only_ssl=0"})
    EXPECT_NE(conf.find(entry), std::string::npos) << entry;
  // The service reads [api] when it is there, as later tests do with timestamp_offset and the
  // master keys, but the file it generates must not contain the section.
  EXPECT_EQ(conf.find("[api]"), std::string::npos);

  const auto files = svc.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // Only the length and the prefix are compared, so the result does not depend on today's date:
  // access_ (7) plus ddmmyyyy (8) plus .txt (4) makes 19 characters. The longer access_json_ name
  // would not fit.
  EXPECT_TRUE(files[0].size() == std::string("access_ddmmyyyy.txt").size() &&
              files[0].rfind("access_", 0) == 0)
      << files[0];
  std::vector<std::string> expected = kBanner;
  expected.push_back("[NOTICE] HTTP Endpoint will listen on port 3030");
  expected.push_back("[NOTICE] Using no SSL");
  // A start that fails leaves five lines, the banner, the port and the SSL notice; a complete run
  // leaves seven.
  if (started) {
    expected.push_back("[INFO] Service started");
    expected.push_back("[INFO] Service stopped");
  }
  EXPECT_EQ(svc.LogLines(), expected);
}

TEST(ServiceE2E, PortTakenAsSixteenBitsAndASecondStartAppendsToTheDaysFile) {
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(TService::HttpConf(port + 65536));
  // Both runs use the same folder and port, so the second one finds the log of the first and must
  // be able to bind the port its predecessor has just given up.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
    EXPECT_EQ(svc.Stop(), 0);
  }
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 14u);  // seven lines a run
  // Index 3 is the line right after the three lines of kBanner.
  EXPECT_EQ(lines[3], "[NOTICE] HTTP Endpoint will listen on port " + std::to_string(port));
  // Seven lines from the first run take indexes 0 to 6, so index 7 is the banner of the second:
  // the file was appended to, not started over.
  EXPECT_EQ(lines[7], kBanner[0]);
  EXPECT_FALSE(fs::exists(svc.Dir / "error.txt"));
}

TEST(ServiceE2E, ATakenPortFailsTheStartWithTheBindErrorInErrorTxt) {
  const std::uint16_t port = freePort();
  // The port has to be held before the launch, and stay held until the service has given up;
  // otherwise the bind could succeed.
  const int holder = listenOn(port);
  ASSERT_GE(holder, 0);
  TService svc;
  svc.Conf(TService::HttpConf(port));
  svc.Launch();
  const auto exit = svc.Exited(kPatience);
  // Closed ahead of the fatal assertions: a failing ASSERT returns from the test at once, and the
  // descriptor would stay open and keep the port for the rest of the run.
  close(holder);
  ASSERT_TRUE(exit.has_value());
  EXPECT_NE(*exit, 0);
  const std::string error = readFile(svc.Dir / "error.txt");
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - 2), "\r\n");
  // The log knows nothing of the failure: it ends with the last notice before the server was activated.
  const auto lines = svc.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[NOTICE] Using no SSL");
}

// Answers that need no database: the dispatcher refuses them before any route would open a connection.
TEST(ServiceE2E, StatusCodesOverTheWireAndTheRequestLineInTheLog) {
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(TService::HttpConf(port));
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The rows run in this order and the expected log below follows it. A path of the wrong shape is
  // a 400, here also one with a segment too many; a version other than v1 is a 404; a method other
  // than GET is a 501. Methods are case-sensitive: "get" is refused like POST.
  const struct {
    std::string options;
    std::string path;
    int code;
  } cases[] = {
      {"", "/nothing/here", 400},
      {"", "/api/v1/abc123/def456/info/extra", 400},
      {"", "/api/v2/abc123/def456/info", 404},
      {"", "/api/v0/abc123/def456/info", 404},
      {"-I", "/api/v1/abc123/def456/info", 501},
      {"-X POST -d x=1", "/api/v1/abc123/def456/info", 501},
      {"-X get", "/api/v1/abc123/def456/info", 501},
      {"-X PUT", "/api/v1/abc123/def456/info", 501},
      {"-X DELETE", "/api/v1/abc123/def456/info", 501},
  };
  for (const auto& c : cases) {
    const TCurl r = curl(c.options, base + c.path);
    EXPECT_EQ(r.code, c.code) << c.options << " " << c.path;
    if (c.options != "-I") {  // curl -I writes the head where the body would go
      EXPECT_TRUE(r.body.empty()) << c.options << " " << c.path;
    }
    // An answer without a body must not announce a type for one.
    EXPECT_EQ(r.headers.find("Content-Type"), std::string::npos) << c.options << " " << c.path;
  }
  // A path cannot forge a log line.
  EXPECT_EQ(curl("", base + "/x%0D%0A[2024-01-01%2000:00:00][ERROR]%20forged").code, 400);
  // The log is read only after the process has ended, so the last lines are complete and "Service
  // stopped" is among them.
  ASSERT_EQ(svc.Stop(), 0);

  const auto lines = svc.LogLines();
  // Cuts off the six lines of the start (three of banner, port, SSL, started) and the final
  // "Service stopped"; what remains is what the requests wrote.
  const std::vector<std::string> requests(lines.begin() + 6, lines.end() - 1);
  const std::string from = "[NOTICE] New request from 127.0.0.1 to ";
  // Ten requests went out but eight lines are expected: the PUT and the DELETE leave none. The two
  // segments after the version are masked even when the version is refused. Paths are logged
  // decoded, so %20 is a space, while CR and LF appear as the visible text \x0D and \x0A and the
  // entry stays on one line.
  const std::vector<std::string> expected = {
      from + "[GET] /nothing/here",         from + "[GET] /api/v1/***/***/info/extra",
      from + "[GET] /api/v2/***/***/info",  from + "[GET] /api/v0/***/***/info",
      from + "[HEAD] /api/v1/***/***/info", from + "[POST] /api/v1/***/***/info",
      from + "[get] /api/v1/***/***/info",  from + "[GET] /x\\x0D\\x0A[2024-01-01 00:00:00][ERROR] forged",
  };
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(lines.back(), "[INFO] Service stopped");
}

// Under a journal stream (standard error is the socket JOURNAL_STREAM names; here a file standing in for it)
// request lines stay in the access log alone unless [log] journal=all; start, notices and stop always go.
TEST(ServiceE2E, RequestLinesStayOutOfTheJournalUnlessAllAreAsked) {
  for (const bool all : {false, true}) {
    const std::uint16_t port = freePort();
    TService svc;
    svc.Conf(TService::HttpConf(port) + (all ? "[log]\njournal=all\n" : ""));
    // The file is opened again (truncated, same inode) as the service's standard error.
    std::ofstream(svc.Dir / "stdout.txt").flush();
    struct stat out {};
    ASSERT_EQ(::stat((svc.Dir / "stdout.txt").c_str(), &out), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino)).c_str(), 1);
    const bool started = svc.Start(port);
    ::unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(started) << svc.Output();
    EXPECT_EQ(curl("", "http://127.0.0.1:" + std::to_string(port) + "/api/v2/abc123/def456/info").code, 404);
    ASSERT_EQ(svc.Stop(), 0);
    const std::string journal = svc.Output();
    EXPECT_NE(journal.find("<5>"), std::string::npos) << journal;
    EXPECT_NE(journal.find("[NOTICE] HTTP Endpoint will listen on port " + std::to_string(port) + "\n"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("<6>"), std::string::npos) << journal;
    EXPECT_NE(journal.find("[INFO] Service stopped\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("New request from") != std::string::npos, all) << journal;
    const auto lines = svc.LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[NOTICE] New request from 127.0.0.1 to [GET] /api/v2/***/***/info"),
              lines.end());
  }
}

// Writes a whole [database] section that ends in a line break, so HttpConf() or another section
// can follow it directly. The port is text because the environment's settings are passed through
// as they are.
std::string dbConf(const std::string& host, const std::string& port, const std::string& database,
                   const std::string& user) {
  return "[database]\nhostname=" + host + "\nport=" + port + "\ndatabase=" + database + "\nusername=" + user +
         "\npassword=\n";
}

// A user with keys usr0123 / key0123.
constexpr const char* kKeyedUser = R"sql(
insert into ttimezone (ttimezone_id, ttimezone_offset) values (1, -3);
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values (1, 'usr0123', 1);
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'key0123');
)sql";

// Answers that come from the database: the machine list with text outside ASCII, refused keys, and a database
// that cannot be reached.
TEST(ServiceE2E, AnswersFromTheDatabaseCarryUtf8JsonOrAStatus) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  db.Exec(kKeyedUser);
  db.Exec(R"sql(
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area,
                          tcomando_nome, tfabricante_nome, tlinha_nome, tmodelo_nome)
  values (1, 'S1', 'Torno ção €', 'Usinagem', 'Galpão', 'Fanuc', 'Romi', 'L1', 'GL');
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1);
insert into tsensor (tsensor_id) values ('S1');
)sql");
  const test::TPgEnv env;
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(dbConf(env.host, env.port, db.Name(), env.user) + TService::HttpConf(port));
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";

  for (const auto& [options, url] : {std::pair<std::string, std::string>{"", base + "/usr0123/key0123/info"},
                                     {"-u usr0123:key0123", base + "/info"}}) {
    const TCurl ok = curl(options, url);
    EXPECT_EQ(ok.code, 200) << url;
    EXPECT_NE(ok.headers.find("Content-Type: application/json; charset=UTF-8\r\n"), std::string::npos)
        << ok.headers;
    EXPECT_NE(ok.body.find("Torno \xC3\xA7\xC3\xA3o \xE2\x82\xAC"), std::string::npos) << ok.body;
    EXPECT_EQ(ok.body.front(), '[');
  }
  EXPECT_EQ(curl("", base + "/usr0123/wrongkey/info").code, 401);
  EXPECT_EQ(curl("", base + "/usr0123/key0123/Info").code, 404);
  ASSERT_EQ(svc.Stop(), 0);
  const auto lines = svc.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[NOTICE] New request from 127.0.0.1 to [GET] /api/v1/***/***/info"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[NOTICE] New request from 127.0.0.1 to [GET] /api/v1/***"),
            lines.end());  // the Basic form: its one segment is masked as well
  for (const auto& line : lines) EXPECT_EQ(line.find("key0123"), std::string::npos) << line;

  // Nothing listens where the database should be: the request fails inside and is answered 501.
  TService noDb;
  const std::uint16_t port2 = freePort();
  noDb.Conf(dbConf("127.0.0.1", std::to_string(freePort()), "velnor", "zum") + TService::HttpConf(port2));
  ASSERT_TRUE(noDb.Start(port2));
  EXPECT_EQ(curl("", "http://127.0.0.1:" + std::to_string(port2) + "/api/v1/usr0123/key0123/info").code, 501);
  EXPECT_EQ(noDb.Stop(), 0);
  // The failure is in the log, with its class and the server's message, next to the unchanged request line.
  const auto noDbLines = noDb.LogLines();
  const auto failed = std::find_if(noDbLines.begin(), noDbLines.end(), [](const std::string& line) {
    return line.rfind("[ERROR] Request failed (db_connection) on info: ", 0) == 0;
  });
  ASSERT_NE(failed, noDbLines.end());
  EXPECT_NE(failed->find("08001"), std::string::npos) << *failed;
  EXPECT_EQ(std::count(noDbLines.begin(), noDbLines.end(),
                       "[NOTICE] New request from 127.0.0.1 to [GET] /api/v1/***/***/info"),
            1);
  for (const auto& line : noDbLines) EXPECT_EQ(line.find("key0123"), std::string::npos) << line;
}

// The whole answer to a request sent over a raw connection whose sending side is shut right after it (nc -N,
// socat): the client reads on.
std::string halfClosedExchange(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::shutdown(fd, SHUT_WR) == 0) {
      char buffer[4096];
      pollfd wait{fd, POLLIN, 0};
      while (::poll(&wait, 1, 30'000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

TEST(ServiceE2E, ARequestSentWithAHalfCloseIsAnswered) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  db.Exec(kKeyedUser);
  const test::TPgEnv env;
  for (const char* reuse : {"", "pool_size=4\n"}) {
    SCOPED_TRACE(*reuse ? "reuse" : "a session per request");
    const std::uint16_t port = freePort();
    TService svc;
    svc.Conf(dbConf(env.host, env.port, db.Name(), env.user) + reuse + TService::HttpConf(port));
    ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
    const std::string answer = halfClosedExchange(port, "/api/v1/usr0123/key0123/info");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n[]"), std::string::npos) << answer;
    EXPECT_EQ(svc.Stop(), 0);
  }
}

// A "database" that accepts connections and never answers holds requests inside their handlers.
TEST(ServiceE2E, SigtermWhileRequestsRunAnswersThemAndStopsCleanly) {
  const std::uint16_t dbPort = freePort();
  const int silent = listenOn(dbPort);
  ASSERT_GE(silent, 0);
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(dbConf("127.0.0.1", std::to_string(dbPort), "velnor", "zum") + TService::HttpConf(port));
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");

  constexpr int kSlow = 3;
  // The -1 tells a thread that never stored a result from curl's 0 for no answer. Each thread
  // writes only its own element and the vector is not resized, so no lock is needed.
  std::vector<int> codes(kSlow, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSlow; ++i)
    clients.emplace_back([&codes, i, port] {
      codes[i] = curl("", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/usr0123/key0123/info").code;
    });
  std::vector<int> held;
  for (int i = 0; i < kSlow; ++i) {
    // A connection arriving here proves that one more handler has reached the database. poll puts
    // a bound on the wait, since accept alone would block forever if a request never got this far.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
    held.push_back(accept(silent, nullptr, nullptr));
  }
  // Every handler now waits on the database. Stop, give the stop a moment to begin, then let them fail.
  kill(svc.Pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  // Closing the accepted sockets ends the wait inside the handlers, whose requests then fail. The
  // listener goes right after, so a new attempt to connect would be refused and not held again.
  for (const int fd : held) close(fd);
  close(silent);
  for (auto& c : clients) c.join();
  // Each client must get a real 501. A 0 would mean that the stop cut its connection, and a 200
  // cannot come from a database that never spoke.
  EXPECT_EQ(codes, std::vector<int>(kSlow, 501));
  // Exited() gives an empty optional when the process is still running, and that does not equal 0,
  // so a stop that takes too long fails here as well.
  EXPECT_EQ(svc.Exited(kPatience), 0);
  const auto lines = svc.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[INFO] Service stopped");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[NOTICE] New request from 127.0.0.1 to [GET] /api/v1/***/***/info"),
            kSlow);
}

// A test CA and a server certificate for 127.0.0.1, made fresh for the run.
class ServiceTlsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/webapi-tls-XXXXXX";
    tlsDir = mkdtemp(templ);
    const std::string d = tlsDir.string();
    int rc = 0;
    sh("(cd " + d +
           " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
           " -out ca.pem -days 2 -subj /CN=webapi-test-ca"
           " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
           " -out server.csr -subj /CN=127.0.0.1"
           " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
           " -extfile san.ext -out server.pem"
           " && openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=127.0.0.1"
           " && openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
           " -extfile san.ext -out rsa.pem) >openssl.log 2>&1",
       &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() { fs::remove_all(tlsDir); }
  static fs::path tlsDir;
};
fs::path ServiceTlsE2E::tlsDir;

TEST_F(ServiceTlsE2E, OnlyTls12IsSpokenAndPlainHttpGetsNoAnswer) {
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(TService::HttpConf(port, true, tlsDir.string()));
  // A key every user may read is served, with a warning.
  fs::permissions(tlsDir / "server.key", fs::perms(0644));
  const bool started = svc.Start(port);
  fs::permissions(tlsDir / "server.key", fs::perms(0600));
  ASSERT_TRUE(started) << readFile(svc.Dir / "stdout.txt");
  const std::string p = std::to_string(port);

  const TCurl https = curl("--cacert " + (tlsDir / "ca.pem").string(), "https://127.0.0.1:" + p + "/nothing");
  EXPECT_EQ(https.code, 400);
  EXPECT_EQ(curl("", "http://127.0.0.1:" + p + "/nothing").code, 0);

  // s_client's own floor (security level) would refuse TLS 1.1 before the server could: lowered to 0.
  // Only ECDHE with AEAD ciphers, in the server's order; a client's renegotiation is refused.
  const struct {
    const char* version;
    bool handshakes;
    const char* cipher;
  } cases[] = {{"-tls1_2", true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
               {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
               {"-tls1_3", false, ""},
               {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false, ""},  // CBC with SHA-1
               {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", true,
                "ECDHE-ECDSA-AES256-GCM-SHA384"}};
  for (const auto& c : cases) {
    int rc = 0;
    const std::string out = sh("openssl s_client -connect 127.0.0.1:" + p + " " + c.version + " -CAfile " +
                                   (tlsDir / "ca.pem").string() + " </dev/null 2>&1",
                               &rc);
    EXPECT_EQ(rc == 0, c.handshakes) << c.version << "\n" << out;
    if (c.handshakes) {
      EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("Cipher is ") + c.cipher), std::string::npos) << c.version << "\n"
                                                                                   << out;
      // No session ticket, whose key would serve the process's whole life.
      EXPECT_EQ(out.find("session ticket"), std::string::npos) << out;
    }
  }
  const std::string renegotiated = sh("(printf 'R\\n'; sleep 1) | openssl s_client -connect 127.0.0.1:" + p +
                                      " -tls1_2 -CAfile " + (tlsDir / "ca.pem").string() + " 2>&1");
  EXPECT_NE(renegotiated.find("no renegotiation"), std::string::npos) << renegotiated;
  ASSERT_EQ(svc.Stop(), 0);
  const auto lines = svc.LogLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[4], "[NOTICE] Listening using SSL with cert file " + (tlsDir / "server.pem").string());
  EXPECT_EQ(lines[5], "[WARNING] The private key file " + (tlsDir / "server.key").string() +
                          " can be read by every user (mode 0644); make it 0640 with the service's group, or "
                          "0600 owned by the service's user");
  EXPECT_EQ(lines.back(), "[INFO] Service stopped");
}

// The built-in ciphers shut out clients of the older suites (CBC with SHA-2 over RSA: Windows 7 to Server
// 2012 R2, Java 7); tls_ciphers lets a site that has them name their suite, and modern clients keep theirs.
TEST_F(ServiceTlsE2E, TlsCiphersLetInAClientOfAnOlderSuite) {
  const std::string d = tlsDir.string();
  for (const bool named : {false, true}) {
    const std::uint16_t port = freePort();
    TService svc;
    svc.Conf("[http]\nlisten_port=" + std::to_string(port) + "\nonly_ssl=1\nssl_cert_path=" + d +
             "/rsa.pem\nssl_key_path=" + d + "/rsa.key\nssl_root_path=" + d + "/ca.pem\n" +
             (named ? "tls_ciphers=ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256\n" : ""));
    ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
    const struct {
      const char* offered;
      bool handshakes;
      const char* cipher;
    } cases[] = {
        {"ECDHE-RSA-AES128-SHA256", named, "ECDHE-RSA-AES128-SHA256"},
        {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256", true, "ECDHE-RSA-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
      int rc = 0;
      const std::string out =
          sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_2 -cipher " + c.offered +
                 " -CAfile " + d + "/ca.pem </dev/null 2>&1",
             &rc);
      EXPECT_EQ(rc == 0, c.handshakes) << named << " " << c.offered << "\n" << out;
      if (c.handshakes) {
        EXPECT_NE(out.find(std::string("Cipher is ") + c.cipher), std::string::npos) << c.offered << "\n"
                                                                                     << out;
      }
    }
    EXPECT_EQ(svc.Stop(), 0);
  }
}

// The serial number of the certificate the server at port hands out; empty when no handshake.
std::string servedSerial(std::uint16_t port) {
  // s_client prints the certificate in PEM form among its other output and x509 picks it out. The
  // chain is not verified here, since only the serial number matters for telling two certificates
  // apart.
  return sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
            " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
}

// Waits, bounded, until check holds; each look may start a process, so a tenth of a second apart.
template <class F>
bool eventually(F check) {
  return test::eventually(check, kPatience, 100ms);
}

TEST_F(ServiceTlsE2E, HangupReloadsTheCertificateKeepsItWhenTheNewOneFailsAndReopensTheLog) {
  const std::uint16_t port = freePort();
  TService svc;
  // This test overwrites its certificate files, so it works on copies in the service's folder and
  // leaves the suite's shared ones alone.
  const fs::path tls = svc.Dir / "tls";
  fs::create_directory(tls);
  for (const char* f : {"server.pem", "server.key", "ca.pem"}) fs::copy_file(tlsDir / f, tls / f);
  svc.Conf(TService::HttpConf(port, true, tls.string()));
  ASSERT_TRUE(svc.Start(port)) << svc.Output();
  const std::string first = servedSerial(port);
  // An empty serial would make the later comparison with first succeed for whatever certificate is
  // served.
  ASSERT_NE(first.find("serial="), std::string::npos) << first;

  // A second certificate of the same CA, put in place of the first.
  int rc = 0;
  // Uses the CA and san.ext from the suite's set-up. Subject and address equal those of the first
  // certificate, so the serial number is what shows which one is being served.
  sh("(cd " + tlsDir.string() +
         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout second.key"
         " -out second.csr -subj /CN=127.0.0.1"
         " && openssl x509 -req -in second.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
         " -extfile san.ext -out second.pem) >>openssl.log 2>&1",
     &rc);
  ASSERT_EQ(rc, 0);
  // Certificate and key belong together, so both are replaced before the signal. Without
  // overwrite_existing copy_file reports an error when the target exists.
  fs::copy_file(tlsDir / "second.pem", tls / "server.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(tlsDir / "second.key", tls / "server.key", fs::copy_options::overwrite_existing);
  // Rotated away before the reload: the log goes on in a fresh file.
  const std::vector<std::string> files = svc.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // A rename does not disturb a process that has the file open: it would go on writing to the
  // renamed file. The old name can therefore only come back once the service reopens its log.
  fs::rename(svc.Dir / "log" / files[0], svc.Dir / "log" / (files[0] + ".1"));
  ASSERT_EQ(kill(svc.Pid(), SIGHUP), 0);
  EXPECT_TRUE(eventually([&] { return servedSerial(port) != first; })) << "still " << first;
  const std::string second = servedSerial(port);
  // A failed handshake gives an empty string, which also differs from first; this makes sure that
  // a certificate was really served after the reload.
  EXPECT_NE(second.find("serial="), std::string::npos) << second;
  EXPECT_TRUE(eventually([&] { return fs::exists(svc.Dir / "log" / files[0]); }));

  // A broken certificate: refused, logged, and the one in use stays.
  std::ofstream(tls / "server.pem", std::ios::trunc) << "not a certificate\n";
  ASSERT_EQ(kill(svc.Pid(), SIGHUP), 0);
  const auto failed = [&] {
    for (const auto& line : svc.LogLines())
      if (line.starts_with("[ERROR] TLS reload failed, the certificate in use stays: ")) return true;
    return false;
  };
  EXPECT_TRUE(eventually(failed));
  // Compared with second, not first: a failed reload must keep the certificate of the last
  // successful one.
  EXPECT_EQ(servedSerial(port), second);
  ASSERT_EQ(svc.Stop(), 0);
  EXPECT_EQ(svc.LogLines().back(), "[INFO] Service stopped");
  // The notice has to be in the fresh file under the old name, not in the one that was rotated
  // away.
  EXPECT_NE(readFile(svc.Dir / "log" / files[0]).find("[NOTICE] Reload requested: log files reopened"),
            std::string::npos);
}

TEST_F(ServiceTlsE2E, AMissingKeyFailsTheStartNamingTheFile) {
  const std::uint16_t port = freePort();
  TService svc;
  // Written by hand because HttpConf() would name a key that exists. The certificate path is a
  // good one, so the key is the file the error must name.
  svc.Conf("[http]\nlisten_port=" + std::to_string(port) + "\nonly_ssl=1\nssl_cert_path=" +
           (tlsDir / "server.pem").string() + "\nssl_key_path=/nonexistent/server.key\n");
  svc.Launch();
  // value_or(0) turns a process that is still running into a 0, so a service that does not give up
  // fails this check too.
  EXPECT_NE(svc.Exited(kPatience).value_or(0), 0);
  EXPECT_NE(readFile(svc.Dir / "error.txt").find("/nonexistent/server.key"), std::string::npos);
}

// Operator features: compression, drain on stop, service-manager notices, --check-config.

// A user, a key and enough machines for an info answer beyond the default compression threshold (16384).
void fillManyMachines(const test::TPgTestDatabase& db) {
  // Two hundred machines with sensors S1 to S200, all linked to one key. Going past 16384 bytes
  // takes an average of 82 bytes a machine, which the names and fields exceed. User and key are
  // the same as in the one-machine test, so the request paths are too.
  db.Exec(R"sql(
insert into ttimezone (ttimezone_id, ttimezone_offset) values (1, -3);
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values (1, 'usr0123', 1);
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'key0123');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area,
                          tcomando_nome, tfabricante_nome, tlinha_nome, tmodelo_nome)
  select i, 'S' || i, 'Torno ção ' || i, 'Usinagem', 'Galpão', 'Fanuc', 'Romi', 'Linha ' || (i % 7), 'GL-280'
  from generate_series(1, 200) i;
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) select 1, i from generate_series(1, 200) i;
insert into tsensor (tsensor_id) select 'S' || i from generate_series(1, 200) i;
)sql");
}

TEST(ServiceE2E, AtTheDefaultsAnswersAndLogAreAsWithEveryFeatureOffAndGzipGoesOnlyToWhoAsks) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  fillManyMachines(db);
  const test::TPgEnv env;
  const std::string database = dbConf(env.host, env.port, db.Name(), env.user);
  const std::uint16_t defaultPort = freePort(), offPort = freePort();
  TService defaults, off;
  defaults.Conf(database + TService::HttpConf(defaultPort));
  // The first four keys still belong to the [http] section that HttpConf() left open; only then
  // does [admin] begin. Keys added here must respect that order.
  off.Conf(database + TService::HttpConf(offPort) +
           "gzip_min_bytes=0\ndrain_seconds=0\nproblem_details=0\ncors_origins=\n[admin]\nport=0\n"
           "[api]\ntimestamp_offset=0\n[log]\naccess_format=text\nkeep_days=0\n");
  ASSERT_TRUE(defaults.Start(defaultPort)) << readFile(defaults.Dir / "stdout.txt");
  ASSERT_TRUE(off.Start(offPort)) << readFile(off.Dir / "stdout.txt");

  // Requests whose answers must be the same from both services. "Accept-Encoding: gzip" appears
  // only on those that get refused, because a successful answer would be compressed by one service
  // and not by the other; that case is tested further down.
  const struct {
    std::string options;
    std::string path;
  } requests[] = {
      {"", "/api/v1/usr0123/key0123/info"},
      {"-H 'Accept-Encoding: identity'", "/api/v1/usr0123/key0123/info"},
      {"-H 'Accept-Encoding: gzip;q=0, br'", "/api/v1/info"},
      {"-u usr0123:key0123", "/api/v1/info"},
      {"-H 'Accept-Encoding: gzip'", "/api/v1/usr0123/wrongkey/info"},
      {"-H 'Accept-Encoding: gzip'", "/api/v1/usr0123/key0123/Info"},
      {"-H 'Accept-Encoding: gzip'", "/api/v2/usr0123/key0123/info"},
      {"-H 'Accept-Encoding: gzip'", "/nothing"},
      {"-X POST -H 'Accept-Encoding: gzip'", "/api/v1/usr0123/key0123/info"},
      {"-I -H 'Accept-Encoding: gzip'", "/api/v1/usr0123/key0123/info"},
      {"-H 'Origin: https://dash.example.com'", "/api/v1/usr0123/key0123/info"},
      {"-X OPTIONS -H 'Origin: https://dash.example.com' -H 'Access-Control-Request-Method: GET'",
       "/api/v1/info"},
      {"", "/api/v1/usr0123/key0123/summary?start_time=yesterday&end_time=x"},
  };
  const auto url = [](std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };
  std::string plain;
  for (const auto& r : requests) {
    const TCurl a = curl(r.options, url(defaultPort, r.path));
    const TCurl b = curl(r.options, url(offPort, r.path));
    // Two services that both failed to answer would compare as equal, so a real status is required
    // first.
    EXPECT_NE(a.code, 0) << r.options << " " << r.path;
    EXPECT_EQ(a.code, b.code) << r.options << " " << r.path;
    EXPECT_EQ(a.headers, b.headers) << r.options << " " << r.path;
    EXPECT_EQ(a.body, b.body) << r.options << " " << r.path;
    // Keeps the first successful body as the reference for the size check and the gzip comparisons
    // below.
    if (plain.empty() && a.code == 200) plain = a.body;
  }
  // What both send, as recorded: a change common to both would slip through the comparison above.
  ASSERT_GT(plain.size(), 16384u);
  for (const std::uint16_t port : {defaultPort, offPort}) {
    // The whole head is compared, so an added header, a different order or a changed spelling
    // makes this fail.
    EXPECT_EQ(curl("-u usr0123:key0123", url(port, "/api/v1/info")).headers,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " +
                  std::to_string(plain.size()) + "\r\n\r\n");
    EXPECT_EQ(curl("", url(port, "/api/v1/usr0123/wrongkey/info")).headers,
              "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  }

  // A client that takes gzip gets the same document compressed, from the service at its defaults only.
  for (const auto& [port, compressed] : {std::pair{defaultPort, true}, std::pair{offPort, false}}) {
    // With the header set by hand curl keeps the body as it was sent, so the test unpacks it
    // itself. The --compressed request further down lets curl ask and unpack, and must give the
    // same document.
    const TCurl gz = curl("-H 'Accept-Encoding: deflate, gzip'", url(port, "/api/v1/usr0123/key0123/info"));
    EXPECT_EQ(gz.code, 200);
    EXPECT_EQ(gz.headers.find("Content-Encoding: gzip\r\n") != std::string::npos, compressed) << gz.headers;
    EXPECT_EQ(gz.headers.find("Vary: Accept-Encoding\r\n") != std::string::npos, compressed) << gz.headers;
    EXPECT_EQ(compressed ? test::gunzip(gz.body) : gz.body, plain);
    if (compressed) {
      EXPECT_LT(gz.body.size(), plain.size() / 4);
    }
    EXPECT_EQ(curl("--compressed", url(port, "/api/v1/usr0123/key0123/info")).body, plain);
  }

  ASSERT_EQ(defaults.Stop(), 0);
  ASSERT_EQ(off.Stop(), 0);
  auto defaultLines = defaults.LogLines(), offLines = off.LogLines();
  // The port is the one line that may differ.
  ASSERT_GT(defaultLines.size(), 4u);
  ASSERT_GT(offLines.size(), 4u);
  EXPECT_EQ(defaultLines[3], "[NOTICE] HTTP Endpoint will listen on port " + std::to_string(defaultPort));
  EXPECT_EQ(offLines[3], "[NOTICE] HTTP Endpoint will listen on port " + std::to_string(offPort));
  // Both services got the same requests in the same order, so once the line with the port is taken
  // out the two logs must agree entry by entry.
  defaultLines.erase(defaultLines.begin() + 3);
  offLines.erase(offLines.begin() + 3);
  EXPECT_EQ(defaultLines, offLines);
  EXPECT_EQ(defaultLines.back(), "[INFO] Service stopped");
  // One daily file each, the text log's: no JSON log unless asked for.
  for (const TService* svc : {&defaults, &off}) {
    const auto files = svc->LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("access_") && !files[0].starts_with("access_json_")) << files[0];
  }
}

// Large answers go out as they are read: a tag history of 200 machines long enough to stream.
void fillLongHistory(const test::TPgTestDatabase& db, int rows) {
  fillManyMachines(db);
  db.Exec(R"sql(
insert into ttagmtconnect values ('9', 'Mode', 'Controller mode', ''), ('10', 'Execução', 'Program state', '');
insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                            tempoantacumuladoseg)
  select timestamp '2024-03-01' + (n || ' seconds')::interval, 'S' || (1 + n % 200), (9 + n % 2)::text,
         'ACTIVE "' || n, 'STOPPED\' || (n % 7), n % 2, n
  from generate_series(1, )sql" +
          std::to_string(rows) + ") n;");
}

const std::string kLongSummary =
    "/api/v1/usr0123/key0123/summary?start_time=2024-03-01T00:00:00&end_time=2024-03-31T00:00:00";

// The JSON access log's lines of a service, as parsed documents.
std::vector<std::string> jsonLogLines(const TService& svc) {
  std::vector<std::string> lines;
  if (!fs::is_directory(svc.Dir / "log")) return lines;
  for (const auto& f : fs::directory_iterator(svc.Dir / "log")) {
    if (!f.path().filename().string().starts_with("access_json_")) continue;
    std::istringstream text(readFile(f.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

// Above stream_above_bytes the answer goes out chunked (to HTTP/1.0 up to the close), gzip on the fly; what
// the client ends up with is byte for byte the answer sent whole.
TEST(ServiceE2E, ALargeAnswerStreamedIsTheAnswerSentWhole) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  fillLongHistory(db, 60000);
  const test::TPgEnv env;
  const std::string database = dbConf(env.host, env.port, db.Name(), env.user);
  const std::uint16_t streamPort = freePort(), wholePort = freePort();
  TService streaming, whole;
  streaming.Conf(database + TService::HttpConf(streamPort));
  whole.Conf(database + TService::HttpConf(wholePort) + "stream_above_bytes=0\n");
  ASSERT_TRUE(streaming.Start(streamPort)) << readFile(streaming.Dir / "stdout.txt");
  ASSERT_TRUE(whole.Start(wholePort)) << readFile(whole.Dir / "stdout.txt");
  const auto url = [](std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + kLongSummary;
  };
  const TCurl reference = curl("", url(wholePort));
  ASSERT_EQ(reference.code, 200);
  ASSERT_GT(reference.body.size(), 4u << 20);
  EXPECT_NE(reference.headers.find("Content-Length: " + std::to_string(reference.body.size())),
            std::string::npos);
  const struct {
    std::string options;
    bool gzip;
    const char* framing;  // a header line of the streamed answer
  } cases[] = {
      {"", false, "Transfer-Encoding: chunked\r\n"},
      {"--http1.0", false, "HTTP/1.0 200 OK\r\n"},
      {"-H 'Accept-Encoding: gzip'", true, "Transfer-Encoding: chunked\r\n"},
      {"--http1.0 -H 'Accept-Encoding: gzip'", true, "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const TCurl streamed = curl(c.options, url(streamPort));
    const TCurl buffered = curl(c.options, url(wholePort));
    ASSERT_EQ(streamed.code, 200);
    EXPECT_NE(streamed.headers.find(c.framing), std::string::npos) << streamed.headers;
    EXPECT_EQ(streamed.headers.find("Content-Length"), std::string::npos) << streamed.headers;
    EXPECT_NE(buffered.headers.find("Content-Length"), std::string::npos) << buffered.headers;
    EXPECT_EQ(streamed.headers.find("Content-Encoding: gzip") != std::string::npos, c.gzip);
    EXPECT_TRUE((c.gzip ? test::gunzip(streamed.body) : streamed.body) == reference.body);
    EXPECT_TRUE((c.gzip ? test::gunzip(buffered.body) : buffered.body) == reference.body);
    if (c.gzip) {
      EXPECT_LT(streamed.body.size(), buffered.body.size() * 11 / 10);
    }
  }
  ASSERT_EQ(streaming.Stop(), 0);
  ASSERT_EQ(whole.Stop(), 0);
}

// A statement killed while its answer streams cannot change the status any more: the client sees an
// incomplete transfer, never a shorter document, and the logs say what happened. A client that stops reading
// gets its answer put aside, so its database session goes back at once, and it is dropped after the write
// limit.
TEST(ServiceE2E, AStreamKilledMidWayIsCutAndAStalledReaderGivesItsSessionBack) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  fillLongHistory(db, 200000);
  const test::TPgEnv env;
  const std::string database = dbConf(env.host, env.port, db.Name(), env.user);
  const std::uint16_t heldPort = freePort(), spoolPort = freePort();
  TService held, spooling;
  // Without a spool file a slow reader holds its statement: there is one to kill.
  held.Conf(database + TService::HttpConf(heldPort) + "spool_max_mb=0\n[log]\naccess_format=json\n");
  spooling.Conf(database + TService::HttpConf(spoolPort) + "[log]\naccess_format=json\n");
  ASSERT_TRUE(held.Start(heldPort)) << readFile(held.Dir / "stdout.txt");
  ASSERT_TRUE(spooling.Start(spoolPort)) << readFile(spooling.Dir / "stdout.txt");

  char templ[] = "/tmp/webapi-curl-XXXXXX";
  const fs::path dir = mkdtemp(templ);
  int curlExit = 0;
  std::thread slow([&] {
    sh("curl -s -g --max-time 120 --limit-rate 500k -o " + (dir / "body").string() +
           " 'http://127.0.0.1:" + std::to_string(heldPort) + kLongSummary + "'",
       &curlExit);
  });
  // Once the body is on its way (the head long out), its statement is killed.
  const auto arrived = [&] {
    std::error_code ec;
    const auto size = fs::file_size(dir / "body", ec);
    return ec ? 0 : size;
  };
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       arrived() < (2u << 20) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  const std::string pid = db.AdminScalar("select pid from pg_stat_activity where datname = '" + db.Name() +
                                         "' and query like '%resumodetalhes%' and state = 'active' limit 1");
  ASSERT_FALSE(pid.empty());
  db.AdminScalar("select pg_terminate_backend(" + pid + ")");
  slow.join();
  const std::string received = readFile(dir / "body");
  fs::remove_all(dir);
  EXPECT_EQ(curlExit, 18) << "curl: a transfer closed with data outstanding";
  ASSERT_GT(received.size(), 2u << 20);
  EXPECT_NE(received.back(), ']');

  // Reads nothing after its request, with a small window: the rest waits in a spool file.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(spoolPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET " + kLongSummary + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(db.WaitForConnections(1), 1);  // the request's session is open ...
  EXPECT_EQ(db.WaitForConnections(0), 0);  // ... and closed while the client has read nothing
  const auto cutLine = [&](const TService& svc) {
    for (const auto& line : jsonLogLines(svc))
      if (line.find("\"cut\":true") != std::string::npos) return line;
    return std::string();
  };
  std::string dropped;
  // Its window is shut: four looks of the 30 s limit.
  for (auto until = std::chrono::steady_clock::now() + 180s;
       dropped.empty() && std::chrono::steady_clock::now() < until;)
    if ((dropped = cutLine(spooling)).empty()) std::this_thread::sleep_for(200ms);
  EXPECT_NE(dropped, "") << "the stalled reader is dropped after the write limit";
  ::close(client);

  ASSERT_EQ(held.Stop(), 0);
  ASSERT_EQ(spooling.Stop(), 0);
  EXPECT_NE(cutLine(held).find("\"status\":200"), std::string::npos) << cutLine(held);
  const auto lines = held.LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[ERROR]");
  })) << "the failure is logged";
}

// A PostgreSQL cluster of one test's own, on a free port, which the test may restart; while it lives the
// test fixtures (TPgTestDatabase, TPgEnv) reach it instead of the shared one.
class TOwnCluster {
 public:
  TOwnCluster() {
    FDir = test::ServersFolder("webapi-cluster");
    if (FDir.empty()) return;
    int rc = -1;
    Log = test::serversShell("pg_start " + (FDir / "pg").string() + " " + Port, &rc);
    Started = rc == 0;
    for (const char* name : {"WEBAPI_TEST_PGHOST", "WEBAPI_TEST_PGPORT"})
      if (const char* value = std::getenv(name)) FSaved.emplace_back(name, value);
    setenv("WEBAPI_TEST_PGHOST", "127.0.0.1", 1);
    setenv("WEBAPI_TEST_PGPORT", Port.c_str(), 1);
  }
  ~TOwnCluster() {
    for (const auto& [name, value] : FSaved) setenv(name.c_str(), value.c_str(), 1);
    if (FDir.empty()) return;
    test::serversShell("pg_stop " + (FDir / "pg").string());
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }
  TOwnCluster(const TOwnCluster&) = delete;
  TOwnCluster& operator=(const TOwnCluster&) = delete;

  // Stops the whole server, ending every session, and starts it again; true once it accepts connections.
  bool Restart() const {
    int rc = -1;
    test::serversShell("as_pg \"$PG_BIN/pg_ctl\" -D " + (FDir / "pg/data").string() + " -l " +
                           (FDir / "pg/server.log").string() + " -m fast -w -t 60 restart",
                       &rc);
    return rc == 0;
  }
  std::string Psql(const std::string& database, const std::string& sql) const {
    return sh("psql -X -q -At -h 127.0.0.1 -p " + Port + " -U postgres -d " + database + " -c \"" + sql +
              "\" 2>&1");
  }

  const std::string Port = std::to_string(freePort());
  bool Started = false;
  std::string Log;

 private:
  fs::path FDir;
  std::vector<std::pair<std::string, std::string>> FSaved;
};

// The whole database server restarted while requests wait on several pooled sessions: those requests fail as
// a lost session does, their sessions and the idle ones (ended by the restart) are never lent again, and the
// requests after the restart are answered.
TEST(ServiceE2E, ADatabaseRestartFailsTheRequestsInFlightAndTheNextOnesAreAnswered) {
  WEBAPI_REQUIRE_PG();
  const TOwnCluster cluster;
  ASSERT_TRUE(cluster.Started) << cluster.Log;
  const test::TPgTestDatabase db;
  fillManyMachines(db);
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(dbConf("127.0.0.1", cluster.Port, db.Name(), "postgres") + "pool_size=6\npool_min=5\n" +
           TService::HttpConf(port));
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
  const std::string info = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/usr0123/key0123/info";
  ASSERT_EQ(curl("", info).code, 200);

  // The machine list waits behind a lock held until the restart ends its holder: the requests stay in flight.
  std::thread holder([&] { cluster.Psql(db.Name(), "begin; lock table tequipamento; select pg_sleep(60)"); });
  const auto locked = [&] {
    return cluster.Psql(db.Name(),
                        "select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                        "where c.relname = 'tequipamento' and l.granted and l.mode = "
                        "'AccessExclusiveLock'") == "1\n";
  };
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !locked() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(locked());
  constexpr int kInFlight = 3;
  std::vector<int> codes(kInFlight, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) clients.emplace_back([&, i] { codes[i] = curl("", info).code; });
  const std::string waiting = "select count(*) from pg_stat_activity where datname = '" + db.Name() +
                              "' and wait_event_type = 'Lock'";
  std::string blocked;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       (blocked = db.AdminScalar(waiting)) != std::to_string(kInFlight) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(blocked, std::to_string(kInFlight));

  EXPECT_TRUE(cluster.Restart());
  for (std::thread& t : clients) t.join();
  holder.join();
  for (const int code : codes) EXPECT_TRUE(code == 501 || code == 503) << code;

  // Sessions in flight were discarded and the idle ones are found ended before use: every request answers.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(curl("", info).code, 200) << i;
  EXPECT_LE(db.Connections(), 6);
  EXPECT_EQ(svc.Stop(), 0);
}

// The optional JSON access log: one line per answer, whatever the status and whoever answered it (the
// dispatcher or the endpoint itself), beside the text log whose lines stay as they were.
TEST(ServiceE2E, JsonAccessLogHasALinePerAnswerWithStatusBytesAndMaskedKeys) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  fillManyMachines(db);
  const test::TPgEnv env;
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(dbConf(env.host, env.port, db.Name(), env.user) + TService::HttpConf(port) +
           "[log]\naccess_format=json\nkeep_days=3\n");
  // Old daily files of both logs go at start; a file rotated away by someone else is not the service's.
  fs::create_directories(svc.Dir / "log");
  // The files are created just now, so their age can only come from the date in the name,
  // 01012020, and not from the time they were written. They must exist before the start, which is
  // when the clean-up runs.
  for (const char* name : {"access_01012020.txt", "access_json_01012020.txt", "access_01012020.txt.1"})
    std::ofstream(svc.Dir / "log" / name) << "old\r\n";
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct TWant {
    std::string method, path;
    int status;
    long long bytes;  // -1: the body curl received
  };
  // What each request should leave in the JSON log. HEAD has a fixed 0 because curl -I puts the
  // head where the body would go. The last row sends 70000 bytes of header, above the limit of
  // 65536, so the request is turned away before a method or path is known and both stay empty.
  const struct {
    std::string options;
    std::string path;
    TWant want;
  } requests[] = {
      {"-A 'probe/1.0'", "/api/v1/usr0123/key0123/info", {"GET", "/api/v1/***/***/info", 200, -1}},
      {"-A 'probe/1.0' -H 'Accept-Encoding: gzip'",
       "/api/v1/usr0123/key0123/info",
       {"GET", "/api/v1/***/***/info", 200, -1}},  // the compressed length
      {"-A 'probe/1.0' -I", "/api/v1/usr0123/key0123/info", {"HEAD", "/api/v1/***/***/info", 501, 0}},
      {"-A 'probe/1.0'", "/api/v1/usr0123/wrongkey/info", {"GET", "/api/v1/***/***/info", 401, 0}},
      {"-A 'probe/1.0'", "/api/v2/usr0123/key0123/info", {"GET", "/api/v2/***/***/info", 404, 0}},
      {"-A 'probe/1.0'", "/nothing/%22here%0A", {"GET", "/nothing/\"here\n", 400, 0}},
      {"-A 'probe/1.0' -X PUT", "/api/v1/usr0123/key0123/info", {"PUT", "/api/v1/***/***/info", 501, 0}},
      {"-A 'probe/1.0' -H 'X-Fill: " + std::string(70000, 'a') + "'", "/api/v1/info", {"", "", 431, 0}},
  };
  std::vector<std::string> expected;
  for (const auto& r : requests) {
    const TCurl a = curl(r.options, base + r.path);
    EXPECT_EQ(a.code, r.want.status) << r.options << " " << r.path;
    // For -1 the count is taken from what curl stored. In the gzip row that is the compressed
    // body, since curl was not told to unpack it.
    const long long bytes = r.want.bytes < 0 ? static_cast<long long>(a.body.size()) : r.want.bytes;
    // Whoever sent no head has no user agent either.
    expected.push_back(r.want.method + " " + r.want.path + " " + std::to_string(r.want.status) + " " +
                       std::to_string(bytes) + " " + (r.want.method.empty() ? "" : "probe/1.0"));
  }
  ASSERT_EQ(svc.Stop(), 0);

  std::vector<fs::path> jsonFiles;
  for (const auto& f : fs::directory_iterator(svc.Dir / "log"))
    if (f.path().filename().string().starts_with("access_json_")) jsonFiles.push_back(f.path());
  // A single file also shows that the old access_json_01012020.txt is gone and only the current
  // one is left.
  ASSERT_EQ(jsonFiles.size(), 1u);
  const std::string text = readFile(jsonFiles[0]);
  EXPECT_EQ(text.find("usr0123"), std::string::npos);
  EXPECT_EQ(text.find("key0123"), std::string::npos);
  std::vector<std::string> seen;
  std::size_t start = 0, end;
  // Date and time with milliseconds and a numeric offset, for example
  // 2024-03-05T09:30:00.000-03:00; a plain Z would not match.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    rapidjson::Document doc;
    // RapidJSON does not check the encoding of strings unless asked, so the flag is needed for
    // invalid UTF-8 to count as a parse error.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
    ASSERT_FALSE(doc.HasParseError()) << line;
    // HasMember comes first because reading a member that is not there trips an assertion inside
    // RapidJSON instead of giving a null.
    for (const char* name : {"time", "client", "method", "path", "user_agent"})
      ASSERT_TRUE(doc.HasMember(name) && doc[name].IsString()) << name << " in " << line;
    for (const char* name : {"status", "bytes", "duration_ms"})
      ASSERT_TRUE(doc.HasMember(name) && doc[name].IsNumber()) << name << " in " << line;
    EXPECT_TRUE(std::regex_match(doc["time"].GetString(), time)) << line;
    EXPECT_STREQ(doc["client"].GetString(), "127.0.0.1");
    EXPECT_GE(doc["duration_ms"].GetDouble(), 0);
    seen.push_back(std::string(doc["method"].GetString()) + " " + doc["path"].GetString() + " " +
                   std::to_string(doc["status"].GetInt()) + " " + std::to_string(doc["bytes"].GetUint64()) +
                   " " + doc["user_agent"].GetString());
  }
  // start stands just behind the last CR LF, so this holds only when the file ends with a complete
  // line and nothing is left over.
  EXPECT_EQ(start, text.size());
  // Written as each answer is done: the order of two requests in a row is not promised.
  std::sort(expected.begin(), expected.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);

  // The text log still has its lines as without the key, and says where the JSON lines go.
  const auto lines = svc.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[NOTICE] JSON access log: log/access_json_<ddmmyyyy>.txt"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[NOTICE] Log files older than 3 day(s) removed: access_01012020.txt, "
                      "access_json_01012020.txt"),
            lines.end());
  EXPECT_FALSE(fs::exists(svc.Dir / "log" / "access_01012020.txt"));
  EXPECT_TRUE(fs::exists(svc.Dir / "log" / "access_01012020.txt.1"));
  const std::string from = "[NOTICE] New request from 127.0.0.1 to ";
  std::vector<std::string> requestLines;
  for (const auto& line : lines)
    if (line.starts_with(from)) requestLines.push_back(line.substr(from.size()));
  // Six lines for eight requests: the PUT and the oversized head write none to the text log,
  // although both are in the JSON one. The line feed of the last path is shown as \x0A here, while
  // the JSON log gives it back as a real character once parsed.
  EXPECT_EQ(requestLines,
            (std::vector<std::string>{"[GET] /api/v1/***/***/info", "[GET] /api/v1/***/***/info",
                                      "[HEAD] /api/v1/***/***/info", "[GET] /api/v1/***/***/info",
                                      "[GET] /api/v2/***/***/info", "[GET] /nothing/\"here\\x0A"}));
}

// The optional keys that change what a client receives, over the wire: problem documents for refusals and an
// outage, cross-origin headers and preflights for an allowed page, and stamps that name the user's offset.
TEST(ServiceE2E, ClientKeysAddProblemDocumentsCrossOriginHeadersAndOffsetsInStamps) {
  WEBAPI_REQUIRE_PG();
  const test::TPgTestDatabase db;
  fillManyMachines(db);
  db.Exec(
      "insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo) values "
      "('2024-03-05 09:30', 'S1', 'Tool change T07', 'MENSAGEM');");
  const test::TPgEnv env;
  const std::uint16_t port = freePort(), downPort = freePort();
  const std::string keys =
      "problem_details=1\ncors_origins=https://dash.example.com\n[api]\ntimestamp_offset=1\n";
  TService svc, down;
  svc.Conf(dbConf(env.host, env.port, db.Name(), env.user) + TService::HttpConf(port) + keys);
  std::uint16_t adminPort = freePort();
  while (adminPort == downPort) adminPort = freePort();
  down.Conf(dbConf("127.0.0.1", std::to_string(freePort()), "velnor", "zum") + TService::HttpConf(downPort) +
            keys + "[admin]\nport=" + std::to_string(adminPort) + "\n[log]\naccess_format=json\n");
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");
  ASSERT_TRUE(down.Start(downPort, adminPort)) << readFile(down.Dir / "stdout.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  // Each kind has a type of its own, so a client tells a missing window from a malformed time without the
  // detail's words.
  const auto problem = [](const std::string& kind, int status, const std::string& title,
                          const std::string& detail) {
    return R"({"type":"https://torvane.com/problems/)" + kind + R"(","title":")" + title + R"(","status":)" +
           std::to_string(status) + R"(,"detail":")" + detail + "\"}";
  };
  const auto has = [](const TCurl& r, const std::string& header) {
    return r.headers.find(header + "\r\n") != std::string::npos;
  };

  const TCurl badDate = curl("", base + "/usr0123/key0123/summary?start_time=yesterday&end_time=x");
  EXPECT_EQ(badDate.code, 400);
  EXPECT_TRUE(has(badDate, "Content-Type: application/problem+json")) << badDate.headers;
  EXPECT_EQ(badDate.body, problem("malformed-time", 400, "Bad Request",
                                  R"(start_time is not an ISO 8601 date: \"yesterday\")"));
  EXPECT_EQ(curl("", base + "/usr0123/key0123/summary").body,
            problem("window-missing", 400, "Bad Request",
                    "a window is needed: start_time and end_time, or one of today, yesterday, lasthour, "
                    "last24hours, last7days, last28days"));
  const TCurl refused = curl("", base + "/usr0123/wrongkey/info");
  EXPECT_EQ(refused.code, 401);
  EXPECT_TRUE(has(refused, R"(WWW-Authenticate: Basic realm="torvane")")) << refused.headers;
  EXPECT_EQ(refused.body,
            problem("keys-refused", 401, "Unauthorized", "the user key and API key are refused"));
  EXPECT_EQ(curl("", base + "/usr0123/key0123/Info").body,
            problem("unknown-resource", 404, "Not Found", R"(no resource \"Info\")"));
  const TCurl bigHead = curl("-H 'X-Fill: " + std::string(70000, 'a') + "'", base + "/info");
  EXPECT_EQ(bigHead.code, 431);
  EXPECT_EQ(bigHead.body, problem("head-too-large", 431, "Request Header Fields Too Large",
                                  "the request head is over 64 KiB"));
  const TCurl outage =
      curl("", "http://127.0.0.1:" + std::to_string(downPort) + "/api/v1/usr0123/key0123/info");
  EXPECT_EQ(outage.code, 503);
  EXPECT_TRUE(has(outage, "Retry-After: 5")) << outage.headers;
  EXPECT_EQ(outage.body, problem("database-unreachable", 503, "Service Unavailable",
                                 "the database cannot be reached; try again later"));
  // Counted and logged as what the client received, not as the 501 the dispatcher left for the key to turn.
  const std::string metrics = curl("", "http://127.0.0.1:" + std::to_string(adminPort) + "/metrics").body;
  EXPECT_NE(metrics.find("\ntorvane_http_requests_total{resource=\"info\",status=\"503\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\ntorvane_http_requests_total{resource=\"info\",status=\"501\"} 0\n"),
            std::string::npos)
      << metrics;

  // A page of the allowed origin may read the answers; its preflight is answered.
  const TCurl fromDash = curl("-u usr0123:key0123 -H 'Origin: https://dash.example.com'", base + "/info");
  EXPECT_EQ(fromDash.code, 200);
  EXPECT_TRUE(has(fromDash, "Access-Control-Allow-Origin: https://dash.example.com")) << fromDash.headers;
  EXPECT_TRUE(has(fromDash, "Vary: Origin")) << fromDash.headers;
  EXPECT_FALSE(has(curl("-H 'Origin: https://evil.example.com'", base + "/usr0123/key0123/info"),
                   "Access-Control-Allow-Origin: https://evil.example.com"));
  const TCurl preflight = curl(
      "-X OPTIONS -H 'Origin: https://dash.example.com' -H 'Access-Control-Request-Method: GET' "
      "-H 'Access-Control-Request-Headers: authorization'",
      base + "/info");
  EXPECT_EQ(preflight.code, 204);
  for (const char* header : {"Access-Control-Allow-Methods: GET",
                             "Access-Control-Allow-Headers: Authorization", "Access-Control-Max-Age: 600"})
    EXPECT_TRUE(has(preflight, header)) << preflight.headers;

  // The user is at -3: stamps say so.
  const TCurl messages =
      curl("", base + "/usr0123/key0123/message?start_time=2024-03-05&end_time=2024-03-06");
  EXPECT_EQ(messages.code, 200);
  EXPECT_NE(messages.body.find(R"("timestamp":"2024-03-05T09:30:00.000-03:00")"), std::string::npos)
      << messages.body;
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_EQ(down.Stop(), 0);
  std::string json;
  for (const auto& f : fs::directory_iterator(down.Dir / "log"))
    if (f.path().filename().string().starts_with("access_json_")) json += readFile(f.path());
  EXPECT_NE(json.find(R"("path":"/api/v1/***/***/info","status":503,"bytes":)" +
                      std::to_string(outage.body.size()) + ","),
            std::string::npos)
      << json;
}

// A machine that answers only after the stop was requested: its currentstate request still ends normally.
TEST(ServiceE2E, DrainLetsARunningCurrentstateFinishThenStops) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  // A serial of its own for each run, so messages on a broker used by others or by an earlier run
  // cannot be taken for this machine's.
  const std::string serial = "drain-" + randomMqttClientId().substr(0, 10);
  const test::TPgTestDatabase db;
  db.Exec(
      "insert into tusuario (tusuario_id, tusuario_key) values (1, 'usr0123');"
      "insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'key0123');"
      "insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values (1, '" +
      serial +
      "', 'Slow');"
      "insert into tsensor (tsensor_id) values ('" +
      serial +
      "');"
      "insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1);");
  const test::TPgEnv env;
  const test::TMqttEnv broker;
  const std::uint16_t port = freePort();
  TService svc;
  // The [http] section goes last because drain_seconds has to land in it.
  svc.Conf(dbConf(env.host, env.port, db.Name(), env.user) + "[mqtt]\nhostname=" + broker.host +
           "\nport=" + broker.port + "\nuse_ssl=0\n" + TService::HttpConf(port) + "drain_seconds=20\n");
  // The test plays the machine through this: it sees the service's message on the GET topic and
  // answers on the JSON topic. It is set up before the client asks, so that message finds it
  // listening.
  test::TBrokerWatch machine;
  ASSERT_TRUE(svc.Start(port)) << readFile(svc.Dir / "stdout.txt");

  // Written by the client thread and read only after join(), which is what makes the access
  // without a lock correct.
  TCurl answer;
  std::thread client([&] {
    answer = curl("", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/usr0123/key0123/currentstate");
  });
  ASSERT_TRUE(machine.waitFor("/IoT/" + serial + "/GET"));  // the request now waits for the machine
  kill(svc.Pid(), SIGTERM);
  // The listener closes at once; the request in flight goes on.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (accepts(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(accepts(port));
  // A wait of 0 ms only asks whether the process has ended. It must still be alive here, with its
  // listener already closed.
  EXPECT_FALSE(svc.Exited(0ms).has_value());
  // The machine's text must reach the client unchanged, as the comparison of the body below shows.
  // It has to come within the 20 seconds of drain_seconds.
  machine.publish("/IoT/" + serial + "/JSON", "[{\"serial\":\"" + serial + "\",\"state\":\"late\"}]");
  client.join();
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.body, "[{\"serial\":\"" + serial + "\",\"state\":\"late\"}]");
  EXPECT_EQ(svc.Exited(kPatience), 0);
  const auto lines = svc.LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "[NOTICE] Stop requested: requests in flight have up to 20 s to finish");
  EXPECT_EQ(lines.back(), "[INFO] Service stopped");
}

// The service manager's socket, bound by the test: READY=1 once the port listens, STOPPING=1 on the stop.
TEST(ServiceE2E, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // The process id keeps the names of parallel runs apart. The @ marks a name in Linux's abstract
  // socket namespace, which has no file behind it and vanishes when the socket is closed.
  const std::string name = "@webapi-e2e-notify-" + std::to_string(getpid());
  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // In the address an abstract name starts with a zero byte in place of the @. The structure was
  // zeroed, so the copy begins at the second byte, and the length given to bind, one zero byte
  // plus size() - 1 characters, counts exactly the name and no padding.
  std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&a),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  // Gives back one message, or an empty string on a timeout or error, which then fails the
  // comparison. On a datagram socket each recv returns a single message, so READY and STOPPING
  // cannot run together.
  const auto receive = [manager] {
    pollfd p{manager, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1)
      return std::string();
    char buffer[128];
    const ssize_t n = recv(manager, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  const std::uint16_t port = freePort();
  TService svc;
  svc.Conf(TService::HttpConf(port));
  // Set just around the launch, so this service inherits the variable and those started by later
  // tests do not. The socket is bound already, so the first message has a receiver.
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  svc.Launch();
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(receive(), "READY=1");
  EXPECT_TRUE(accepts(port));  // told only once it listens
  kill(svc.Pid(), SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(svc.Exited(kPatience), 0);
  close(manager);
}

TEST(ServiceE2E, CheckConfigShowsTheSettingsWithEverySecretMaskedAndFailsOnWhatCannotWork) {
  TService svc;
  const std::string exe = (svc.Dir / "torvane-restapi").string();
  const std::string err = (svc.Dir / "stderr.txt").string();
  // Runs from / with no path to the configuration, so the program has to find the conf.ini that
  // lies beside it. The error output goes to a file of its own, which each run overwrites, and the
  // settings are returned alone.
  const auto check = [&](int& rc) { return sh("cd / && '" + exe + "' --check-config 2>'" + err + "'", &rc); };
  const std::vector<std::string> secrets = {"db-Pass-9876", "mq-Pass-5432", "0123456789abcdef012",
                                            "fedcba9876543210fedcb"};
  const std::string good = "[database]\nhostname=db.example\nport=5432\npassword=" + secrets[0] +
                           "\n[mqtt]\nport=1883\npassword=" + secrets[1] +
                           "\n[api]\nmaster_user_key=" + secrets[2] + "\nmaster_api_key=" + secrets[3] +
                           "\n" + TService::HttpConf(3030);
  svc.Conf(good);
  int rc = -1;
  const std::string out = check(rc);
  EXPECT_EQ(rc, 0) << readFile(err);
  EXPECT_NE(out.find("hostname=db.example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("master_api_key=********\n"), std::string::npos) << out;
  // Slides a window of six characters over each secret: the 12 characters of the first give seven
  // pieces. Both outputs are searched, so a mask that left a longer beginning or end visible would
  // be caught.
  for (const std::string& secret : secrets)
    for (std::size_t i = 0; i + 6 <= secret.size(); ++i)  // not even a piece of one
      EXPECT_EQ((out + readFile(err)).find(secret.substr(i, 6)), std::string::npos) << secret;
  EXPECT_FALSE(fs::exists(svc.Dir / "log"));  // a check starts nothing

  // Each row is a piece of configuration that must be refused, with text the error output has to
  // contain. The last row gives only the path of the certificate, the first of its two files that
  // cannot be read.
  const struct {
    std::string extra;
    std::string reason;
  } bad[] = {
      {"[http]\nlisten_port=70000\n", "[http] listen_port 70000 is out of range"},
      {"[admin]\nport=9090\naddress=localhost\n", "[admin] address 'localhost' is not an IP address"},
      {"[http]\nonly_ssl=1\nssl_cert_path=/nonexistent/server.pem\nssl_key_path=/nonexistent/server.key\n",
       "/nonexistent/server.pem"},
  };
  for (const auto& b : bad) {
    // The first of repeated entries counts: the bad one goes in front.
    svc.Conf(b.extra + good);
    check(rc);
    EXPECT_EQ(rc, 1) << b.extra;
    EXPECT_NE(readFile(err).find(b.reason), std::string::npos) << readFile(err);
  }
}

}  // namespace
}  // namespace webapi
