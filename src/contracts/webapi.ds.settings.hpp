#pragma once
// All settings of the service, read once at start from conf.ini and copied by whoever needs them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace webapi {

struct TSSLHttpSettings {
  std::string certPath;
  std::string keyPath;
  std::string rootPath;
  void Fill(const std::string& aCertPath, const std::string& aKeyPath, const std::string& aRootPath) {
    certPath = aCertPath;
    keyPath = aKeyPath;
    rootPath = aRootPath;
  }
};

struct THttpSettings {
  std::int32_t port = 0;
  bool useSSL = false;
  TSSLHttpSettings ssl;
  // Optional: 200 answers at least this long go out gzip-compressed to clients that accept it (0: never).
  std::int32_t GzipMinBytes = 16384;
  // Optional: on a stop, how long requests in flight may still run before the stop goes on (0: at once).
  std::int32_t DrainSeconds = 0;
  // Optional limits against idle sockets and floods: open client connections (0: derived from the open-files
  // limit), seconds for a new connection's first bytes, requests waiting for a handler thread (beyond: 503).
  std::int32_t MaxConnections = 0;
  std::int32_t FirstByteSeconds = 5;
  std::int32_t MaxQueuedRequests = 256;
  // Optional: open connections one client address may hold (0: no cap), far above what one honest host
  // needs; trusted proxies are exempt.
  std::int32_t MaxConnectionsPerAddress = 1000;
  // Optional: proxies (addresses and CIDR ranges) whose X-Forwarded-For names the client; empty: none.
  std::string TrustedProxies;
  // Event loops (I/O threads) that read requests and run them; 0: a quarter of the cores, at least 2.
  std::int32_t IoThreads = 0;
  // Optional: documents longer than this go out as they are read (chunked), in bounded memory (0: never);
  // at most MaxStreams such answers at once; a slow reader's rest waits in a spool file of at most
  // SpoolMaxMb, so that its database session goes back at once (0: no spool file).
  std::int32_t StreamAboveBytes = 1 << 20;
  std::int32_t MaxStreams = 64;
  std::int32_t SpoolMaxMb = 256;
  // Optional: refusals and failures carry an RFC 9457 problem document; outages answer 503, not 501.
  bool ProblemDetails = false;
  // Optional: origins whose pages may call the API from a browser ("*": any); empty: none.
  std::string CorsOrigins;
  // Optional: the one local address the endpoint binds (an IPv4 or IPv6 address); empty: every address.
  std::string Address;
  // Optional: an OpenSSL cipher list for TLS 1.2 instead of the built-in ECDHE AEAD one; empty: the built-in.
  std::string TlsCiphers;
  // Optional: event streams of the live state open at once (with [mqtt] shared_session=1); 0: none, and a
  // currentstate request asking for text/event-stream is answered as any other.
  std::int32_t EventStreams = 0;
  void Fill(std::int32_t aPort, bool aUseSSL) {
    port = aPort;
    useSSL = aUseSSL;
  }
};

struct TDBSettings {
  std::string Hostname;
  std::int32_t Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string DriverID = "PG";
  // Connection reuse, off unless conf.ini asks for it: at most PoolSize connections kept between requests,
  // and how long a data-access object may wait for one before its request fails.
  std::int32_t PoolSize = 0;
  std::int32_t PoolWaitMs = 2000;
  // With reuse: this many sessions (at most PoolSize) are opened in the background from the start, so the
  // first requests do not wait for backend starts (0: every session is opened on demand).
  std::int32_t PoolMin = 0;
  // Optional, handed to libpq as written, for several servers (replicas, fail-over): the port list when
  // conf.ini gives more than one (one per host of Hostname, or one for all; empty: Port alone), which kind
  // of session to settle on (target_session_attrs), the TLS mode (sslmode) and how long each host may take
  // to accept a connection before the next one is tried (seconds; 0: libpq's own, no limit). Empty leaves
  // libpq's default. The time-out is set by default, so an unreachable host fails after it instead of
  // holding the request's thread for minutes.
  std::string Ports;
  std::string TargetSessionAttrs;
  std::string SslMode;
  std::int32_t ConnectTimeout = 5;
  // Without reuse, at most this many sessions open at once (0: no cap); a data-access object beyond it waits
  // up to PoolWaitMs like a pool borrow. Well below the server's default max_connections of 100, so that a
  // burst cannot lock the installation's other clients out of the database.
  std::int32_t MaxSessions = 32;
  // A statement still running after this long is cancelled on the server and its request fails (0: never).
  std::int32_t StatementTimeoutMs = 30000;
  // Optional: readiness fails on a standby whose last replayed transaction is older than this (0: not
  // checked). A primary is never held to it.
  std::int32_t MaxReplayLagSeconds = 0;
  // A statement is cancelled when its client is gone (a reset, or a hang-up seen once it has run for about a
  // second); false: statements always run to their end.
  bool CancelOnHangup = true;
  void Fill(const std::string& aHostname, std::int32_t aPort, const std::string& aDatabase,
            const std::string& aUsername, const std::string& aPassword, const std::string& aDriverID) {
    Hostname = aHostname;
    Port = aPort;
    Database = aDatabase;
    Username = aUsername;
    Password = aPassword;
    DriverID = aDriverID;
  }
};

