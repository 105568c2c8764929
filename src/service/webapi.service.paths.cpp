/*
 * Resolves the /proc/self/exe link on each call; read_symlink throws when the link cannot be read.
 */
#include "webapi.service.paths.hpp"

#include <filesystem>

namespace webapi {

std::string ExecutableDir() {
  std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace webapi
