// fake_openai --port N [--reply TEXT] [--content TEXT]...: serves the fake OpenAI-style chat API
// on 127.0.0.1 until killed. Each --content is one scripted assistant answer, given in order; the
// last one also answers every later request. --reply sets the answer of every request when no
// --content is given (without either, the answer is "ok").
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/fake_openai.h"

int main(int argc, char** argv) {
  int port = 0;
  std::vector<std::string> contents;
  std::string reply = "ok";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--content") == 0) {
      contents.emplace_back(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--reply") == 0) {
      reply = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: fake_openai --port N [--reply TEXT] [--content TEXT]...\n");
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
  for (const std::string& c : contents) fake.push({200, orvane::fakes::FakeOpenAI::text_reply(c)});
  fake.set_default({200, orvane::fakes::FakeOpenAI::text_reply(contents.empty() ? reply : contents.back())});
  std::printf("listening on %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
