/*
 * Describes each setting of conf.ini once, as a table row that knows its name, default, meaning
 * and how to read and show it. ReadSettings walks the rows in order, points one TSettingReader at
 * each and calls the row's Read, which stores the value in a TApiSettings; the reader's helpers
 * therefore need no section or key. Order matters beyond the layout, because some rows use what an
 * earlier row has stored. The same rows yield the entries of a new file, and the bounds of a value
 * are kept in its Read or in the reader's Limit and Positive.
 */
#include "webapi.settingsTable.hpp"
#include "webapi.text.hpp"

#include <algorithm>
#include <charconv>

namespace webapi {
namespace {

using TIn = TSettingReader;
using TOut = TApiSettings;

// A template because the numeric settings differ in type: some are std::int32_t, others
// std::size_t, and std::to_string has an overload for either.
template <class T>
std::string num(T value) {
  return std::to_string(value);
}

// Shows a switch in the form the file uses, so the output can be written back as a value.
std::string flag(bool value) {
  return value ? "1" : "0";
}

// True only for exactly length characters, each a hexadecimal digit; a key with a space or a
// prefix such as 0x fails.
bool isHexOfLength(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isHexDigit(c); });
}

// A port list ("5432,5433", one port per host of hostname) goes to libpq as written, spaces left out; Port
// then holds its first entry (0 when that is no decimal number), so a reader of Port alone still finds one.
void readPortList(const std::string& text, TDBSettings& db) {
  // Starts from nothing because the loop below appends. A non-empty Ports is also what tells the
  // port row's show function to print the list instead of Port.
  db.Ports.clear();
  for (char c : text)
    if (c != ' ' && c != '\t') db.Ports += c;
  // Without a comma, find returns npos and substr takes the whole text, so a single port would
  // work here as well.
  const std::string first = db.Ports.substr(0, db.Ports.find(','));
  std::int32_t port = 0;
  // Parsing must use up the whole entry: "5432,5433" gives 5432, but "5432x,5433" stops at the x
  // and gives 0. An empty first entry, as in ",5433", or a number too large for 32 bits sets error
  // and gives 0 too. Unlike the reader's Integer, this takes no hexadecimal: "0x1538" stops after
  // the 0.
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), port);
  db.Port = error == std::errc() && end == first.data() + first.size() ? port : 0;
}

