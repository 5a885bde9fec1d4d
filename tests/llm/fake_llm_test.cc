// The fake chat-completions service itself: scripts, holds, concurrency and
// the program form.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "support/fake_llm.h"

extern char** environ;

namespace orvinta::fakellm {
namespace {

using namespace std::chrono_literals;

base::Expected<base::HTTPResponse> post(const std::string& url, std::string_view body) {
  base::HTTPRequest req{.Method = "POST", .URL = url, .Headers = {}, .Body = body};
  return base::HTTPClient::Default()->Do(base::Context::Background().WithTimeout(10s), req,
                                         [](int) { return size_t{1} << 20; });
}

TEST(FakeLLM, RulesMatchBodiesInOrder) {
  Server s;
  s.On("visualization brief", {Reply::Chat("viz-1"), Reply::Chat("viz-2")});
  s.On("page", {Reply::Status(503)}, /*repeatLast=*/false);
  const std::string url = s.BaseURL() + "/chat/completions";
  auto statusOf = [&](std::string_view body) {
    auto r = post(url, body);
    return r ? r->Status : -1;
  };
  EXPECT_NE(post(url, "a visualization brief")->Body.find("viz-1"), std::string::npos);
  EXPECT_NE(post(url, "visualization brief again")->Body.find("viz-2"), std::string::npos);
  EXPECT_NE(post(url, "visualization brief, third")->Body.find("viz-2"), std::string::npos);
  EXPECT_EQ(statusOf("the page"), 503);
  EXPECT_EQ(statusOf("the page again"), 500);  // spent: the default answers
  EXPECT_EQ(post(url, "other")->Body, R"({"error":"fake_llm: no scripted reply"})");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].Body, "the page");
  EXPECT_EQ(reqs[5].Seq, 5u);

  // A sentence with characters the JSON body escapes matches its decoded text.
  Server escaped;
  escaped.On("Use <b> & \"q\"\nnext", {Reply::Chat("matched")});
  auto r =
      post(escaped.BaseURL() + "/chat/completions",
           R"({"messages":[{"role":"system","content":"Use \u003cb\u003e \u0026 \"q\"\nnext"}]})");
  ASSERT_TRUE(r);
  EXPECT_NE(r->Body.find("matched"), std::string::npos);
}

TEST(FakeLLM, ScriptFromJSON) {
  auto script = ParseScript(R"({"rules":[
      {"match":"one","replies":[{"content":"{\"a\":1}","finish_reason":"length",
                                 "usage":{"prompt_tokens":5,"completion_tokens":6}}]},
      {"match":"two","repeat_last":false,
       "replies":[{"status":429,"headers":{"Retry-After":"1"}},{"no_choices":true}]},
      {"match":"three","replies":[{"body":"<html>","content_type":"text/html","status":502}]},
      {"match":"four","replies":[{"stream_bytes":200}]}],
    "default":{"status":418}})");
  ASSERT_TRUE(script) << script.error().Message();
  Server s(std::move(*script));
  const std::string url = s.BaseURL() + "/chat/completions";
  auto one = post(url, "one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Body, Envelope(R"({"a":1})", "length", Usage{5, 6}));
  EXPECT_EQ(post(url, "two")->Status, 429);
  EXPECT_EQ(post(url, "two")->Body, Reply::NoChoices().Body);
  EXPECT_EQ(post(url, "two")->Status, 418);
  auto three = post(url, "three");
  EXPECT_EQ(three->Status, 502);
  EXPECT_EQ(three->Body, "<html>");
  auto four = post(url, "four");
  ASSERT_EQ(four->Body.size(), 200u);
  EXPECT_TRUE(four->Body.starts_with(R"({"object":"chat.completion","choices":[)"));
  EXPECT_TRUE(four->Body.ends_with(R"("},"finish_reason":"stop"}]})"));

  EXPECT_EQ(ParseScript(R"({"rules":[{"replies":[{"drop":"sometimes"}]}]})").error().Message(),
            "fake_llm: unknown drop \"sometimes\" (want before_reply or after_headers)");
  EXPECT_FALSE(ParseScript(R"({"rulez":[]})"));
}

