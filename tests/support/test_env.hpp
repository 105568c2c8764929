/*
 * Reads the addresses of the test servers from environment variables each time one of the structs
 * is built, and gives tests macros that skip them when host or port is empty.
 */
#pragma once
// Where the servers started by scripts/test.sh are; tests that need one skip with a clear message without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace webapi::test {

// A variable that is set but empty counts as set, so the fallback is used only when it is absent.
inline std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

struct TPgEnv {
  std::string host = envOr("WEBAPI_TEST_PGHOST");
  std::string port = envOr("WEBAPI_TEST_PGPORT");
  std::string user = envOr("WEBAPI_TEST_PGUSER", "postgres");
  std::string database = envOr("WEBAPI_TEST_PGDATABASE", "postgres");
  // User and database have defaults, so only host and port decide.
  bool available() const { return !host.empty() && !port.empty(); }
};

struct TMqttEnv {
  std::string host = envOr("WEBAPI_TEST_MQTT_HOST");
  std::string port = envOr("WEBAPI_TEST_MQTT_PORT");
  bool available() const { return !host.empty() && !port.empty(); }
  std::string uri() const { return "tcp://" + host + ":" + port; }
};

}  // namespace webapi::test

// GTEST_SKIP returns from the function it expands in, so use this directly in a void test body or
// set-up function, ahead of any code that needs the server.
#define WEBAPI_REQUIRE_PG()                                                                    \
  do {                                                                                         \
    if (!::webapi::test::TPgEnv().available())                                                 \
      GTEST_SKIP() << "needs PostgreSQL: run through scripts/test.sh (WEBAPI_TEST_PG* unset)"; \
  } while (0)

#define WEBAPI_REQUIRE_MQTT()                                                                        \
  do {                                                                                               \
    if (!::webapi::test::TMqttEnv().available())                                                     \
      GTEST_SKIP() << "needs a MQTT broker: run through scripts/test.sh (WEBAPI_TEST_MQTT_* unset)"; \
  } while (0)
