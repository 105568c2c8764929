// The built executable against real PostgreSQL: good keys are served whatever others send from the same
// address or through the same proxy, during and after an outage, and one address cannot hold every
// connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace webapi {
namespace {

using namespace e2e;

// A TCP connection to the service's loopback port from a chosen loopback address; -1 when it failed.
int connectFrom(const std::string& from, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The status of one GET sent from `from` (0: no answer), with extra header lines.
int status(const std::string& from, std::uint16_t port, const std::string& target,
           const std::string& headers = "") {
  const int fd = connectFrom(from, port);
  if (fd < 0) return 0;
  timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    unsigned v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(text[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? digits[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// The statuses of `targets` sent at once, each from `from`.
std::vector<int> inParallel(const std::string& from, std::uint16_t port,
                            const std::vector<std::string>& targets, const std::string& headers = "") {
  std::vector<int> codes(targets.size(), -1);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < targets.size(); ++i)
      clients.emplace_back([&, i] { codes[i] = status(from, port, targets[i], headers); });
  }
  return codes;
}

std::string key(const char* prefix, int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%02d", prefix, i);
  return text;
}

// Twenty users with a key pair each ("user01"/"key01" ...), and one whose keys hold . + / and =.
const char* kUsers = R"sql(
insert into ttimezone (ttimezone_id, ttimezone_offset) values (1, -3);
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id)
  select i, 'user' || lpad(i::text, 2, '0'), 1 from generate_series(1, 20) i;
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo)
  select i, i, 'key' || lpad(i::text, 2, '0') from generate_series(1, 20) i;
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values (21, 'svc.user+1', 1);
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (21, 21, 'a/b=c+d.e==');
)sql";

struct TGuardedService {
  explicit TGuardedService(const std::string& extra = "") {
    db.Exec(kUsers);
    const test::TPgEnv env;
    svc.Conf("[database]\nhostname=" + env.host + "\nport=" + env.port + "\ndatabase=" + db.Name() +
             "\nusername=" + env.user + "\npassword=\n[http]\nlisten_port=" + std::to_string(port) +
             "\nonly_ssl=0\n" + extra);
  }
  bool Start() { return svc.Start(port); }
  std::string Info(const std::string& user, const std::string& api) const {
    return "/api/v1/" + user + "/" + api + "/info";
  }

  test::TPgTestDatabase db;
  test::TServiceProcess svc;
  std::uint16_t port = freePort();
};

TEST(GuardE2E, ValidPairsAreServedBesideAFloodOfWrongKeysFromTheirAddress) {
  WEBAPI_REQUIRE_PG();
  TGuardedService s;
  ASSERT_TRUE(s.Start()) << s.svc.Output();
  // A fresh start: no pair is known yet, and sixty requests of one arrive at once.
  EXPECT_EQ(inParallel("127.0.0.1", s.port, std::vector<std::string>(60, s.Info("user01", "key01"))),
            std::vector<int>(60, 200));

  std::vector<std::string> wrong, valid;
  for (int i = 1; i <= 40; ++i) wrong.push_back(s.Info("user01", key("wrong", i)));
  for (int i = 1; i <= 20; ++i) valid.push_back(s.Info(key("user", i), key("key", i)));
  for (const int code : inParallel("127.0.0.3", s.port, wrong))
    EXPECT_TRUE(code == 401 || code == 429) << code;
  // The address has no refusals left: a repeat is told to wait without a database check ...
  EXPECT_EQ(status("127.0.0.3", s.port, wrong[0]), 429);
  // ... and twenty users behind it, never seen before, all get their answer at once.
  EXPECT_EQ(inParallel("127.0.0.3", s.port, valid), std::vector<int>(20, 200));

  // Basic credentials are free text: a pair with . + / and = in the database is served.
  const std::string basic = "Authorization: Basic " + base64("svc.user+1:a/b=c+d.e==") + "\r\n";
  EXPECT_EQ(status("127.0.0.4", s.port, "/api/v1/info", basic), 200);
  EXPECT_EQ(status("127.0.0.4", s.port, "/api/v1/info",
                   "Authorization: Basic " + base64("svc.user+1:a/b=c+d.e=") + "\r\n"),
            401);
  EXPECT_EQ(s.svc.Stop(), 0);
}

TEST(GuardE2E, AValidRetryAfterAnOutageIsNotRefused) {
  WEBAPI_REQUIRE_PG();
  TGuardedService s("[api]\nrefused_burst=2\n");
  ASSERT_TRUE(s.Start()) << s.svc.Output();
  EXPECT_EQ(status("127.0.0.1", s.port, s.Info("user01", "wrong")),
            401);  // one refusal of two: refused lately
  s.db.Admin("alter database " + s.db.Name() + " allow_connections false");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("127.0.0.1", s.port, s.Info("user02", "key02")), 501) << i;
  s.db.Admin("alter database " + s.db.Name() + " allow_connections true");
  // The checks that failed for the outage were no refusals: the address still has one left.
  EXPECT_EQ(status("127.0.0.1", s.port, s.Info("user02", "key02")), 200);
  const std::string unchecked = "Authorization: Basic " + base64("user01:no such key") + "\r\n";
  EXPECT_EQ(status("127.0.0.1", s.port, "/api/v1/info", unchecked), 401);
  EXPECT_EQ(status("127.0.0.1", s.port, "/api/v1/info", unchecked), 429);
  EXPECT_EQ(s.svc.Stop(), 0);
}

