#include "webapi.confManager.hpp"
#include "webapi.text.hpp"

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

}  // namespace

TConfManager::TConfManager(const std::string& folder)
    : iniFile(folder.empty() || folder.back() == '/' ? folder + "conf.ini" : folder + "/conf.ini") {
  TIniFile::CreateNew(iniFile, kDefaults);
}

TApiSettings TConfManager::getSettings() const {
  const TIniFile ini = TIniFile::Load(iniFile);
  TApiSettings s;
  s.Database.Fill(ini.ReadString("database", "hostname", ""), ini.ReadInteger("database", "port", 0),
                  ini.ReadString("database", "database", ""), ini.ReadString("database", "username", ""),
                  ini.ReadString("database", "password", ""), "PG");
  // Optional reuse keys: read when present, never written into a new file; absent or not positive means off
  // (pool_size) or the built-in wait (pool_wait_ms).
  s.Database.PoolSize = std::max(0, ini.ReadInteger("database", "pool_size", 0));
  if (const int wait = ini.ReadInteger("database", "pool_wait_ms", 0); wait > 0) s.Database.PoolWaitMs = wait;
  s.Database.CancelOnHangup = ini.ReadInteger("database", "cancel_on_hangup", 1) != 0;
  s.Database.PoolMin = std::clamp(ini.ReadInteger("database", "pool_min", 0), 0, s.Database.PoolSize);
  readPortList(ini.ReadString("database", "port", ""), s.Database);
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
  limit("api", "refused_cache_seconds", s.Guard.RefusedCacheSeconds);
  limit("api", "refused_burst", s.Guard.RefusedBurst);
  limit("api", "refused_per_minute", s.Guard.RefusedPerMinute);
  limit("api", "max_window_days", s.Guard.MaxWindowDays);
  s.Mqtt.Fill(ini.ReadString("mqtt", "hostname", ""), ini.ReadString("mqtt", "username", ""),
              ini.ReadString("mqtt", "password", ""), ini.ReadInteger("mqtt", "port", 0),
              ini.ReadBool("mqtt", "use_ssl", false), ini.ReadString("mqtt", "client_id", ""));
  // Optional live-state keys, never written into a new file; absent keeps one session per request and 1 MiB.
  s.Mqtt.SharedSession = ini.ReadBool("mqtt", "shared_session", false);
  if (const int cap = ini.ReadInteger("mqtt", "max_answer_bytes", 0); cap > 0)
    s.Mqtt.MaxAnswerBytes = static_cast<std::size_t>(cap);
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
  s.http.IoThreads = std::clamp(ini.ReadInteger("http", "io_threads", 0), 0, 1024);
  s.http.ProblemDetails = ini.ReadBool("http", "problem_details", false);
  s.http.CorsOrigins = ini.ReadString("http", "cors_origins", "");
  limit("http", "event_streams", s.http.EventStreams);
  s.Admin.Port = ini.ReadInteger("admin", "port", s.Admin.Port);
  s.Admin.Address = ini.ReadString("admin", "address", s.Admin.Address);
  s.Api.TimestampOffset = ini.ReadBool("api", "timestamp_offset", false);
  // Optional log keys; any other format than json keeps the text log alone.
  s.Log.JsonAccess = equalsNoCase(ini.ReadString("log", "access_format", ""), "json");
  limit("log", "keep_days", s.Log.KeepDays);
  // Master access needs both keys; half a pair, or a key of the wrong form, leaves it off.
  const std::string userKey = ini.ReadString("api", "master_user_key", "");
  const std::string apiKey = ini.ReadString("api", "master_api_key", "");
  if (isHexOfLength(userKey, 19) && isHexOfLength(apiKey, 21)) s.Master = {userKey, apiKey};
  return s;
}

}  // namespace webapi
