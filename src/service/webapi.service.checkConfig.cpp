/*
 * Prints the settings as INI text and collects the reasons they cannot work. CheckConfig drives
 * it: it reads conf.ini, writes the settings first, then the warnings, then the problems. The
 * check helpers append to one shared list instead of throwing, so a single run reports several
 * mistakes together. Warnings leave the exit code at 0; a problem or an exception makes it 1.
 */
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
#include "webapi.settingsTable.hpp"

namespace webapi {
namespace {

// The same mask whatever the length, so the output tells nothing about the secret but that it is there.
std::string masked(const std::string& secret) {
  return secret.empty() ? std::string() : std::string("********");
}

// 0 passes only with zeroAllowed: an admin port of 0 is accepted, while a listen_port of 0 gives
// "[http] listen_port 0 is out of range (1-65535)".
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
  // inet_pton returns 1 for a parsed address and 0 for malformed text, hence the test against 1.
  // An empty string fits neither family, so a caller with an optional address must skip the call.
  if (inet_pton(AF_INET, address.c_str(), &v4) != 1 && inet_pton(AF_INET6, address.c_str(), &v6) != 1)
    problems.push_back(std::string(what) + " '" + address + "' is not an IP address");
}

// Counts places, not filled items: "a,b" gives 2, "a,,b" gives 3 and an empty list gives 1.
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
      // from_chars stops at the first character that is no digit and still reports success, so
      // "5432x" is caught by the end test. A number too large for 32 bits, an empty item or a
      // leading space comes back as an error.
      if (error != std::errc() || end != item.data() + item.size() || port < 1 || port > 65535)
        problems.push_back("[database] port '" + item + "' in the list '" + db.Ports +
                           "' is not a port (1-65535)");
    }
    // Ports pair with hosts by position: "5432,5433" for "a,b,c" is 2 against 3 and is reported.
    // The single Port in the branch above is not compared with the host count.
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
  std::string out;
  std::string_view section;
  for (const TSettingRow& row : SettingsTable()) {
    // A header is written whenever the section changes, so the table must keep a section's rows
    // together or its header would appear twice.
    if (row.Section != section) {
      if (!section.empty()) out += '\n';
      out.append("[").append(row.Section).append("]\n");
      section = row.Section;
    }
    const std::string value = row.Show(s);
    out.append(row.Key).append("=");
    // Tested before masking, so an unset secret shows the row's Blank text and not asterisks.
    if (value.empty())
      out.append(row.Blank);
    else
      out.append(row.Secret ? masked(value) : value);
    out.append("\n");
  }
  return out;
}

std::vector<std::string> SettingsProblems(const TApiSettings& s) {
  std::vector<std::string> problems;
  checkPort(problems, "[http] listen_port", s.http.port, false);
  checkPort(problems, "[admin] port", s.Admin.Port, true);
  checkDatabaseServers(problems, s.Database);
  checkPort(problems, "[mqtt] port", s.Mqtt.Port, false);
  checkAddress(problems, "[admin] address", s.Admin.Address);
  // An empty listen address ties the endpoint to no single address and passes. The admin address
  // above has no such exception, even when its port is 0.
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
      // The probe is built but never started and is gone at the end of the try block, so its empty
      // handler serves no request.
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
    // The leading semicolon makes the status lines INI comments, so Out keeps its INI form.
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