struct TMQTTSettings {
  std::string Hostname;
  std::string Username;
  std::string Password;
  std::int32_t Port = 0;
  bool UseSSL = false;
  std::string ClientId;
  // Optional keys, never written into a new file. One broker session for the whole process instead of one
  // per request; answers longer than this many bytes are dropped, and so are those that would take one
  // request's answers together beyond MaxStateBytes.
  bool SharedSession = false;
  std::size_t MaxAnswerBytes = std::size_t{1} << 20;
  std::size_t MaxStateBytes = std::size_t{32} << 20;
  // Optional, for event streams: how often the watched machines are asked, and how long a machine that
  // answered may stay quiet before its streams are told it is silent.
  std::int32_t PushIntervalMs = 1000;
  std::int32_t SilentAfterMs = 5000;
  void Fill(const std::string& aHostname, const std::string& aUsername, const std::string& aPassword,
            std::int32_t aPort, bool aUseSSL, const std::string& aClientId) {
    Hostname = aHostname;
    Username = aUsername;
    Password = aPassword;
    Port = aPort;
    UseSSL = aUseSSL;
    ClientId = aClientId;
  }
};

// The master key pair of the optional [api] section; empty means unset and matches no request.
struct TMasterKeys {
  std::string UserKey;
  std::string ApiKey;
};

// Optional [api] keys that change what documents say.
struct TApiOptions {
  // Time stamps end in the user's offset from UTC ("-03:00") instead of Z.
  bool TimestampOffset = false;
};

// The optional admin listener (health, readiness, metrics, API description); port 0 keeps it off.
struct TAdminSettings {
  std::int32_t Port = 0;
  std::string Address = "127.0.0.1";
  // What /ready asks (ready_checks): the database unless told otherwise, the broker only when named, since
  // most resources never use it. Words of the list that name no check, for --check-config.
  bool ReadyDatabase = true;
  bool ReadyBroker = false;
  std::string ReadyChecksUnknown;
};

// Guards against floods of invented keys and oversized windows; rates far above what an honest client
// produces.
struct TGuardSettings {
  // A refused key pair is answered 401 from memory for this long, without asking the database (0: off).
  std::int32_t RefusedCacheSeconds = 5;
  // Refusals one client address may collect in a burst before it gets 429, and how many a minute it earns
  // back (0: no limit). Key pairs accepted recently from anywhere are still checked.
  std::int32_t RefusedBurst = 30;
  std::int32_t RefusedPerMinute = 60;
  // Optional: an explicit time window longer than this many days is answered 400 before any database work
  // (0: no cap).
  std::int32_t MaxWindowDays = 0;
};

// Optional [log] keys.
struct TLogSettings {
  // A second access log of one JSON document a line per answered request (access_format=json).
  bool JsonAccess = false;
  // Daily log files older than this many days, today's included, are removed (0: all are kept).
  std::int32_t KeepDays = 0;
  // Every line also goes to the service manager's log (journal=all); by default request lines stay in the
  // files, so a busy service does not push its start, stop and warnings out of the journal's rate limit.
  bool JournalAll = false;
};

struct TApiSettings {
  THttpSettings http;
  TDBSettings Database;
  TMQTTSettings Mqtt;
  TMasterKeys Master;
  TAdminSettings Admin;
  TGuardSettings Guard;
  TApiOptions Api;
  TLogSettings Log;
};

}  // namespace webapi