// "database, broker" (commas or spaces): the checks /ready runs; empty keeps the database alone.
void readReadyChecks(const std::string& text, TAdminSettings& admin) {
  std::vector<std::string> words;
  std::string word;
  // The added comma ends the last word, so nothing is left to store after the loop. In "database,
  // broker" the first comma stores "database", the space finds word empty and stores nothing, and
  // the added comma stores "broker".
  for (const char c : text + ',') {
    if (c == ',' || c == ' ' || c == '\t') {
      // Separators in a row, or at either end, would otherwise give empty words, which would be
      // reported as unknown.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // Leaves before the flags are cleared, so a missing key, an empty value or one of separators
  // alone keeps what TAdminSettings starts with.
  if (words.empty()) return;
  // The list replaces the defaults and does not add to them: "broker" alone must turn the database
  // check off.
  admin.ReadyDatabase = admin.ReadyBroker = false;
  for (const std::string& w : words) {
    if (equalsNoCase(w, "database")) {
      admin.ReadyDatabase = true;
    } else if (equalsNoCase(w, "broker")) {
      admin.ReadyBroker = true;
    } else {
      // Unknown words are gathered in one text, parted by commas, and do not stop the known ones
      // from counting: "broker, foo, bar" turns the broker check on and leaves "foo, bar" here.
      admin.ReadyChecksUnknown += (admin.ReadyChecksUnknown.empty() ? "" : ", ") + w;
    }
  }
  // A list of unknown words alone never leaves /ready checking nothing.
  if (!admin.ReadyBroker) admin.ReadyDatabase = true;
}

// Master access needs both keys; half a pair, or a key of the wrong form, leaves it off. Read with the second
// key, once the first one is in.
void readMasterPair(TIn& in, TMasterKeys& master, const std::string& apiKey) {
  // Copied first, because the next line empties master, where the row of master_user_key has put
  // this key unchecked.
  const std::string userKey = master.UserKey;
  // Cleared before the check, so a lone or malformed user key does not stay behind in the settings
  // when the pair is turned down.
  master = {};
  if (isHexOfLength(userKey, 19) && isHexOfLength(apiKey, 21)) {
    // The one place where both keys are set, so a non-empty ApiKey always comes with a UserKey of
    // the right form.
    master = {userKey, apiKey};
  } else if (!userKey.empty() || !apiKey.empty()) {
    // Reached when at least one key is given but the pair does not hold; with both empty the
    // feature is simply unused and no warning is made. The text names the settings and never
    // quotes a key, since warnings may be printed or logged.
    in.Warn(
        "[api] master_user_key and master_api_key need each other, of 19 and 21 hexadecimal digits: master "
        "access is off");
  }
}

constexpr auto S = TSettingType::String;
constexpr auto I = TSettingType::Integer;
constexpr auto B = TSettingType::Boolean;
constexpr auto L = TSettingType::List;
constexpr auto C = TSettingType::Choice;

// Columns: section, key, type, default, written into a new conf.ini, secret, meaning, shown when empty, read,
// show. The order is that of a new conf.ini and of --check-config, which stored files and scripts rely on.
const std::vector<TSettingRow> kTable = {
    {"database", "hostname", L, "localhost", true, false,
     "the PostgreSQL server; a comma list names several, tried in turn until one fits target_session_attrs",
     "", [](TIn& in, TOut& s) { s.Database.Hostname = in.Text(); },
     [](const TOut& s) { return s.Database.Hostname; }},
    {"database", "port", L, "5432", true, false, "its port; a comma list gives one port per host of hostname",
     "",
     [](TIn& in, TOut& s) {
       // Read as text first to see which form it has. A single port goes through Integer, so
       // hexadecimal works there, and Ports stays empty; a list fills Ports and sets Port to its
       // first entry. "5432" gives Port 5432 alone, "5432, 5433" gives Ports "5432,5433" and Port
       // 5432.
       const std::string ports = in.Text();
       if (ports.find(',') == std::string::npos)
         s.Database.Port = in.Integer();
       else
         readPortList(ports, s.Database);
     },
     [](const TOut& s) { return s.Database.Ports.empty() ? num(s.Database.Port) : s.Database.Ports; }},
    {"database", "database", S, "velnor", true, false, "the database name", "",
     [](TIn& in, TOut& s) { s.Database.Database = in.Text(); },
     [](const TOut& s) { return s.Database.Database; }},
    {"database", "username", S, "zum", true, false, "the database user", "",
     [](TIn& in, TOut& s) { s.Database.Username = in.Text(); },
     [](const TOut& s) { return s.Database.Username; }},
    {"database", "password", S, "", true, true, "the database user's password; no built-in value", "",
     [](TIn& in, TOut& s) { s.Database.Password = in.Text(); },
     [](const TOut& s) { return s.Database.Password; }},
    {"database", "pool_size", I, "0", false, false,
     "connections kept open and lent out between requests; 0: a new connection for each data-access object",
     "", [](TIn& in, TOut& s) { s.Database.PoolSize = std::max(0, in.Integer()); },
     [](const TOut& s) { return num(s.Database.PoolSize); }},
    {"database", "pool_wait_ms", I, "2000", false, false,
     "how long a request waits for a session under pool_size or max_sessions before it fails (501; 503 with "
     "problem_details)",
     "", [](TIn& in, TOut& s) { in.Positive(s.Database.PoolWaitMs); },
     [](const TOut& s) { return num(s.Database.PoolWaitMs); }},
    {"database", "pool_min", I, "0", false, false,
     "with pool_size: sessions (at most pool_size) opened in the background from the start; /ready answers "
     "503 "
     "until they are",
     "", [](TIn& in, TOut& s) { s.Database.PoolMin = std::clamp(in.Integer(), 0, s.Database.PoolSize); },
     [](const TOut& s) { return num(s.Database.PoolMin); }},
    {"database", "target_session_attrs", C, "", false, false,
     "which server of a host list to settle on: any, read-write, read-only, primary, standby, "
     "prefer-standby; "
     "empty: libpq's default",
     "(libpq default)", [](TIn& in, TOut& s) { s.Database.TargetSessionAttrs = in.Text(); },
     [](const TOut& s) { return s.Database.TargetSessionAttrs; }},
    {"database", "sslmode", C, "", false, false,
     "libpq's TLS mode: disable, allow, prefer, require, verify-ca, verify-full; empty: libpq's default",
     "(libpq default)", [](TIn& in, TOut& s) { s.Database.SslMode = in.Text(); },
     [](const TOut& s) { return s.Database.SslMode; }},
    {"database", "connect_timeout", I, "5", false, false,
     "seconds one host may take to accept a connection before the next is tried; 0: no limit", "",
     [](TIn& in, TOut& s) { in.Limit(s.Database.ConnectTimeout); },
     [](const TOut& s) { return num(s.Database.ConnectTimeout); }},
    {"database", "max_sessions", I, "32", false, false,
     "without pool_size: database sessions open at once, a request beyond waits up to pool_wait_ms; 0: no "
     "cap",
     "", [](TIn& in, TOut& s) { in.Limit(s.Database.MaxSessions); },
     [](const TOut& s) { return num(s.Database.MaxSessions); }},
    {"database", "statement_timeout_ms", I, "30000", false, false,
     "a statement still running after this long is cancelled and its request fails (501); 0: never", "",
     [](TIn& in, TOut& s) { in.Limit(s.Database.StatementTimeoutMs); },
     [](const TOut& s) { return num(s.Database.StatementTimeoutMs); }},
    {"database", "max_replay_lag_seconds", I, "0", false, false,
     "on a standby, /ready fails while its last replayed transaction is older than this; 0: not checked", "",
     [](TIn& in, TOut& s) { in.Limit(s.Database.MaxReplayLagSeconds); },
     [](const TOut& s) { return num(s.Database.MaxReplayLagSeconds); }},
    {"database", "cancel_on_hangup", B, "1", false, false,
     "a statement is cancelled on the server once its client is gone; 0: statements always run to their end",
     "",
     // Read as a number, not as a flag: its misread line has always said "read as 1" alone.
     [](TIn& in, TOut& s) { s.Database.CancelOnHangup = in.Integer(1) != 0; },
     [](const TOut& s) { return flag(s.Database.CancelOnHangup); }},

    {"mqtt", "client_id", S, "", true, false,
     "the client identifier sent to the broker; empty: a random one for each connection", "",
     [](TIn& in, TOut& s) { s.Mqtt.ClientId = in.Text(); }, [](const TOut& s) { return s.Mqtt.ClientId; }},
    {"mqtt", "port", I, "1883", true, false, "the broker's port", "",
     [](TIn& in, TOut& s) { s.Mqtt.Port = in.Integer(); }, [](const TOut& s) { return num(s.Mqtt.Port); }},
    {"mqtt", "hostname", S, "localhost", true, false,
     "the MQTT broker through which machines answer for their live state", "",
     [](TIn& in, TOut& s) { s.Mqtt.Hostname = in.Text(); }, [](const TOut& s) { return s.Mqtt.Hostname; }},
    {"mqtt", "username", S, "torvane", true, false, "the broker user", "",
     [](TIn& in, TOut& s) { s.Mqtt.Username = in.Text(); }, [](const TOut& s) { return s.Mqtt.Username; }},
    {"mqtt", "password", S, "", true, true,
     "the broker user's password, sent only with a username; no built-in value", "",
     [](TIn& in, TOut& s) { s.Mqtt.Password = in.Text(); }, [](const TOut& s) { return s.Mqtt.Password; }},
    {"mqtt", "use_ssl", B, "0", true, false, "1: the broker connection is TLS (ssl://)", "",
     [](TIn& in, TOut& s) { s.Mqtt.UseSSL = in.Flag(); }, [](const TOut& s) { return flag(s.Mqtt.UseSSL); }},
    {"mqtt", "shared_session", B, "0", false, false,
     "1: one broker session for the whole process instead of one per currentstate request", "",
     [](TIn& in, TOut& s) { s.Mqtt.SharedSession = in.Flag(); },
     [](const TOut& s) { return flag(s.Mqtt.SharedSession); }},
    {"mqtt", "max_answer_bytes", I, "1048576", false, false, "a machine's answer longer than this is dropped",
     "", [](TIn& in, TOut& s) { in.Positive(s.Mqtt.MaxAnswerBytes); },
     [](const TOut& s) { return num(s.Mqtt.MaxAnswerBytes); }},
    {"mqtt", "max_state_bytes", I, "33554432", false, false,
     "answers that would take one request's answers together beyond this are dropped", "",
     [](TIn& in, TOut& s) { in.Positive(s.Mqtt.MaxStateBytes); },
     [](const TOut& s) { return num(s.Mqtt.MaxStateBytes); }},
    {"mqtt", "push_interval_ms", I, "1000", false, false,
     "event streams: how often the watched machines are asked", "",
     [](TIn& in, TOut& s) { in.Positive(s.Mqtt.PushIntervalMs); },
     [](const TOut& s) { return num(s.Mqtt.PushIntervalMs); }},
    {"mqtt", "silent_after_ms", I, "5000", false, false,
     "event streams: how long a machine that answered may stay quiet before its streams are told it is "
     "silent",
     "", [](TIn& in, TOut& s) { in.Positive(s.Mqtt.SilentAfterMs); },
     [](const TOut& s) { return num(s.Mqtt.SilentAfterMs); }},

    {"http", "only_ssl", B, "0", true, false, "1: every connection is TLS 1.2; plain HTTP is not served", "",
     [](TIn& in, TOut& s) { s.http.useSSL = in.Flag(); }, [](const TOut& s) { return flag(s.http.useSSL); }},
    {"http", "listen_port", I, "3030", true, false,
     "the API port, on every local IPv4 address or on address alone", "",
     [](TIn& in, TOut& s) { s.http.port = in.Integer(); }, [](const TOut& s) { return num(s.http.port); }},
    {"http", "ssl_cert_path", S, "", true, false, "PEM file of the server certificate (may hold its chain)",
     "", [](TIn& in, TOut& s) { s.http.ssl.certPath = in.Text(); },
     [](const TOut& s) { return s.http.ssl.certPath; }},
    {"http", "ssl_key_path", S, "", true, false, "PEM file of its private key", "",
     [](TIn& in, TOut& s) { s.http.ssl.keyPath = in.Text(); },
     [](const TOut& s) { return s.http.ssl.keyPath; }},
    {"http", "ssl_root_path", S, "", true, false, "PEM file of the root certificate", "",
     [](TIn& in, TOut& s) { s.http.ssl.rootPath = in.Text(); },
     [](const TOut& s) { return s.http.ssl.rootPath; }},
    {"http", "gzip_min_bytes", I, "16384", false, false,
     "a 200 answer at least this long goes out gzip-compressed to clients that accept it; 0: never", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.GzipMinBytes); },
     [](const TOut& s) { return num(s.http.GzipMinBytes); }},
    {"http", "drain_seconds", I, "0", false, false,
     "on a stop, how long requests in flight may still run before the stop goes on; 0: at once", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.DrainSeconds); },
     [](const TOut& s) { return num(s.http.DrainSeconds); }},
    {"http", "max_connections", I, "0", false, false,
     "open client connections on the API port; 0: derived from the open-files limit", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.MaxConnections); },
     [](const TOut& s) { return num(s.http.MaxConnections); }},
    {"http", "first_byte_seconds", I, "5", false, false,
     "a new connection must send its first bytes within this time, or it is closed", "",
     [](TIn& in, TOut& s) { in.Positive(s.http.FirstByteSeconds); },
     [](const TOut& s) { return num(s.http.FirstByteSeconds); }},
    {"http", "max_queued_requests", I, "256", false, false,
     "requests that may be under way beyond 256 at once; one more is answered 503 at once", "",
     [](TIn& in, TOut& s) { in.Positive(s.http.MaxQueuedRequests); },
     [](const TOut& s) { return num(s.http.MaxQueuedRequests); }},
    {"http", "max_connections_per_address", I, "1000", false, false,
     "open connections one client address may hold (trusted proxies are exempt); 0: no cap", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.MaxConnectionsPerAddress); },
     [](const TOut& s) { return num(s.http.MaxConnectionsPerAddress); }},
    {"http", "trusted_proxies", L, "", false, false,
     "addresses and CIDR ranges of reverse proxies whose X-Forwarded-For names the client; empty: none", "",
     [](TIn& in, TOut& s) { s.http.TrustedProxies = in.Text(); },
     [](const TOut& s) { return s.http.TrustedProxies; }},
    {"http", "stream_above_bytes", I, "1048576", false, false,
     "answers longer than this go out as they are read (chunked); 0: every answer whole", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.StreamAboveBytes); },
     [](const TOut& s) { return num(s.http.StreamAboveBytes); }},
    {"http", "max_streams", I, "64", false, false,
     "answers streaming at once; one more waits up to pool_wait_ms", "",
     [](TIn& in, TOut& s) { in.Positive(s.http.MaxStreams); },
     [](const TOut& s) { return num(s.http.MaxStreams); }},
    {"http", "spool_max_mb", I, "256", false, false,
     "MiB of one slow reader's answer that may wait in its spool file; 0: no spool file", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.SpoolMaxMb); },
     [](const TOut& s) { return num(s.http.SpoolMaxMb); }},
    {"http", "io_threads", I, "0", false, false,
     "event loops that read and run requests (at most 1024); 0: a quarter of the cores, at least 2", "",
     [](TIn& in, TOut& s) { s.http.IoThreads = std::clamp(in.Integer(), 0, 1024); },
     [](const TOut& s) { return num(s.http.IoThreads); }},
    {"http", "problem_details", B, "0", false, false,
     "1: answers from 400 on carry an RFC 9457 problem document, outages answer 503 instead of 501", "",
     [](TIn& in, TOut& s) { s.http.ProblemDetails = in.Flag(); },
     [](const TOut& s) { return flag(s.http.ProblemDetails); }},
    {"http", "cors_origins", L, "", false, false,
     "origins whose browser pages may call the API (* for any); empty: none", "",
     [](TIn& in, TOut& s) { s.http.CorsOrigins = in.Text(); },
     [](const TOut& s) { return s.http.CorsOrigins; }},
    {"http", "address", S, "", false, false,
     "the one local address the API port binds (IPv4 or IPv6, no host name); empty: every IPv4 address",
     "(every address)", [](TIn& in, TOut& s) { s.http.Address = in.Text(); },
     [](const TOut& s) { return s.http.Address; }},
    {"http", "tls_ciphers", S, "", false, false,
     "an OpenSSL cipher list for TLS 1.2 in place of the built-in ECDHE AEAD one", "",
     [](TIn& in, TOut& s) { s.http.TlsCiphers = in.Text(); },
     [](const TOut& s) { return s.http.TlsCiphers; }},
    {"http", "event_streams", I, "0", false, false,
     "event streams of the live state open at once (with [mqtt] shared_session=1); 0: none", "",
     [](TIn& in, TOut& s) { in.Limit(s.http.EventStreams); },
     [](const TOut& s) { return num(s.http.EventStreams); }},

    {"admin", "port", I, "0", false, false,
     "port of the admin listener (health, readiness, metrics, API description), plain HTTP; 0: off", "",
     [](TIn& in, TOut& s) { s.Admin.Port = in.Integer(s.Admin.Port); },
     [](const TOut& s) { return num(s.Admin.Port); }},
    {"admin", "address", S, "127.0.0.1", false, false,
     "the one local address it binds; it has no login, so keep it on loopback or a management network", "",
     [](TIn& in, TOut& s) { s.Admin.Address = in.Text(s.Admin.Address); },
     [](const TOut& s) { return s.Admin.Address; }},
    {"admin", "ready_checks", L, "database", false, false,
     "what /ready asks: database, broker or both (commas or spaces)", "",
     [](TIn& in, TOut& s) { readReadyChecks(in.Text(), s.Admin); },
     [](const TOut& s) -> std::string {
       // Shows the checks in effect, not the text of the file: "BROKER database" prints as
       // "database, broker", and unknown words are left out. The last branch needs no test of its
       // own, because readReadyChecks turns the database check on whenever the broker check is
       // off.
       return s.Admin.ReadyDatabase && s.Admin.ReadyBroker ? "database, broker"
              : s.Admin.ReadyBroker                        ? "broker"
                                                           : "database";
     }},

    {"api", "master_user_key", S, "", false, true,
     "user key of the master key pair, 19 hexadecimal digits; only with master_api_key", "(unset)",
     [](TIn& in, TOut& s) { s.Master.UserKey = in.Text(); }, [](const TOut& s) { return s.Master.UserKey; }},
    {"api", "master_api_key", S, "", false, true,
     "API key of the master key pair, 21 hexadecimal digits; only with master_user_key", "(unset)",
     [](TIn& in, TOut& s) { readMasterPair(in, s.Master, in.Text()); },
     [](const TOut& s) { return s.Master.ApiKey; }},
    {"api", "refused_cache_seconds", I, "5", false, false,
     "a key pair the database refused is answered 401 from memory for this long; 0: off", "",
     [](TIn& in, TOut& s) { in.Limit(s.Guard.RefusedCacheSeconds); },
     [](const TOut& s) { return num(s.Guard.RefusedCacheSeconds); }},
    {"api", "refused_burst", I, "30", false, false,
     "refusals one client address may collect at once before it gets 429; 0: no limit", "",
     [](TIn& in, TOut& s) { in.Limit(s.Guard.RefusedBurst); },
     [](const TOut& s) { return num(s.Guard.RefusedBurst); }},
    {"api", "refused_per_minute", I, "60", false, false, "refusals a minute such an address earns back", "",
     [](TIn& in, TOut& s) { in.Limit(s.Guard.RefusedPerMinute); },
     [](const TOut& s) { return num(s.Guard.RefusedPerMinute); }},
    {"api", "max_window_days", I, "0", false, false,
     "an explicit time window longer than this many days is answered 400; 0: no cap", "",
     [](TIn& in, TOut& s) { in.Limit(s.Guard.MaxWindowDays); },
     [](const TOut& s) { return num(s.Guard.MaxWindowDays); }},
    {"api", "timestamp_offset", B, "0", false, false,
     "1: time stamps end in the user's offset from UTC instead of Z", "",
     [](TIn& in, TOut& s) { s.Api.TimestampOffset = in.Flag(); },
     [](const TOut& s) { return flag(s.Api.TimestampOffset); }},

    {"log", "access_format", C, "text", false, false,
     "json: a second access log of one JSON document a line per answered request; text: the text log alone",
     "",
     [](TIn& in, TOut& s) {
       // Kept in a variable because it is compared twice and quoted in the warning. "JSON" turns
       // the second log on, since case does not count; an empty value means text without a
       // warning; "xml" means text with one.
       const std::string format = in.Text();
       s.Log.JsonAccess = equalsNoCase(format, "json");
       if (!format.empty() && !s.Log.JsonAccess && !equalsNoCase(format, "text"))
         in.Warn("[log] access_format=" + format + " is neither json nor text: read as text");
     },
     [](const TOut& s) -> std::string { return s.Log.JsonAccess ? "json" : "text"; }},
    {"log", "keep_days", I, "0", false, false,
     "daily log files older than this many days, today's included, are removed; 0: all are kept", "",
     [](TIn& in, TOut& s) { in.Limit(s.Log.KeepDays); }, [](const TOut& s) { return num(s.Log.KeepDays); }},
    {"log", "journal", C, "", false, false,
     "all: the request lines also go to standard error (the journal under systemd); else every line but "
     "those",
     "", [](TIn& in, TOut& s) { s.Log.JournalAll = equalsNoCase(in.Text(), "all"); },
     [](const TOut& s) -> std::string { return s.Log.JournalAll ? "all" : ""; }},
};

}  // namespace

