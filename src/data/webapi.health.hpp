#pragma once
// Readiness probes: can a fresh database session answer "select 1", does the broker accept a connection.
// Each answers within its time-out and reports what failed, never a password.
#include <chrono>
#include <string>

#include "webapi.ds.settings.hpp"

namespace webapi {

// Empty when a new session answered "select 1" within Timeout (at least 2 s: libpq's connect floor), else
// why not.
std::string ProbeDatabase(const TDBSettings& Settings, std::chrono::seconds Timeout);
// Empty when the broker accepted an MQTT connection within Timeout, else why not. Connects under a client
// identifier of its own, so a configured fixed one is never taken over from a running request.
std::string ProbeBroker(const TMQTTSettings& Settings, std::chrono::milliseconds Timeout);

}  // namespace webapi