TEST(GuardE2E, BehindATrustedProxyTheForwardedClientIsLimitedAndLogged) {
  WEBAPI_REQUIRE_PG();
  TGuardedService s("trusted_proxies=127.0.0.5\n[api]\nrefused_burst=2\n[log]\naccess_format=json\n");
  ASSERT_TRUE(s.Start()) << s.svc.Output();
  const auto via = [](const std::string& client) { return "X-Forwarded-For: " + client + "\r\n"; };
  EXPECT_EQ(status("127.0.0.5", s.port, s.Info("user01", "wrongA"), via("192.0.2.1")), 401);
  EXPECT_EQ(status("127.0.0.5", s.port, s.Info("user01", "wrongB"), via("192.0.2.1")), 401);
  EXPECT_EQ(status("127.0.0.5", s.port, s.Info("user01", "wrongA"), via("192.0.2.1")), 429);
  // Another client of the same proxy has refusals of its own.
  EXPECT_EQ(status("127.0.0.5", s.port, s.Info("user01", "wrongA"), via("192.0.2.2")), 401);
  EXPECT_EQ(status("127.0.0.5", s.port, s.Info("user01", "key01"), via("192.0.2.1")), 200);
  // From an address that is no trusted proxy the header counts for nothing.
  EXPECT_EQ(status("127.0.0.6", s.port, s.Info("user01", "wrongA"), via("192.0.2.1")), 401);
  EXPECT_EQ(status("127.0.0.6", s.port, s.Info("user01", "wrongA"), via("192.0.2.1")), 401);
  EXPECT_EQ(status("127.0.0.6", s.port, s.Info("user01", "wrongA"), via("192.0.2.1")), 429);
  EXPECT_EQ(s.svc.Stop(), 0);

  const auto lines = s.svc.LogLines();
  const auto count = [&lines](const std::string& from) {
    return std::count(lines.begin(), lines.end(),
                      "[NOTICE] New request from " + from + " to [GET] /api/v1/***/***/info");
  };
  EXPECT_EQ(count("192.0.2.1"), 4);
  EXPECT_EQ(count("192.0.2.2"), 1);
  EXPECT_EQ(count("127.0.0.6"), 3);
  EXPECT_EQ(count("127.0.0.5"), 0);
  std::string json;
  for (const auto& f : fs::directory_iterator(s.svc.Dir / "log"))
    if (f.path().filename().string().starts_with("access_json_")) json += readFile(f.path());
  EXPECT_NE(json.find(R"("client":"192.0.2.1")"), std::string::npos) << json;
  EXPECT_EQ(json.find(R"("client":"127.0.0.5")"), std::string::npos) << json;
}

TEST(GuardE2E, OneAddressHoldsAtMostItsConnectionCapOthersAreStillServed) {
  constexpr int kCap = 1000, kOpened = 2000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < kOpened + 200)
    GTEST_SKIP() << "needs a hard limit of open files above " << kOpened + 200;
  test::TServiceProcess svc;
  const std::uint16_t port = freePort();
  svc.Conf("[http]\nlisten_port=" + std::to_string(port) +
           "\nfirst_byte_seconds=60\nmax_connections_per_address=" + std::to_string(kCap) + "\n");
  ASSERT_TRUE(svc.Start(port)) << svc.Output();  // also raises this process's limit to the hard one
  std::this_thread::sleep_for(300ms);            // the start's own probe connections have gone
  std::vector<int> idle;
  for (int i = 0; i < kOpened; ++i) {
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The server closes what is beyond the cap at once; what it keeps stays open, silent.
  const auto closed = [](int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    char byte;
    return poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + test::TServiceProcess::kPatience;
  int beyond = 0;
  while (beyond < kOpened - kCap && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    beyond = static_cast<int>(std::count_if(idle.begin() + kCap, idle.end(), closed));
  }
  EXPECT_EQ(beyond, kOpened - kCap);
  EXPECT_EQ(std::count_if(idle.begin(), idle.begin() + kCap, closed), 0);
  EXPECT_EQ(status("127.0.0.2", port, "/api/v9/u/k/info"), 404);  // another address is answered
  for (const int fd : idle) close(fd);
  EXPECT_EQ(svc.Stop(), 0);
  const auto lines = svc.LogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("per address reached by 127.0.0.1") != std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace webapi
