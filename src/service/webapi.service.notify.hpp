#pragma once
// Tells systemd how the service is doing (a Type=notify unit), without libsystemd: one datagram per state to
// the socket the service manager names in NOTIFY_SOCKET.
#include <string_view>

namespace webapi {

// Sends State ("READY=1", "STOPPING=1") to the socket named by NOTIFY_SOCKET; nothing when it is unset.
// Returns true when the datagram went out. Never throws: the service runs on whatever the manager hears.
bool NotifyServiceManager(std::string_view State);

// The same to an explicit socket: a path, or "@name" for an abstract socket.
bool NotifyServiceManager(std::string_view State, std::string_view Socket);

}  // namespace webapi
