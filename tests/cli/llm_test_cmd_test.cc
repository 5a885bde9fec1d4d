// llm test as a process against the fake chat-completions service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "support/fake_llm.h"

namespace orvinta::cli {
namespace {

using testing::ProcessResult;
using testing::Sandbox;

// The lines before the probe's own line, and the probe's line.
struct Report {
  std::string settings;
  std::string last;
};
// Splits standard error at the newline before its last line, so the probe's own line keeps its
// trailing newline. For "a\nb\n", end is 3, rfind('\n', 2) gives 1, settings is "a\n" and last is
// "b\n". For a single line such as "x\n", nothing is found, so settings stays empty and last is
// the whole text.
Report split(const std::string& err) {
  Report r;
  size_t end = err.size();
  if (end > 0 && err[end - 1] == '\n') --end;
  size_t at = err.rfind('\n', end - 1);
  if (at == std::string::npos) {
    r.last = err;
  } else {
    r.settings = err.substr(0, at + 1);
    r.last = err.substr(at + 1);
  }
  return r;
}

// The full settings block: the endpoint line followed by the given lines.
std::string settingsOf(const std::string& endpoint, const std::string& tail) {
  return "endpoint: " + endpoint + "\n" + tail;
}

// The settings lines after the endpoint when only LLM_BASE_URL, LLM_API_KEY and LLM_MODEL=m come
// from the environment and no config.json exists.
const std::string kDefaultTail =
    "model:    m (env)\n"
    "api key:  set (env)\n"
    "timeout:  15m0s (default)\n"
    "input budget: 102400 bytes (default)\n"
    "context tokens: not set (known-model map estimate)\n"
    "max output tokens: not set (no max_tokens sent)\n"
    "language: not set (language of the data)\n"
    "system_prompt_extra: not set\n"
    "out_dir:    not set (orvinta-reports folder next to the binary)\n";

// Only the shape is checked, because the duration in milliseconds changes from run to run.
bool isOkLine(const std::string& line) {
  return line.starts_with("llm test: ok (") && line.ends_with(")\n") &&
         line.find("ms") != std::string::npos;
}

// The reply is not JSON, yet the exit code is expected to be 0, and the extra arguments after
// "test" are accepted. The key must reach the service only as a Bearer header and never appear in
// the report.
TEST(LLMTest, SettingsFromTheEnvironment) {
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat("not JSON at all")});
  Sandbox box;
  ProcessResult r = box.Run(
      {"llm", "test", "ignored", "args"},
      {{"LLM_BASE_URL", llm.BaseURL()}, {"LLM_API_KEY", "sk-env-secret"}, {"LLM_MODEL", "m"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Report rep = split(r.err);
  EXPECT_EQ(rep.settings, settingsOf(llm.BaseURL() + "/chat/completions (env)", kDefaultTail));
  EXPECT_TRUE(isOkLine(rep.last)) << rep.last;
  EXPECT_EQ(r.err.find("sk-env-secret"), std::string::npos);
  ASSERT_EQ(llm.RequestCount(), 1u);
  auto req = llm.Requests()[0];
  EXPECT_EQ(req.Header("authorization"), "Bearer sk-env-secret");
  auto messages = req.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "user");
  EXPECT_EQ(messages[0].second, "Answer with the JSON object {\"ok\":true} only.");
}

TEST(LLMTest, SettingsFromTheFile) {
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat(R"({"ok":true})")});
  Sandbox box;
  // The base URL ends in a slash and out_dir has spaces around it. The report below shows neither:
  // the endpoint has a single slash before chat/completions, and out_dir appears as "~/out".
  box.Config(R"({"base_url": ")" + llm.BaseURL() +
             R"(/", "api_key": "sk-file-secret", "model": "fm", "timeout_seconds": 30,
       "max_input_bytes": 200000, "context_tokens": 128000, "max_output_tokens": 4096,
       "language": "ru", "system_prompt_extra": "abc", "out_dir": " ~/out "})");
  ProcessResult r = box.Run({"llm", "test"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Report rep = split(r.err);
  // Seconds from the file are shown as "30s", and system_prompt_extra is shown only by its byte
  // count, 3 for "abc".
  EXPECT_EQ(rep.settings, "endpoint: " + llm.BaseURL() +
                              "/chat/completions (file)\n"
                              "model:    fm (file)\n"
                              "api key:  set (file)\n"
                              "timeout:  30s (file)\n"
                              "input budget: 200000 bytes (file)\n"
                              "context tokens: 128000 (file)\n"
                              "max output tokens: 4096 (file)\n"
                              "language: ru (file)\n"
                              "system_prompt_extra: set, 3 bytes (file)\n"
                              "out_dir:    ~/out (file)\n");
  EXPECT_TRUE(isOkLine(rep.last)) << rep.last;
  EXPECT_EQ(r.err.find("sk-file-secret"), std::string::npos);
}

TEST(LLMTest, KeyCommandAndDefaults) {
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat(R"({"ok":true})")});
  Sandbox box;
  // The key is the standard output of api_key_cmd. The report names that source but never prints
  // the key.
  box.Config(R"({"api_key_cmd": "printf sk-cmd-secret"})");
  ProcessResult r = box.Run({"llm", "test"}, {{"LLM_BASE_URL", llm.BaseURL()}, {"LLM_MODEL", "m"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\napi key:  set (api_key_cmd)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-cmd-secret"), std::string::npos);
  ASSERT_EQ(llm.RequestCount(), 1u);
  EXPECT_EQ(llm.Requests()[0].Header("authorization"), "Bearer sk-cmd-secret");

  // The built-in base URL; whatever answers there, the line is the same.
  Sandbox fresh;
  // No LLM_BASE_URL is set, so the built-in address is used. A one-second timeout keeps the run
  // short, and exit 0 or 1 both pass because the outcome depends on what listens there.
  r = fresh.Run({"llm", "test"}, {{"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}, {"LLM_TIMEOUT", "1s"}});
  EXPECT_TRUE(r.code == 0 || r.code == 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("endpoint: http://127.0.0.1:4000/chat/completions (default)\n"))
      << r.err;
}

TEST(LLMTest, TheBaseURLIsShownClean) {
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat(R"({"ok":true})")});
  Sandbox box;
  std::string url = llm.BaseURL();
  url.insert(std::string("http://").size(), "user:pw-secret@");
  url += "/?token=q-secret#frag-secret";
  ProcessResult r =
      box.Run({"llm", "test"}, {{"LLM_BASE_URL", url}, {"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}});
  EXPECT_TRUE(r.err.starts_with("endpoint: " + llm.BaseURL() + "/chat/completions (env)\n"))
      << r.err;
  for (const char* secret : {"pw-secret", "q-secret", "frag-secret", "user:"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
  }
}

// Binding to port zero lets the kernel choose a free loopback port, which is read back before the
// socket is closed. Afterwards nothing listens there, which is what the "unreachable" case needs.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

TEST(LLMTest, ProbeFailures) {
  struct Case {
    std::string name;
    std::optional<fakellm::Reply> reply;  // none: nothing listens
    int code;
    std::string contains;
  };
  // A refused key exits with 3, other probe failures with 1. The empty text in the "unreachable"
  // case matches any message.
  const Case cases[] = {
      {"refused key", fakellm::Reply::Status(401, R"({"error":"bad key"})"), 3,
       "authentication failed"},
      {"no choices", fakellm::Reply::NoChoices(), 1, "llm: empty response"},
      {"unreachable", std::nullopt, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakellm::Server llm;
    std::string base = llm.BaseURL();
    if (c.reply) {
      llm.Queue({*c.reply});
    } else {
      // The server constructed above is left unused in this case, and the base points at the port
      // where nothing listens.
      base = "http://127.0.0.1:" + std::to_string(freePort()) + "/v1";
    }
    Sandbox box;
    ProcessResult r = box.Run(
        {"llm", "test"},
        {{"LLM_BASE_URL", base}, {"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}, {"LLM_TIMEOUT", "2s"}});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    Report rep = split(r.err);
    EXPECT_TRUE(rep.settings.starts_with("endpoint: " + base + "/chat/completions (env)\n"));
    EXPECT_NE(rep.settings.find("\nout_dir:    "), std::string::npos);
    EXPECT_TRUE(rep.last.starts_with("orvinta: llm test: ")) << rep.last;
    EXPECT_NE(rep.last.find(c.contains), std::string::npos) << rep.last;
    EXPECT_NE(rep.last.find(" (after "), std::string::npos) << rep.last;
    EXPECT_TRUE(rep.last.ends_with(")\n")) << rep.last;
    // Within the per-call timeout, with room for starting the process.
    EXPECT_LT(r.took, std::chrono::seconds(12));
  }
}

TEST(LLMTest, SettingsThatDoNotResolve) {
  Sandbox box;
  ProcessResult r = box.Run({"llm", "test"}, {{"LLM_MODEL", "m"}});
  // A missing key stops the program before any settings line is printed, and it exits with 3.
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvinta: llm: missing required configuration: LLM_API_KEY\n");

  // A broken file after the model lines: those seven come first.
  fakellm::Server llm;
  Sandbox broken;
  // The language value of 65 characters is one over the limit.
  broken.Config(R"({"language": ")" + std::string(65, 'x') + R"("})");
  r = broken.Run({"llm", "test"},
                 {{"LLM_BASE_URL", llm.BaseURL()}, {"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}});
  EXPECT_EQ(r.code, 3) << r.err;
  // The endpoint line and the six tail lines before "language:" are printed before the file's
  // error line.
  EXPECT_EQ(r.err, "endpoint: " + llm.BaseURL() + "/chat/completions (env)\n" +
                       kDefaultTail.substr(0, kDefaultTail.find("language:")) +
                       "orvinta: llm: config.json language: longer than 64 characters\n");
  // Bad settings end the run before any request is sent.
  EXPECT_EQ(llm.RequestCount(), 0u);
}

TEST(LLMTest, FlagsOfTheReportCommandAreUnknown) {
  Sandbox box;
  // After "llm test", --debug is an unknown flag. Placed before the command, it is a known flag
  // that is rejected for this command. Both cases exit with 1.
  ProcessResult r = box.Run({"llm", "test", "--debug"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvinta: unknown flag: --debug\n");
  r = box.Run({"--debug", "llm", "test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not apply to \"orvinta llm test\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvinta::cli