// Gives the word for the Type column of the Markdown tables. The switch has no default branch, so
// compilers that check enum switches can point out a new TSettingType that has no word yet.
std::string_view TypeName(TSettingType Type) {
  switch (Type) {
    case TSettingType::String:
      return "string";
    case TSettingType::Integer:
      return "integer";
    case TSettingType::Boolean:
      return "Boolean";
    case TSettingType::List:
      return "list";
    case TSettingType::Choice:
      return "choice";
  }
  // Reached only by a value that is none of the enumerators, which a cast could produce; without
  // it the function would end with no return value.
  return "string";
}

// Reads the key of the current row, the one last given to At, so At must come before this and the
// other readers below. Default is what the caller wants for an absent key: the admin address row
// passes the address already in the settings, which keeps that value.
std::string TSettingReader::Text(const std::string& Default) const {
  return ini.ReadString(row->Section, row->Key, Default);
}

// The default comes from the caller, not from the row's Default column, which is text for the
// documents and for a new file. A changed default therefore has to be changed in both places, the
// column and the value that Read falls back on.
std::int32_t TSettingReader::Integer(std::int32_t Default) const {
  return ini.ReadInteger(row->Section, row->Key, Default);
}

// Reads the switches, but not cancel_on_hangup, whose row calls Integer to keep the wording of its
// warning.
bool TSettingReader::Flag(bool Default) const {
  return ini.ReadBool(row->Section, row->Key, Default);
}

