// Proves that scripts/test.sh installed and started both servers the other integration tests rely on.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <mqtt/async_client.h>
#include <memory>

#include "support/test_env.hpp"

namespace {

TEST(ServersSmoke, PostgresAnswersAQuery) {
  WEBAPI_REQUIRE_PG();
  const webapi::test::TPgEnv env;
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {env.host.c_str(), env.port.c_str(), env.user.c_str(), env.database.c_str(),
                          nullptr};
  // libpq hands back a connection object even when the login fails, so PQfinish must run either
  // way and success is judged by PQstatus alone. The keys and values arrays are parallel and both
  // end in nullptr.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "select 40 + 2"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "42");
}

TEST(ServersSmoke, MosquittoRoundTripsAMessage) {
  WEBAPI_REQUIRE_MQTT();
  const webapi::test::TMqttEnv env;
  mqtt::async_client client(env.uri(), "webapi-smoke");
  // Starts queueing before the connect, so no message can arrive without a consumer in place.
  client.start_consuming();
  auto options =
      mqtt::connect_options_builder().clean_session(true).connect_timeout(std::chrono::seconds(5)).finalize();
  client.connect(options)->wait();
  // Waited for before publishing: the message is not retained, so the broker delivers it only to
  // subscriptions that already stand.
  client.subscribe("/smoke/echo", 0)->wait();
  client.publish("/smoke/echo", std::string("hello"), 0, false)->wait();
  mqtt::const_message_ptr msg;
  ASSERT_TRUE(client.try_consume_message_for(&msg, std::chrono::seconds(5)));
  // A true return only says that something was taken off the queue; the pointer is checked before
  // it is dereferenced.
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->to_string(), "hello");
  client.disconnect()->wait();
}

}  // namespace
