#include "webapi.service.checkConfig.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>
#include <sstream>
#include <stdexcept>

#include "webapi.confManager.hpp"
#include "webapi.service.httpServer.hpp"

namespace webapi {
namespace {

// The same mask whatever the length, so the output tells nothing about the secret but that it is there.
std::string masked(const std::string& secret) {
  return secret.empty() ? std::string() : std::string("********");
}

void checkPort(std::vector<std::string>& problems, const char* what, std::int32_t port, bool zeroAllowed) {
  if ((port == 0 && zeroAllowed) || (port >= 1 && port <= 65535)) return;
  std::string reason = std::string(what) + " " + std::to_string(port) + " is out of range (1-65535";
  if (zeroAllowed) reason += ", or 0 for off";
  reason += ")";
  problems.push_back(reason);
}

// Whatever a listener can bind: an IPv4 or IPv6 address, no host name.
void checkAddress(std::vector<std::string>& problems, const char* what, const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) != 1 && inet_pton(AF_INET6, address.c_str(), &v6) != 1)
    problems.push_back(std::string(what) + " '" + address + "' is not an IP address");
}

std::string orDefault(const std::string& value) {
  return value.empty() ? std::string("(libpq default)") : value;
}

std::size_t entries(const std::string& list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// What libpq would refuse at every connect: a port list that does not pair with the hosts, or a value it
// does not know. Caught here, before the service starts and answers every request with 501.
void checkDatabaseServers(std::vector<std::string>& problems, const TDBSettings& db) {
  if (db.Ports.empty()) {
    checkPort(problems, "[database] port", db.Port, false);
  } else {
    std::istringstream list(db.Ports);
    for (std::string item; std::getline(list, item, ',');) {
      std::int32_t port = 0;
      const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), port);
      if (error != std::errc() || end != item.data() + item.size() || port < 1 || port > 65535)
        problems.push_back("[database] port '" + item + "' in the list '" + db.Ports +
                           "' is not a port (1-65535)");
    }
    if (entries(db.Ports) != entries(db.Hostname))
      problems.push_back("[database] port lists " + std::to_string(entries(db.Ports)) + " ports for " +
                         std::to_string(entries(db.Hostname)) +
                         " hosts: give one port for all, or one per host");
  }
  static const std::set<std::string> kSessionKinds = {"any",     "read-write", "read-only",
                                                      "primary", "standby",    "prefer-standby"};
  if (!db.TargetSessionAttrs.empty() && kSessionKinds.count(db.TargetSessionAttrs) == 0)
    problems.push_back("[database] target_session_attrs '" + db.TargetSessionAttrs +
                       "' is none of any, read-write, read-only, primary, standby, prefer-standby");
  static const std::set<std::string> kSslModes = {"disable", "allow",     "prefer",
                                                  "require", "verify-ca", "verify-full"};
  if (!db.SslMode.empty() && kSslModes.count(db.SslMode) == 0)
    problems.push_back("[database] sslmode '" + db.SslMode +
                       "' is none of disable, allow, prefer, require, verify-ca, verify-full");
}

}  // namespace

