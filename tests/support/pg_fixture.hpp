#pragma once
// A throwaway database with the schema loaded, on the PostgreSQL server of scripts/test.sh. Each instance
// has a unique name, so suites and parallel runs never meet; it is dropped again by the destructor.
//
//   static std::unique_ptr<webapi::test::TPgTestDatabase> db;
//   static void SetUpTestSuite() {
//     WEBAPI_REQUIRE_PG();
//     db = std::make_unique<webapi::test::TPgTestDatabase>();
//     db->Exec("insert into tsensor values ('S1');");
//   }
//   static void TearDownTestSuite() { db.reset(); }
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_env.hpp"
#include "webapi.ds.settings.hpp"

namespace webapi::test {

class TPgTestDatabase {
 public:
  // Creates the database and loads db/schema.sql (pass loadSchema false for an empty database);
  // `createOptions` follow "create database <name>" (for example an encoding).
  explicit TPgTestDatabase(bool loadSchema = true, const std::string& createOptions = {})
      : FName(uniqueName()) {
    Admin("create database " + FName + " " + createOptions);
    if (loadSchema) Exec(readFile(std::string(WEBAPI_SOURCE_DIR) + "/db/schema.sql"));
  }
  ~TPgTestDatabase() {
    try {
      Admin("drop database if exists " + FName + " with (force)");
    } catch (const std::exception&) {
      // Leave it behind rather than fail a test on its way out; the cluster is thrown away anyway.
    }
  }
  TPgTestDatabase(const TPgTestDatabase&) = delete;
  TPgTestDatabase& operator=(const TPgTestDatabase&) = delete;

  const std::string& Name() const { return FName; }

  // Settings that reach this database.
  TDBSettings Settings() const {
    const TPgEnv env;
    TDBSettings s;
    s.Fill(env.host, std::stoi(env.port), FName, env.user, "", "PG");
    return s;
  }
  TApiSettings ApiSettings() const {
    TApiSettings s;
    s.Database = Settings();
    return s;
  }

  // Runs one or more statements (fixture data) in this database; raises with the server's message.
  void Exec(const std::string& sql) const { run(FName, sql); }
  // The first field of the first row of a statement run in the maintenance database.
  std::string AdminScalar(const std::string& sql) const { return run(TPgEnv().database, sql); }
  void Admin(const std::string& sql) const { run(TPgEnv().database, sql); }

  // Live server connections to this database, not counting the helper's own.
  int Connections() const {
    return std::stoi(AdminScalar("select count(*) from pg_stat_activity where datname = '" + FName + "'"));
  }
  // Waits (up to 10 s) until the number of connections equals `expected`; returns the last count seen.
  int WaitForConnections(int expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = Connections();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = Connections();
    }
    return n;
  }

 private:
  static std::string uniqueName() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::ostringstream name;
    name << "webapi_t_" << ::getpid() << '_' << counter++ << '_' << std::hex << (rd() & 0xffffff);
    return name.str();
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string run(const std::string& database, const std::string& sql) {
    const TPgEnv env;
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {env.host.c_str(), env.port.c_str(), env.user.c_str(), database.c_str(), nullptr};
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw std::runtime_error(std::string(PQresultErrorMessage(res.get())) + "in: " + sql.substr(0, 200));
    return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
  }

  std::string FName;
};

// A loopback TCP port of the kernel's choosing, its socket held open for the whole test run: bound only, so
// connecting is refused at once, or listening, so connections are accepted (the kernel does) and nothing is
// ever said.
inline int HeldLoopbackPort(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot reserve a loopback port");
  return static_cast<int>(ntohs(addr.sin_port));
}

// Settings of a database that cannot be reached: connecting is refused at once.
inline TDBSettings UnreachableDatabase() {
  static const int port = HeldLoopbackPort(false);
  TDBSettings s;
  s.Fill("127.0.0.1", port, "webapi", "webapi", "secret", "PG");
  return s;
}

// A server that never answers the login.
inline int SilentListenerPort() {
  static const int port = HeldLoopbackPort(true);
  return port;
}

}  // namespace webapi::test
