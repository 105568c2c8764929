#pragma once
// All settings of the service, read once at start from conf.ini and copied by whoever needs them.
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
  // Optional: refusals and failures carry an RFC 9457 problem document; outages answer 503, not 501.
  bool ProblemDetails = false;
  // Optional: origins whose pages may call the API from a browser ("*": any); empty: none.
  std::string CorsOrigins;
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
};

struct TApiSettings {
  THttpSettings http;
  TDBSettings Database;
  TMQTTSettings Mqtt;
  TMasterKeys Master;
  TAdminSettings Admin;
  TApiOptions Api;
};

}  // namespace webapi
