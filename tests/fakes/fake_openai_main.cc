// fake_openai --port N [--reply TEXT]: serves the fake OpenAI-style chat API on 127.0.0.1 until
// killed; every request gets a text reply (TEXT, "ok" by default).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fakes/fake_openai.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string reply = "ok";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--reply") == 0) {
      reply = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: fake_openai --port N [--reply TEXT]\n");
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "fake_openai: bad port\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  orvane::fakes::FakeOpenAI fake("/v1/chat/completions", static_cast<std::uint16_t>(port));
  orvane::fakes::ChatReply r;
  r.body = orvane::fakes::FakeOpenAI::text_reply(reply);
  fake.set_default(std::move(r));
  std::printf("listening on %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