// For settings where 0 is a valid choice. Value is both the fallback and the result: an absent key
// keeps the number the settings struct starts with, and a negative one becomes 0. So
// connect_timeout=-3 gives 0, which its row describes as no limit, and not the starting value.
void TSettingReader::Limit(std::int32_t& Value) const {
  Value = std::max(0, Integer(Value));
}

// For settings that must stay above 0. Reading with 0 as the fallback makes an absent key look
// like a 0 in the file, and for both, as for a negative number, Value is left alone:
// push_interval_ms=0 keeps the starting interval, while 250 replaces it. Limit differs in that it
// would accept the 0.
void TSettingReader::Positive(std::int32_t& Value) const {
  if (const std::int32_t v = Integer(0); v > 0) Value = v;
}

// The same rule for sizes. A separate overload is needed because a std::size_t cannot bind to the
// std::int32_t reference above; the type of the field picks the right one.
void TSettingReader::Positive(std::size_t& Value) const {
  // The sign is tested while the number is still signed: a -1 cast first would become the largest
  // std::size_t and pass as a huge limit. As the number is read in 32 bits, the highest limit that
  // can be set is 2147483647.
  if (const std::int32_t v = Integer(0); v > 0) Value = static_cast<std::size_t>(v);
}

// Returns the table itself, not a copy, so views of its texts stay good while the program runs.
// The table is built during static initialisation: an initialiser of a global in another source
// file must not call this, as it may run before the table exists.
const std::vector<TSettingRow>& SettingsTable() {
  return kTable;
}

