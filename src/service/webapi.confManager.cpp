#include "webapi.confManager.hpp"
#include "webapi.text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace webapi {
namespace {

// A new conf.ini, in this order. The passwords have no built-in value: the operator enters them.
const std::vector<TIniEntry> kDefaults = {
    {"database", "hostname", "localhost"},
    {"database", "port", "5432"},
    {"database", "database", "velnor"},
    {"database", "username", "zum"},
    {"database", "password", ""},
    {"mqtt", "client_id", ""},
    {"mqtt", "port", "1883"},
    {"mqtt", "hostname", "localhost"},
    {"mqtt", "username", "torvane"},
    {"mqtt", "password", ""},
    {"mqtt", "use_ssl", "0"},
    {"http", "only_ssl", "0"},
    {"http", "listen_port", "3030"},
    {"http", "ssl_cert_path", ""},
    {"http", "ssl_key_path", ""},
    {"http", "ssl_root_path", ""},
};

bool isHexOfLength(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isHexDigit(c); });
}

// A port list ("5432,5433", one port per host of hostname) goes to libpq as written, spaces left out; Port
// then holds its first entry (0 when that is no decimal number), so a reader of Port alone still finds one.
void readPortList(const std::string& text, TDBSettings& db) {
  if (text.find(',') == std::string::npos) return;
  db.Ports.clear();
  for (char c : text)
    if (c != ' ' && c != '\t') db.Ports += c;
  const std::string first = db.Ports.substr(0, db.Ports.find(','));
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), port);
  db.Port = error == std::errc() && end == first.data() + first.size() ? port : 0;
}

// "database, broker" (commas or spaces): the checks /ready runs; empty keeps the database alone.
void readReadyChecks(const std::string& text, TAdminSettings& admin) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + ',') {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty()) return;
  admin.ReadyDatabase = admin.ReadyBroker = false;
  for (const std::string& w : words) {
    if (equalsNoCase(w, "database")) {
      admin.ReadyDatabase = true;
    } else if (equalsNoCase(w, "broker")) {
      admin.ReadyBroker = true;
    } else {
      admin.ReadyChecksUnknown += (admin.ReadyChecksUnknown.empty() ? "" : ", ") + w;
    }
  }
  // A list of unknown words alone never leaves /ready checking nothing.
  if (!admin.ReadyBroker) admin.ReadyDatabase = true;
}

}  // namespace

