// fake_voyage --port N [--dim D]: serves the fake embeddings API on 127.0.0.1 until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/fakes/fake_voyage.h"

int main(int argc, char** argv) {
  int port = 0;
  orvane::fakes::FakeVoyage::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--dim") == 0) {
      options.dim = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: fake_voyage --port N [--dim D]\n");
      return 2;
    }
  }
  // Checked before the cast to 16 bits, where 65536 would turn into 0.
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "fake_voyage: bad port\n");
    return 2;
  }
  // The signals are blocked before the fake starts its threads, which inherit the mask. Otherwise
  // a signal could end the process through a server thread instead of reaching sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  orvane::fakes::FakeVoyage fake(options, static_cast<std::uint16_t>(port));
  // With port 0 the system picks the port, so print the real one; the flush gets it to a reader on
  // a pipe at once.
  std::printf("listening on %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
