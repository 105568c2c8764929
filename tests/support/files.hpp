#pragma once
// Whole-file reads for checking what the code under test wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace webapi::test {

// The file's bytes as written; empty when it does not exist.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace webapi::test