// The entries for a conf.ini that does not exist yet, in table order, so moving a row also moves
// its line in new files. Rows not marked Written are left out: hostname and port get a line,
// pool_size does not. Secrets are not skipped; a password row marked Written gives an entry with
// its empty default for the owner to fill in. Names and values are copied into strings of their
// own, so the result does not depend on the table.
std::vector<TIniEntry> NewFileEntries() {
  std::vector<TIniEntry> entries;
  for (const TSettingRow& row : kTable)
    if (row.Written)
      entries.push_back({std::string(row.Section), std::string(row.Key), std::string(row.Default)});
  return entries;
}

// Reads the whole file into a fresh TApiSettings. Nothing here refuses a value: a bad one is
// bounded or replaced by its row, with a warning in some cases, and the caller gets complete
// settings either way. Warnings may be null when the caller does not want them.
TApiSettings ReadSettings(const TIniFile& Ini, std::vector<std::string>* Warnings) {
  // Starts from the defaults of the struct, which Limit and Positive fall back on when a key is
  // absent.
  TApiSettings s;
  TSettingReader in(Ini);
  // Table order is needed here. pool_min is held between 0 and PoolSize, so pool_size must be
  // read, and raised to at least 0, before it: std::clamp is undefined when the upper bound lies
  // below the lower. With pool_size=8, pool_min=20 becomes 8; with pool_size=0 it becomes 0.
  // Likewise master_user_key must come before master_api_key, whose Read judges the pair.
  for (const TSettingRow& row : kTable) {
    // Must come before Read, whose calls to Text, Integer and the others carry no key and would
    // otherwise read that of the row before.
    in.At(row);
    row.Read(in, s);
  }
  // The list is replaced, not extended, so whatever the caller had in it is lost. The file's own
  // misread values come first, and after them the notes the rows made while they were read, in
  // table order.
  if (Warnings != nullptr) {
    *Warnings = Ini.Misread();
    Warnings->insert(Warnings->end(), in.Notes().begin(), in.Notes().end());
  }
  return s;
}

}  // namespace webapi
