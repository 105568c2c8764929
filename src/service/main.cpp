// Thin entry point: everything lives in the library, where it is tested.
#include "webapi.service.app.hpp"

int main(int argc, char** argv) {
  return webapi::RunServiceApplication(argc, argv);
}
