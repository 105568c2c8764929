#pragma once
// What the end-to-end tests of the built executable stand on: the test database, the service as a child
// process, files and free ports, with the names they use unqualified.
#include <chrono>
#include <filesystem>

#include "support/files.hpp"
#include "support/pg_fixture.hpp"
#include "support/processes.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace webapi::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::freePort;
using test::readFile;
using test::sh;
using test::TServiceProcess;

}  // namespace webapi::e2e
