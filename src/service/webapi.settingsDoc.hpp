#pragma once
// The documents generated from the settings table: docs/configuration.md and docs/conf.ini.example. A unit
// test holds the files in the repository to them; `cmake --build build --target settings-doc` rewrites both.
#include <string>

namespace webapi {

// Markdown: how conf.ini is found and read, then one table per section (key, type, default, whether a new
// conf.ini gets it, meaning).
std::string SettingsMarkdown();

// A commented conf.ini: every key under its meaning, commented out unless a new conf.ini gets it; secrets
// empty. As it stands it reads as a new conf.ini does.
std::string SettingsExample();

// The command that rewrites both, for messages that find them stale.
inline constexpr const char* kSettingsDocCommand = "cmake --build build --target settings-doc";

}  // namespace webapi