TEST(FakeLLM, HeldRepliesAndConcurrency) {
  Server s;
  s.Queue({Reply::Chat("{}").Held()});
  const std::string url = s.BaseURL() + "/chat/completions";
  std::vector<std::thread> callers;
  std::vector<int> statuses(3, 0);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      auto r = post(url, "x");
      statuses[i] = r ? r->Status : -1;
    });
  }
  for (int i = 0; i < 100 && s.Waiting() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.Waiting(), 3);
  EXPECT_EQ(s.InFlight(), 3);
  s.Release(1);
  for (int i = 0; i < 100 && s.Waiting() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.Waiting(), 2);
  s.ReleaseAll();
  for (auto& t : callers) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(s.MaxInFlight(), 3);
  EXPECT_EQ(s.InFlight(), 0);

  // A release that comes first lets the next held reply go at once.
  Server early;
  early.Queue({Reply::Chat("{}").Held()});
  early.Release();
  EXPECT_EQ(post(early.BaseURL() + "/chat/completions", "x")->Status, 200);
}

TEST(FakeLLM, StopEndsHoldsAndDelays) {
  auto s = std::make_unique<Server>();
  s->Queue({Reply::Chat("{}").Held(), Reply::Chat("{}").After(30s)});
  const std::string url = s->BaseURL() + "/chat/completions";
  std::thread a([&] { (void)post(url, "a"); });
  std::thread b([&] { (void)post(url, "b"); });
  ASSERT_TRUE(s->WaitForRequests(2, 5s));
  auto start = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  a.join();
  b.join();
}

// Runs the program; returns its pid and the read end of its standard output.
pid_t spawnFake(std::vector<std::string> args, int& out) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  out = fds[0];
  return pid;
}

// A line from fd, or "" at a timeout or the end.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

TEST(FakeLLMProgram, ServesLogsAndExitsAtItsTimeLimit) {
  const std::string log =
      (std::filesystem::path(::testing::TempDir()) / ("fake_llm_" + std::to_string(getpid())))
          .string();
  std::filesystem::remove(log);
  int out = -1;
  pid_t pid = spawnFake({ORVINTA_FAKE_LLM_PROGRAM, "--content", R"({"ok":true})", "--status", "503",
                         "--log", log, "--time-limit", "2"},
                        out);
  std::string port = readLine(out, 5s);
  ASSERT_FALSE(port.empty());
  const std::string url = "http://127.0.0.1:" + port + "/v1/chat/completions";
  auto first = post(url, R"({"model":"m"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Body, Envelope(R"({"ok":true})"));
  EXPECT_EQ(post(url, "second")->Status, 503);
  EXPECT_EQ(post(url, "third")->Status, 503);
  auto recorded = base::HTTPClient::Default()->Do(
      base::Context::Background().WithTimeout(5s),
      base::HTTPRequest{.Method = "GET", .URL = "http://127.0.0.1:" + port + "/__fake/requests"},
      [](int) { return size_t{1} << 20; });
  ASSERT_TRUE(recorded);
  EXPECT_NE(recorded->Body.find(R"("body":"{\"model\":\"m\"}")"), std::string::npos);

  auto start = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out);

  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (lines == 1) {
      EXPECT_NE(line.find(R"("seq":0,"method":"POST")"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, 3);
  std::filesystem::remove(log);
}

TEST(FakeLLMProgram, ExitsWhenItsParentGoesAway) {
  // A shell starts the program in the background and exits soon after.
  int out = -1;
  std::string cmd =
      std::string("'") + ORVINTA_FAKE_LLM_PROGRAM + "' --parent $$ --time-limit 60 & sleep 0.5";
  pid_t shell = spawnFake({"/bin/sh", "-c", cmd}, out);
  int status = 0;
  waitpid(shell, &status, 0);
  std::string port = readLine(out, 5s);
  ASSERT_FALSE(port.empty());
  // Its standard output ends when it exits.
  auto start = std::chrono::steady_clock::now();
  char c;
  pollfd p{.fd = out, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(read(out, &c, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  close(out);
}

}  // namespace
}  // namespace orvinta::fakellm
