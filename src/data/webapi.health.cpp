/*
 * Opens a fresh session to the database and a fresh connection to the MQTT broker, and turns the
 * outcome into text: empty when all is well, else the reason. The database probe connects, sends
 * one statement and waits for its answer under a deadline. When a lag limit is set, that statement
 * asks for the replay state instead, and the row goes through the lag rule, which does no I/O. The
 * connections are the probes' own and end with them.
 */
#include "webapi.health.hpp"

#include <libpq-fe.h>
#include <mqtt/async_client.h>
#include <poll.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.db.connection.hpp"
#include "webapi.db.error.hpp"

namespace webapi {

std::string ReplayLagProblem(bool InRecovery, std::optional<double> LagSeconds, int MaxSeconds) {
  if (!InRecovery || MaxSeconds <= 0) return {};
  if (!LagSeconds) return "the standby has replayed no transaction since it started";
  if (*LagSeconds <= MaxSeconds) return {};
  // The cast cuts the fraction off: 30.7 s against a limit of 30 fails and is reported as 30 s
  // old.
  return "the standby's last replayed transaction is " + std::to_string(static_cast<long long>(*LagSeconds)) +
         " s old (max_replay_lag_seconds=" + std::to_string(MaxSeconds) + ")";
}

std::string ProbeDatabase(const TDBSettings& Settings, std::chrono::seconds Timeout) {
  using Clock = std::chrono::steady_clock;
  // Taken before connecting, so the time spent on the connection counts against the wait for the
  // answer.
  const auto deadline = Clock::now() + Timeout;
  const std::string timeout = std::to_string(std::max<long long>(2, Timeout.count()));
  // The sessions' own parameters (host lists, session kind, TLS mode), so the probe sees what they would; its
  // time-out replaces theirs, as it must answer in time.
  TPgConnectParams params(Settings);
  params.Set("connect_timeout", timeout);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdbParams(params.Keywords().data(), params.Values().data(), 0), &PQfinish);
  // libpq returns null only when it cannot allocate the connection object; a failed connection is
  // an object with a bad status.
  if (conn == nullptr) return "out of memory";
  if (PQstatus(conn.get()) != CONNECTION_OK) return PgMessageText(PQerrorMessage(conn.get()));
  const bool lagChecked = Settings.MaxReplayLagSeconds > 0;
  const char* const statement =
      lagChecked ? "select pg_is_in_recovery(), extract(epoch from now() - pg_last_xact_replay_timestamp())"
                 : "select 1";
  // Sent without waiting, so a server that accepts sessions but never answers cannot hold the probe.
  if (PQsendQuery(conn.get(), statement) != 1) return PgMessageText(PQerrorMessage(conn.get()));
  while (PQisBusy(conn.get()) == 1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than one millisecond left rounds down to 0 and ends the wait here, so poll never gets a
    // negative time-out, which would wait forever.
    if (left.count() <= 0) return std::string(statement) + " had no answer within " + timeout + " s";
    pollfd fd{PQsocket(conn.get()), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 || PQconsumeInput(conn.get()) != 1)
      return PgMessageText(PQerrorMessage(conn.get()));
  }
  std::string error;
  // libpq ends a command with a null result, so the loop reads on to it even after an error; the
  // first error is the one kept.
  while (PGresult* raw = PQgetResult(conn.get())) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
    if (!error.empty()) continue;
    if (PQresultStatus(raw) != PGRES_TUPLES_OK) {
      error = PgMessageText(PQresultErrorMessage(raw));
    } else if (lagChecked && PQntuples(raw) == 1 && PQnfields(raw) == 2) {
      const bool inRecovery = std::string_view(PQgetvalue(raw, 0, 0)) == "t";
      std::optional<double> lag;
      // A NULL reads as empty text, which strtod would turn into 0, a standby with no lag; it has
      // to stay unset.
      if (PQgetisnull(raw, 0, 1) == 0) lag = std::strtod(PQgetvalue(raw, 0, 1), nullptr);
      error = ReplayLagProblem(inRecovery, lag, Settings.MaxReplayLagSeconds);
    }
  }
  return error;
}

std::string ProbeBroker(const TMQTTSettings& Settings, std::chrono::milliseconds Timeout) {
  try {
    mqtt::async_client client(brokerUri(Settings), randomMqttClientId(),
                              mqtt::create_options(MQTTVERSION_3_1_1));
    // The same credentials and TLS checks as the live-state requests, so the probe sees what they would.
    const mqtt::token_ptr connecting = client.connect(brokerConnectOptions(Settings, Timeout));
    // A false return means time ran out; a failure reported by the library arrives as an exception
    // and is turned into text below.
    if (!connecting->wait_for(Timeout)) return "the broker did not accept a connection in time";
    if (!client.is_connected()) return "the broker refused the connection";
    client.disconnect()->wait_for(std::chrono::seconds(1));
    return {};
  } catch (const mqtt::exception& e) {
    return std::string("no connection to the broker: ") + e.what();
  }
}

}  // namespace webapi
