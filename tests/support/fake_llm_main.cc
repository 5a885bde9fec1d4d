// fake_llm: the fake chat-completions service as its own process, for tests
// that run the program or a protocol client as a process.
//
//   fake_llm [--script FILE] [--content TEXT]... [--status CODE]...
//            [--log FILE] [--time-limit SECONDS] [--parent PID]
//
// Serves on 127.0.0.1 at a free port and prints the port and a line break on
// standard output. --script reads a script (fakellm::ParseScript); each
// --content adds a good envelope and each --status a bare status reply to
// one sequence for every request, in the order given (the last one repeats).
// --log appends each request as one JSON line (fakellm::RecordJSON) as it
// arrives. Exits by itself after the time limit (default 300 s), when its
// parent process goes away, or on SIGTERM or SIGINT. --parent names the
// parent it was started by (a shell's $$), for a parent that may have ended
// before this program could ask for it.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_llm.h"

namespace {

constexpr auto kDefaultTimeLimit = std::chrono::seconds(300);
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

std::atomic<bool> gStop{false};

void onSignal(int) { gStop.store(true); }

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "fake_llm: %s\nusage: fake_llm [--script FILE] [--content TEXT]... "
               "[--status CODE]... [--log FILE] [--time-limit SECONDS] [--parent PID]\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using orvinta::fakellm::Reply;
  pid_t parent = getppid();
  orvinta::fakellm::Script script;
  std::vector<Reply> sequence;
  std::string logPath;
  std::chrono::seconds limit = kDefaultTimeLimit;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--script") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) usage("cannot read the script file");
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = orvinta::fakellm::ParseScript(text.str());
      if (!parsed) usage(parsed.error().Message());
      for (auto& r : parsed->Rules) script.Rules.push_back(std::move(r));
      if (parsed->Default) script.Default = std::move(parsed->Default);
    } else if (arg == "--content") {
      sequence.push_back(Reply::Chat(value()));
    } else if (arg == "--status") {
      sequence.push_back(Reply::Status(std::atoi(value().c_str())));
    } else if (arg == "--log") {
      logPath = value();
    } else if (arg == "--parent") {
      parent = static_cast<pid_t>(std::atoi(value().c_str()));
    } else if (arg == "--time-limit") {
      limit = std::chrono::seconds(std::atoi(value().c_str()));
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (!sequence.empty()) script.Rules.push_back({.Match = "", .Replies = std::move(sequence)});

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  orvinta::fakellm::Server server(std::move(script));
  std::mutex logMu;
  std::ofstream log;
  if (!logPath.empty()) {
    log.open(logPath, std::ios::app | std::ios::binary);
    if (!log) usage("cannot open the log file");
    server.OnRequest([&](const orvinta::fakellm::Request& r) {
      std::lock_guard lock(logMu);
      log << orvinta::fakellm::RecordJSON(r) << '\n';
      log.flush();
    });
  }
  std::cout << server.Port() << std::endl;

  const auto end = std::chrono::steady_clock::now() + limit;
  while (!gStop.load() && std::chrono::steady_clock::now() < end && getppid() == parent) {
    std::this_thread::sleep_for(kWatchInterval);
  }
  server.Stop();
  return 0;
}
