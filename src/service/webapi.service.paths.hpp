#pragma once
// Where the service keeps its files: beside its own executable, whatever the working directory.
#include <string>

namespace webapi {

// The folder of the running executable (/proc/self/exe), ending with '/'.
std::string ExecutableDir();

}  // namespace webapi
