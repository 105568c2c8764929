#pragma once
// Readiness probes: can a fresh database session answer "select 1", does the broker accept a connection.
// Each answers within its time-out and reports what failed, never a password.
#include <chrono>
#include <optional>
#include <string>

#include "webapi.ds.settings.hpp"

namespace webapi {

// Empty when a new session answered "select 1" within Timeout (at least 2 s: libpq's connect floor), else
// why not. With Settings.MaxReplayLagSeconds set, a standby also fails while it lags (ReplayLagProblem).
std::string ProbeDatabase(const TDBSettings& Settings, std::chrono::seconds Timeout);
// Why a server is too far behind to serve, or empty: a primary never is; a standby is when its last replayed
// transaction (LagSeconds: now() - pg_last_xact_replay_timestamp(), none when it has replayed none since its
// start) is more than MaxSeconds old. That age also grows while the primary writes nothing.
std::string ReplayLagProblem(bool InRecovery, std::optional<double> LagSeconds, int MaxSeconds);
// Empty when the broker accepted an MQTT connection within Timeout, else why not. Connects under a client
// identifier of its own, so a configured fixed one is never taken over from a running request.
std::string ProbeBroker(const TMQTTSettings& Settings, std::chrono::milliseconds Timeout);

}  // namespace webapi
