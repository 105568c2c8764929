// Writes docs/configuration.md and docs/conf.ini.example from the settings table, into the folder given.
#include <fstream>
#include <iostream>
#include <string>

#include "webapi.settingsDoc.hpp"

namespace {

// Closing before the check brings out errors that appear only when buffered text is flushed. A
// failed open also ends up here, because the stream stays in its failed state.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "webapi-settings-doc: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: webapi-settings-doc <docs folder>\n"
                 "writes configuration.md and conf.ini.example there from the settings table\n";
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  // The folder must already exist, as ofstream doesn't create it. If the first file fails, the
  // second isn't attempted; if the second fails, the first stays written.
  const bool ok = writeFile(folder + "configuration.md", webapi::SettingsMarkdown()) &&
                  writeFile(folder + "conf.ini.example", webapi::SettingsExample());
  if (ok) std::cout << "wrote " << folder << "configuration.md and " << folder << "conf.ini.example\n";
  return ok ? 0 : 1;
}