std::vector<std::string> SettingsWarnings(const TApiSettings& s) {
  std::vector<std::string> warnings;
  for (std::string_view origins = s.http.CorsOrigins; !origins.empty();) {
    const std::size_t end = origins.find_first_of(", \t");
    if (origins.substr(0, end) == "null") {
      warnings.push_back(
          "[http] cors_origins names null: every sandboxed page and local file may read the answers");
      break;
    }
    origins.remove_prefix(end == std::string_view::npos ? origins.size() : end + 1);
  }
  in_addr v4{};
  in6_addr v6{};
  const std::string& admin = s.Admin.Address;
  const bool loopback = (inet_pton(AF_INET, admin.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, admin.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (s.Admin.Port != 0 && !loopback)
    warnings.push_back("[admin] address " + admin +
                       " is not a loopback address: health, metrics and the API description are open to "
                       "every host that reaches it");
  if (s.Mqtt.Username.empty() && !s.Mqtt.Password.empty())
    warnings.push_back(
        "[mqtt] password is set without a username: MQTT sends no password without a user name, so the "
        "broker sees an anonymous client");
  return warnings;
}

TConfManager::TConfManager(const std::string& folder)
    : iniFile(folder.empty() || folder.back() == '/' ? folder + "conf.ini" : folder + "/conf.ini") {
  TIniFile::CreateNew(iniFile, kDefaults);
}

TApiSettings TConfManager::getSettings(std::vector<std::string>* Warnings) const {
  const TIniFile ini = TIniFile::Load(iniFile);
  TApiSettings s;
  const std::string ports = ini.ReadString("database", "port", "");
  const bool portList = ports.find(',') != std::string::npos;
  s.Database.Fill(ini.ReadString("database", "hostname", ""),
                  portList ? 0 : ini.ReadInteger("database", "port", 0),
                  ini.ReadString("database", "database", ""), ini.ReadString("database", "username", ""),
                  ini.ReadString("database", "password", ""), "PG");
  // Optional reuse keys: read when present, never written into a new file; absent or not positive means off
  // (pool_size) or the built-in wait (pool_wait_ms).
  s.Database.PoolSize = std::max(0, ini.ReadInteger("database", "pool_size", 0));
  if (const int wait = ini.ReadInteger("database", "pool_wait_ms", 0); wait > 0) s.Database.PoolWaitMs = wait;
  s.Database.CancelOnHangup = ini.ReadInteger("database", "cancel_on_hangup", 1) != 0;
  s.Database.PoolMin = std::clamp(ini.ReadInteger("database", "pool_min", 0), 0, s.Database.PoolSize);
  readPortList(ports, s.Database);
  // Optional libpq keys for replicas and fail-over, read when present and never written into a new file.
  s.Database.TargetSessionAttrs = ini.ReadString("database", "target_session_attrs", "");
  s.Database.SslMode = ini.ReadString("database", "sslmode", "");
  // Optional limits; absent keeps the protective default, 0 turns the limit off.
  const auto limit = [&ini](std::string_view section, std::string_view key, std::int32_t& value) {
    value = std::max(0, ini.ReadInteger(section, key, value));
  };
  limit("database", "max_sessions", s.Database.MaxSessions);
  limit("database", "connect_timeout", s.Database.ConnectTimeout);
  limit("database", "statement_timeout_ms", s.Database.StatementTimeoutMs);
  limit("database", "max_replay_lag_seconds", s.Database.MaxReplayLagSeconds);
  limit("api", "refused_cache_seconds", s.Guard.RefusedCacheSeconds);
  limit("api", "refused_burst", s.Guard.RefusedBurst);
  limit("api", "refused_per_minute", s.Guard.RefusedPerMinute);
  limit("api", "max_window_days", s.Guard.MaxWindowDays);
  s.Mqtt.Fill(ini.ReadString("mqtt", "hostname", ""), ini.ReadString("mqtt", "username", ""),
              ini.ReadString("mqtt", "password", ""), ini.ReadInteger("mqtt", "port", 0),
              ini.ReadBool("mqtt", "use_ssl", false), ini.ReadString("mqtt", "client_id", ""));
  // Optional live-state keys, never written into a new file; absent keeps one session per request, 1 MiB an
  // answer and 32 MiB a request.
  s.Mqtt.SharedSession = ini.ReadBool("mqtt", "shared_session", false);
  if (const int cap = ini.ReadInteger("mqtt", "max_answer_bytes", 0); cap > 0)
    s.Mqtt.MaxAnswerBytes = static_cast<std::size_t>(cap);
  if (const int cap = ini.ReadInteger("mqtt", "max_state_bytes", 0); cap > 0)
    s.Mqtt.MaxStateBytes = static_cast<std::size_t>(cap);
  if (const int interval = ini.ReadInteger("mqtt", "push_interval_ms", 0); interval > 0)
    s.Mqtt.PushIntervalMs = interval;
  if (const int silent = ini.ReadInteger("mqtt", "silent_after_ms", 0); silent > 0)
    s.Mqtt.SilentAfterMs = silent;
  s.http.Fill(ini.ReadInteger("http", "listen_port", 0), ini.ReadBool("http", "only_ssl", false));
  s.http.ssl.Fill(ini.ReadString("http", "ssl_cert_path", ""), ini.ReadString("http", "ssl_key_path", ""),
                  ini.ReadString("http", "ssl_root_path", ""));
  // Optional operator keys, never written into a new file; absent keeps the default.
  s.http.GzipMinBytes = std::max(0, ini.ReadInteger("http", "gzip_min_bytes", s.http.GzipMinBytes));
  s.http.DrainSeconds = std::max(0, ini.ReadInteger("http", "drain_seconds", s.http.DrainSeconds));
  s.http.MaxConnections = std::max(0, ini.ReadInteger("http", "max_connections", s.http.MaxConnections));
  if (const int first = ini.ReadInteger("http", "first_byte_seconds", 0); first > 0)
    s.http.FirstByteSeconds = first;
  if (const int queued = ini.ReadInteger("http", "max_queued_requests", 0); queued > 0)
    s.http.MaxQueuedRequests = queued;
  s.http.MaxConnectionsPerAddress =
      std::max(0, ini.ReadInteger("http", "max_connections_per_address", s.http.MaxConnectionsPerAddress));
  s.http.TrustedProxies = ini.ReadString("http", "trusted_proxies", "");
  s.http.StreamAboveBytes =
      std::max(0, ini.ReadInteger("http", "stream_above_bytes", s.http.StreamAboveBytes));
  if (const int streams = ini.ReadInteger("http", "max_streams", 0); streams > 0) s.http.MaxStreams = streams;
  s.http.SpoolMaxMb = std::max(0, ini.ReadInteger("http", "spool_max_mb", s.http.SpoolMaxMb));
  s.http.IoThreads = std::clamp(ini.ReadInteger("http", "io_threads", 0), 0, 1024);
  s.http.ProblemDetails = ini.ReadBool("http", "problem_details", false);
  s.http.CorsOrigins = ini.ReadString("http", "cors_origins", "");
  s.http.Address = ini.ReadString("http", "address", "");
  s.http.TlsCiphers = ini.ReadString("http", "tls_ciphers", "");
  limit("http", "event_streams", s.http.EventStreams);
  s.Admin.Port = ini.ReadInteger("admin", "port", s.Admin.Port);
  s.Admin.Address = ini.ReadString("admin", "address", s.Admin.Address);
  readReadyChecks(ini.ReadString("admin", "ready_checks", ""), s.Admin);
  s.Api.TimestampOffset = ini.ReadBool("api", "timestamp_offset", false);
  // Optional log keys; any other format than json keeps the text log alone.
  const std::string accessFormat = ini.ReadString("log", "access_format", "");
  s.Log.JsonAccess = equalsNoCase(accessFormat, "json");
  limit("log", "keep_days", s.Log.KeepDays);
  s.Log.JournalAll = equalsNoCase(ini.ReadString("log", "journal", ""), "all");
  // Master access needs both keys; half a pair, or a key of the wrong form, leaves it off.
  const std::string userKey = ini.ReadString("api", "master_user_key", "");
  const std::string apiKey = ini.ReadString("api", "master_api_key", "");
  if (isHexOfLength(userKey, 19) && isHexOfLength(apiKey, 21)) s.Master = {userKey, apiKey};
  if (Warnings != nullptr) {
    *Warnings = ini.Misread();
    if (s.Master.UserKey.empty() && (!userKey.empty() || !apiKey.empty()))
      Warnings->push_back(
          "[api] master_user_key and master_api_key need each other, of 19 and 21 hexadecimal digits: master "
          "access is off");
    if (!accessFormat.empty() && !s.Log.JsonAccess && !equalsNoCase(accessFormat, "text"))
      Warnings->push_back("[log] access_format=" + accessFormat + " is neither json nor text: read as text");
    const std::vector<std::string> more = SettingsWarnings(s);
    Warnings->insert(Warnings->end(), more.begin(), more.end());
  }
  return s;
}

}  // namespace webapi
