// orvaned: process entry. Builds the runtime and runs the start-up sequence on the main thread.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "main/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::unique_ptr<orvane::platform::Runtime> runtime;
  try {
    runtime = std::make_unique<orvane::platform::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  runtime->block_on(orvane::app::async_main(*runtime, argc, argv));
  return 0;
}