std::string DescribeSettings(const TApiSettings& s) {
  std::ostringstream out;
  out << "[database]\n"
      << "hostname=" << s.Database.Hostname << "\n"
      << "port=" << (s.Database.Ports.empty() ? std::to_string(s.Database.Port) : s.Database.Ports) << "\n"
      << "database=" << s.Database.Database << "\n"
      << "username=" << s.Database.Username << "\n"
      << "password=" << masked(s.Database.Password) << "\n"
      << "pool_size=" << s.Database.PoolSize << "\n"
      << "pool_wait_ms=" << s.Database.PoolWaitMs << "\n"
      << "pool_min=" << s.Database.PoolMin << "\n"
      << "target_session_attrs=" << orDefault(s.Database.TargetSessionAttrs) << "\n"
      << "sslmode=" << orDefault(s.Database.SslMode) << "\n"
      << "connect_timeout=" << s.Database.ConnectTimeout << "\n"
      << "max_sessions=" << s.Database.MaxSessions << "\n"
      << "statement_timeout_ms=" << s.Database.StatementTimeoutMs << "\n"
      << "max_replay_lag_seconds=" << s.Database.MaxReplayLagSeconds << "\n"
      << "\n[mqtt]\n"
      << "client_id=" << s.Mqtt.ClientId << "\n"
      << "port=" << s.Mqtt.Port << "\n"
      << "hostname=" << s.Mqtt.Hostname << "\n"
      << "username=" << s.Mqtt.Username << "\n"
      << "password=" << masked(s.Mqtt.Password) << "\n"
      << "use_ssl=" << (s.Mqtt.UseSSL ? 1 : 0) << "\n"
      << "shared_session=" << (s.Mqtt.SharedSession ? 1 : 0) << "\n"
      << "max_answer_bytes=" << s.Mqtt.MaxAnswerBytes << "\n"
      << "max_state_bytes=" << s.Mqtt.MaxStateBytes << "\n"
      << "push_interval_ms=" << s.Mqtt.PushIntervalMs << "\n"
      << "silent_after_ms=" << s.Mqtt.SilentAfterMs << "\n"
      << "\n[http]\n"
      << "only_ssl=" << (s.http.useSSL ? 1 : 0) << "\n"
      << "listen_port=" << s.http.port << "\n"
      << "ssl_cert_path=" << s.http.ssl.certPath << "\n"
      << "ssl_key_path=" << s.http.ssl.keyPath << "\n"
      << "ssl_root_path=" << s.http.ssl.rootPath << "\n"
      << "gzip_min_bytes=" << s.http.GzipMinBytes << "\n"
      << "drain_seconds=" << s.http.DrainSeconds << "\n"
      << "max_connections=" << s.http.MaxConnections << "\n"
      << "first_byte_seconds=" << s.http.FirstByteSeconds << "\n"
      << "max_queued_requests=" << s.http.MaxQueuedRequests << "\n"
      << "max_connections_per_address=" << s.http.MaxConnectionsPerAddress << "\n"
      << "trusted_proxies=" << s.http.TrustedProxies << "\n"
      << "stream_above_bytes=" << s.http.StreamAboveBytes << "\n"
      << "max_streams=" << s.http.MaxStreams << "\n"
      << "spool_max_mb=" << s.http.SpoolMaxMb << "\n"
      << "problem_details=" << (s.http.ProblemDetails ? 1 : 0) << "\n"
      << "cors_origins=" << s.http.CorsOrigins << "\n"
      << "address=" << (s.http.Address.empty() ? std::string("(every address)") : s.http.Address) << "\n"
      << "tls_ciphers=" << s.http.TlsCiphers << "\n"
      << "event_streams=" << s.http.EventStreams << "\n"
      << "\n[admin]\n"
      << "port=" << s.Admin.Port << "\n"
      << "address=" << s.Admin.Address << "\n"
      << "ready_checks="
      << (s.Admin.ReadyDatabase && s.Admin.ReadyBroker ? "database, broker"
          : s.Admin.ReadyBroker                        ? "broker"
                                                       : "database")
      << "\n"
      << "\n[api]\n"
      // Master access needs both keys, so they are set or unset together.
      << "master_user_key=" << (s.Master.UserKey.empty() ? "(unset)" : masked(s.Master.UserKey)) << "\n"
      << "master_api_key=" << (s.Master.ApiKey.empty() ? "(unset)" : masked(s.Master.ApiKey)) << "\n"
      << "refused_cache_seconds=" << s.Guard.RefusedCacheSeconds << "\n"
      << "refused_burst=" << s.Guard.RefusedBurst << "\n"
      << "refused_per_minute=" << s.Guard.RefusedPerMinute << "\n"
      << "max_window_days=" << s.Guard.MaxWindowDays << "\n"
      << "timestamp_offset=" << (s.Api.TimestampOffset ? 1 : 0) << "\n"
      << "\n[log]\n"
      << "access_format=" << (s.Log.JsonAccess ? "json" : "text") << "\n"
      << "keep_days=" << s.Log.KeepDays << "\n"
      << "journal=" << (s.Log.JournalAll ? "all" : "") << "\n";
  return out.str();
}

std::vector<std::string> SettingsProblems(const TApiSettings& s) {
  std::vector<std::string> problems;
  checkPort(problems, "[http] listen_port", s.http.port, false);
  checkPort(problems, "[admin] port", s.Admin.Port, true);
  checkDatabaseServers(problems, s.Database);
  checkPort(problems, "[mqtt] port", s.Mqtt.Port, false);
  checkAddress(problems, "[admin] address", s.Admin.Address);
  if (!s.http.Address.empty()) checkAddress(problems, "[http] address", s.http.Address);
  if (!s.Admin.ReadyChecksUnknown.empty())
    problems.push_back("[admin] ready_checks names no check: " + s.Admin.ReadyChecksUnknown +
                       " (known: database, broker)");
  try {
    TAddressRanges::Parse(s.http.TrustedProxies);
  } catch (const std::invalid_argument& e) {
    problems.push_back(std::string("[http] trusted_proxies: ") + e.what());
  }
  if (s.http.useSSL) {
    // The endpoint's own loading of the files: unreadable, malformed and mismatched files fail as at a start.
    THttpServerSettings http;
    http.TLS =
        TServerTLSSettings{s.http.ssl.certPath, s.http.ssl.keyPath, s.http.ssl.rootPath, s.http.TlsCiphers};
    try {
      THttpServer probe(http, [](const THttpRequest&, THttpResponse&) {});
    } catch (const std::exception& e) {
      problems.push_back(std::string("[http] only_ssl=1: ") + e.what());
    }
  }
  return problems;
}

int CheckConfig(const std::string& Folder, std::ostream& Out, std::ostream& Err) {
  try {
    const TConfManager conf(Folder);
    std::vector<std::string> warnings;
    const TApiSettings settings = conf.getSettings(&warnings);
    Out << "; settings read from " << conf.FileName() << "\n" << DescribeSettings(settings);
    for (const std::string& w : warnings) Err << "warning: " << w << "\n";
    const std::vector<std::string> problems = SettingsProblems(settings);
    for (const std::string& p : problems) Err << "error: " << p << "\n";
    if (!problems.empty()) return 1;
    Out << (warnings.empty()
                ? "; the settings can work\n"
                : "; the settings can work, but read the warnings: they do other than they look\n");
    return 0;
  } catch (const std::exception& e) {
    Err << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace webapi
