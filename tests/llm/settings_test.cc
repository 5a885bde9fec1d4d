// Model settings over a temporary home and configuration folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/duration.h"
#include "llm/internal/settings.h"
#include "llm/settings.h"

namespace orvinta::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every variable that Resolve reads and these tests change, apart from HOME. SetUp and each table
// loop clear them, so a value from the shell running the tests, or from an earlier case, cannot
// leak into a result. HOME is saved separately because it is redirected rather than cleared.
constexpr const char* kVariables[] = {
    "LLM_BASE_URL",       "LLM_API_KEY",           "LLM_MODEL",
    "LLM_TIMEOUT",        "LLM_MAX_INPUT_BYTES",   "LLM_TOTAL_BUDGET",
    "LLM_CONTEXT_TOKENS", "LLM_MAX_OUTPUT_TOKENS", "XDG_CONFIG_HOME",
};

// A fresh home folder and an environment without any model variable; the
// old values come back afterwards.
class Settings : public ::testing::Test {
 protected:
  // Saves the value of each listed variable that is currently set, then unsets it, so Resolve
  // starts from its defaults.
  void SetUp() override {
    for (const char* v : kVariables) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    // HOME is saved before it is overwritten below, so TearDown can put the caller's value back.
    if (const char* old = std::getenv("HOME")) saved_["HOME"] = old;
    // The process id and test name keep the folders of parallel runs and of different tests apart,
    // for example llm_settings_4242_DefaultsAndSources under the gtest temp dir.
    root_ = fs::path(::testing::TempDir()) /
            ("llm_settings_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left, so every
    // test starts with an empty home.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // With HOME pointing at the empty folder, the config path that Resolve falls back to lies
    // inside the test's own tree.
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  // Unsets every listed variable first, because one set by a test but absent before has no entry
  // in saved_ and would otherwise outlive the test. After that, the saved values, HOME included,
  // are written back.
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }

  // Writes the file where Resolve looks when XDG_CONFIG_HOME is empty.
  std::string writeConfig(const std::string& text) {
    // The XDGConfigHomeWins test shows that this .config/orvinta/config.json under the fake home
    // is the file read once XDG_CONFIG_HOME is empty.
    fs::path dir = root_ / "home" / ".config" / "orvinta";
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes the text to
    // disk before Resolve can read it.
    std::ofstream(dir / "config.json") << text;
    // Tests build their expected "parse" and "read" messages from this path, because those
    // messages quote it exactly.
    return (dir / "config.json").string();
  }

  // Each entry overwrites any existing value (the last argument of setenv is 1). Variables that
  // are not named keep their current values.
  void setEnv(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  }

  // Per-test folder that holds both the fake home and any XDG folder; TearDown removes all of it.
  fs::path root_;
  // Values found in SetUp, keyed by variable name. Variables that were unset before have no entry.
  std::map<std::string, std::string> saved_;
};

// Folds success into "ok", so a single EXPECT_EQ can check either outcome and prints the message
// when the result differs.
std::string settingsError(const base::Expected<Resolved>& r) {
  return r ? "ok" : r.error().Message();
}

TEST_F(Settings, DefaultsAndSources) {
  // The key is given with blanks around it, which checks that environment values are trimmed
  // (sk-env comes back without them).
  setEnv({{"LLM_API_KEY", " sk-env "}, {"LLM_MODEL", "gpt-4o"}});
  auto r = Resolve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BaseURL, "http://127.0.0.1:4000");
  EXPECT_EQ(r->APIKey, "sk-env");
  EXPECT_EQ(r->Model, "gpt-4o");
  EXPECT_EQ(r->MaxOutputTokens, 0);
  EXPECT_EQ(r->Timeout, 900s);
  EXPECT_EQ(r->MaxInputBytes, 102400);
  EXPECT_EQ(r->TotalBudget, 0s);
  EXPECT_EQ(r->ContextTokens, 0);
  // Sources names, field by field, where each value came from: "default", "env", "file" or, for
  // the key, "api_key_cmd".
  EXPECT_EQ(r->Sources, (Sources{.BaseURL = "default",
                                 .APIKey = "env",
                                 .Model = "env",
                                 .Timeout = "default",
                                 .MaxInputBytes = "default",
                                 .TotalBudget = "default",
                                 .ContextTokens = "default",
                                 .MaxOutputTokens = "default"}));
  // Resolved binds to a const Config reference, so the client-facing settings are reachable from
  // it without a conversion step.
  const Config& cfg = *r;  // the client's part
  EXPECT_EQ(cfg.Model, "gpt-4o");
}

TEST_F(Settings, FileValuesAndPrecedence) {
  // Keys are matched regardless of case ("API_KEY", "Model"), an unknown key with a nested value
  // is ignored, and base_url has blanks around it and a trailing slash.
  writeConfig(R"({"base_url":" http://file:1/api/ ","API_KEY":" sk-file ","Model":"m-file",
    "timeout_seconds":60,"max_input_bytes":2048,"total_budget_seconds":600,
    "context_tokens":32000,"max_output_tokens":1024,"unknown":{"x":[1]}})");
  auto r = Resolve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BaseURL, "http://file:1/api");
  EXPECT_EQ(r->APIKey, "sk-file");
  EXPECT_EQ(r->Model, "m-file");
  EXPECT_EQ(r->Timeout, 60s);
  EXPECT_EQ(r->MaxInputBytes, 2048);
  EXPECT_EQ(r->TotalBudget, 600s);
  EXPECT_EQ(r->ContextTokens, 32000);
  EXPECT_EQ(r->MaxOutputTokens, 1024);
  EXPECT_EQ(r->Sources, (Sources{"file", "file", "file", "file", "file", "file", "file", "file"}));

  // The environment now sets every field; each one has to override the file value that was read
  // above.
  setEnv({{"LLM_BASE_URL", "http://host:8080/api//"},
          {"LLM_API_KEY", "sk-env"},
          {"LLM_MODEL", "m-env"},
          {"LLM_TIMEOUT", "2m"},
          {"LLM_MAX_INPUT_BYTES", "512kb"},
          {"LLM_TOTAL_BUDGET", "off"},
          {"LLM_CONTEXT_TOKENS", " 64000 "},
          {"LLM_MAX_OUTPUT_TOKENS", "2048"}});
  r = Resolve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BaseURL, "http://host:8080/api/");
  EXPECT_EQ(r->APIKey, "sk-env");
  EXPECT_EQ(r->Model, "m-env");
  // "2m" is a duration with a unit and resolves to 120s.
  EXPECT_EQ(r->Timeout, 120s);
  // "512kb" is 512 × 1024 = 524288, so kb counts in units of 1024.
  EXPECT_EQ(r->MaxInputBytes, 524288);
  // "off" turns the budget off, which is stored as 0s, the same value as the default.
  EXPECT_EQ(r->TotalBudget, 0s);
  // " 64000 " is trimmed before it is parsed as a token count.
  EXPECT_EQ(r->ContextTokens, 64000);
  EXPECT_EQ(r->MaxOutputTokens, 2048);
  EXPECT_EQ(r->Sources, (Sources{"env", "env", "env", "env", "env", "env", "env", "env"}));
}

// When config files exist in both places, the one under XDG_CONFIG_HOME is the one read.
TEST_F(Settings, XDGConfigHomeWins) {
  writeConfig(R"({"model":"from-home","api_key":"k"})");
  fs::create_directories(root_ / "xdg" / "orvinta");
  std::ofstream(root_ / "xdg" / "orvinta" / "config.json")
      << R"({"model":"from-xdg","api_key":"k"})";
  setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(Resolve().value().Model, "from-xdg");
  // An empty XDG_CONFIG_HOME counts as unset, so the file under HOME is read again.
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(Resolve().value().Model, "from-home");
}

TEST_F(Settings, MissingModelAndKey) {
  // With no config file at all, the message lists the key before the model and has no "(checked
  // …)" suffix.
  EXPECT_EQ(settingsError(Resolve()),
            "llm: missing required configuration: LLM_API_KEY, LLM_MODEL");
  // A file holding only blanks is treated like a missing file and adds no suffix.
  writeConfig(" \n\t ");
  EXPECT_EQ(settingsError(Resolve()),
            "llm: missing required configuration: LLM_API_KEY, LLM_MODEL");
  // "{}" parses as a real file, so the message now says that both env and config.json were
  // checked.
  writeConfig("{}");
  EXPECT_EQ(settingsError(Resolve()),
            "llm: missing required configuration: LLM_API_KEY, LLM_MODEL (checked env and "
            "config.json)");
  // A key made only of blanks is trimmed to empty and counts as missing, while the model from the
  // environment is enough.
  setEnv({{"LLM_MODEL", "m"}, {"LLM_API_KEY", "   "}});
  EXPECT_EQ(settingsError(Resolve()),
            "llm: missing required configuration: LLM_API_KEY (checked env and config.json)");
}

TEST_F(Settings, EveryValidationMessage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;  // empty: none
    std::string error;
  };
  // Key and model are always present, so only the setting under test can cause the error.
  const std::map<std::string, std::string> base = {{"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}};
  // map::insert never overwrites a key that is already there, so on a clash the case's own value
  // wins over base.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // Examples: "0.5s" is 500ms, below 1s; a bare "7200" is read as seconds and exceeds 1h; a
  // leading blank makes a timeout invalid; "11MB" is 11 × 1048576 = 11534336; the huge size prints
  // its exact product instead of a wrapped 64-bit value. The last case sets no key or model and
  // still gets the range error, so range checks run before the missing-field check.
  const Case cases[] = {
      {"timeout below range", with({{"LLM_TIMEOUT", "0.5s"}}), "",
       "llm: LLM_TIMEOUT: timeout out of range [1s, 1h0m0s]: 500ms"},
      {"timeout above range", with({{"LLM_TIMEOUT", "7200"}}), "",
       "llm: LLM_TIMEOUT: timeout out of range [1s, 1h0m0s]: 7200s"},
      {"timeout with a blank", with({{"LLM_TIMEOUT", " 60"}}), "",
       "llm: LLM_TIMEOUT: time: invalid duration \" 60\""},
      {"timeout only blanks", with({{"LLM_TIMEOUT", "  "}}), "",
       "llm: LLM_TIMEOUT: time: invalid duration \"  \""},
      {"file timeout 0", base, R"({"timeout_seconds":0})",
       "llm: config.json timeout_seconds: timeout out of range [1s, 1h0m0s]: 0s"},
      {"budget 00", with({{"LLM_TOTAL_BUDGET", "00"}}), "",
       "llm: LLM_TOTAL_BUDGET: total budget out of range [1s, 24h0m0s]: 0s"},
      {"budget 90000", with({{"LLM_TOTAL_BUDGET", "90000"}}), "",
       "llm: LLM_TOTAL_BUDGET: total budget out of range [1s, 24h0m0s]: 90000s"},
      {"budget 25h", with({{"LLM_TOTAL_BUDGET", "25h"}}), "",
       "llm: LLM_TOTAL_BUDGET: total budget out of range [1s, 24h0m0s]: 25h0m0s"},
      {"budget -5s", with({{"LLM_TOTAL_BUDGET", "-5s"}}), "",
       "llm: LLM_TOTAL_BUDGET: total budget out of range [1s, 24h0m0s]: -5s"},
      {"budget word", with({{"LLM_TOTAL_BUDGET", "never"}}), "",
       "llm: LLM_TOTAL_BUDGET: time: invalid duration \"never\""},
      {"file budget", base, R"({"total_budget_seconds":90000})",
       "llm: config.json total_budget_seconds: total budget out of range [1s, 24h0m0s]: 90000s"},
      {"input bytes 1000", with({{"LLM_MAX_INPUT_BYTES", "1000"}}), "",
       "llm: LLM_MAX_INPUT_BYTES: out of range [1024, 10485760]: 1000"},
      {"input bytes 11MB", with({{"LLM_MAX_INPUT_BYTES", "11MB"}}), "",
       "llm: LLM_MAX_INPUT_BYTES: out of range [1024, 10485760]: 11534336"},
      {"input bytes abc", with({{"LLM_MAX_INPUT_BYTES", "abc"}}), "",
       "llm: LLM_MAX_INPUT_BYTES: invalid byte size \"abc\""},
      {"input bytes huge", with({{"LLM_MAX_INPUT_BYTES", "9223372036854775807MB"}}), "",
       "llm: LLM_MAX_INPUT_BYTES: out of range [1024, 10485760]: 9671406556917033396600832"},
      {"file input bytes", base, R"({"max_input_bytes":1000})",
       "llm: config.json max_input_bytes: out of range [1024, 10485760]: 1000"},
      {"context tokens word", with({{"LLM_CONTEXT_TOKENS", "lots"}}), "",
       "llm: LLM_CONTEXT_TOKENS: invalid token count \"lots\""},
      {"context tokens 500", with({{"LLM_CONTEXT_TOKENS", "500"}}), "",
       "llm: LLM_CONTEXT_TOKENS: out of range [1000, 10000000]: 500"},
      {"file context tokens", base, R"({"context_tokens":500})",
       "llm: config.json context_tokens: out of range [1000, 10000000]: 500"},
      {"output tokens 100", with({{"LLM_MAX_OUTPUT_TOKENS", "100"}}), "",
       "llm: LLM_MAX_OUTPUT_TOKENS: out of range [256, 1000000]: 100"},
      {"file output tokens", base, R"({"max_output_tokens":2000000})",
       "llm: config.json max_output_tokens: out of range [256, 1000000]: 2000000"},
      {"answer limit not below the window",
       with({{"LLM_CONTEXT_TOKENS", "8000"}, {"LLM_MAX_OUTPUT_TOKENS", "8000"}}), "",
       "llm: max_output_tokens (8000) must be less than context_tokens (8000)"},
      {"cross-check across sources", with({{"LLM_MAX_OUTPUT_TOKENS", "9000"}}),
       R"({"context_tokens":8000})",
       "llm: max_output_tokens (9000) must be less than context_tokens (8000)"},
      {"a range error comes before the missing model",
       {{"LLM_TIMEOUT", "0"}},
       "",
       "llm: LLM_TIMEOUT: timeout out of range [1s, 1h0m0s]: 0s"},
  };
  // SetUp runs once for the whole table, so each case clears the variables and the config folder
  // itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kVariables) unsetenv(v);
    // Removing .config drops the previous case's file; writeConfig creates the folder again when
    // needed.
    fs::remove_all(root_ / "home" / ".config");
    setEnv(c.env);
    // An empty file string means the case runs with no config file.
    if (!c.file.empty()) writeConfig(c.file);
    EXPECT_EQ(settingsError(Resolve()), c.error);
  }
}

TEST_F(Settings, AcceptedForms) {
  struct Case {
    const char* variable;
    std::string value;
    std::string want;  // the resolved value as text
  };
  // Examples: "90" becomes 1m30s; a budget of only blanks means off, whereas a timeout of blanks
  // is an error; "2 MiB" is 2097152; "1kib" and "10MB" hit the lower and upper byte bounds, 1024
  // and 10485760, exactly.
  const Case cases[] = {
      {"LLM_TIMEOUT", "15", "15s"},
      {"LLM_TIMEOUT", "+15", "15s"},
      {"LLM_TIMEOUT", "2m", "2m0s"},
      {"LLM_TIMEOUT", "1h", "1h0m0s"},
      {"LLM_TIMEOUT", "1.5s", "1.5s"},
      {"LLM_TOTAL_BUDGET", "OFF", "0s"},
      {"LLM_TOTAL_BUDGET", "0", "0s"},
      {"LLM_TOTAL_BUDGET", " off ", "0s"},
      {"LLM_TOTAL_BUDGET", "0s", "0s"},
      {"LLM_TOTAL_BUDGET", "   ", "0s"},
      {"LLM_TOTAL_BUDGET", "90", "1m30s"},
      {"LLM_TOTAL_BUDGET", "24h", "24h0m0s"},
      {"LLM_MAX_INPUT_BYTES", "512kb", "524288"},
      {"LLM_MAX_INPUT_BYTES", "2 MiB", "2097152"},
      {"LLM_MAX_INPUT_BYTES", " 4096 b ", "4096"},
      {"LLM_MAX_INPUT_BYTES", "10MB", "10485760"},
      {"LLM_MAX_INPUT_BYTES", "1kib", "1024"},
      {"LLM_CONTEXT_TOKENS", "8000", "8000"},
      {"LLM_MAX_OUTPUT_TOKENS", "256", "256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Unset again for each case, so the variable set by the previous case cannot carry over.
    for (const char* v : kVariables) unsetenv(v);
    setEnv({{"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}, {c.variable, c.value}});
    auto r = Resolve();
    ASSERT_TRUE(r) << r.error().Message();
    std::string got, source;
    // Picks the field that matches the variable under test; the final branch handles
    // LLM_MAX_OUTPUT_TOKENS.
    std::string_view var = c.variable;
    if (var == "LLM_TIMEOUT") {
      got = base::FormatDuration(r->Timeout);
      source = r->Sources.Timeout;
    } else if (var == "LLM_TOTAL_BUDGET") {
      got = base::FormatDuration(r->TotalBudget);
      source = r->Sources.TotalBudget;
    } else if (var == "LLM_MAX_INPUT_BYTES") {
      got = std::to_string(r->MaxInputBytes);
      source = r->Sources.MaxInputBytes;
    } else if (var == "LLM_CONTEXT_TOKENS") {
      got = std::to_string(r->ContextTokens);
      source = r->Sources.ContextTokens;
    } else {
      got = std::to_string(r->MaxOutputTokens);
      source = r->Sources.MaxOutputTokens;
    }
    EXPECT_EQ(got, c.want);
    // The source is "env" even when the value equals the default, as with a budget of "0".
    EXPECT_EQ(source, "env");
  }
}

TEST_F(Settings, FileAbsentNullAndZero) {
  setEnv({{"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}});
  // A null timeout counts as absent, and so does the null under "open". A budget of 0 is a real
  // value meaning off.
  writeConfig(R"({"timeout_seconds":null,"total_budget_seconds":0,"open":null})");
  auto r = Resolve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Timeout, 900s);
  // Because null was skipped, the default stays in place and is reported as "default", not "file".
  EXPECT_EQ(r->Sources.Timeout, "default");
  EXPECT_EQ(r->TotalBudget, 0s);
  // The zero budget comes from the file, so its source is "file" even though the value equals the
  // default.
  EXPECT_EQ(r->Sources.TotalBudget, "file");
}

TEST_F(Settings, FileErrors) {
  setEnv({{"LLM_API_KEY", "k"}, {"LLM_MODEL", "m"}});
  std::string path = writeConfig(R"({"model": )");
  // The message quotes the full path returned by writeConfig.
  EXPECT_EQ(settingsError(Resolve()), "llm: parse " + path + ": invalid JSON: unbalanced document");
  // Both narrower readers report exactly the same message as Resolve for a file that does not
  // parse.
  EXPECT_EQ(ReadFileSettings().error().Message(), settingsError(Resolve()));
  EXPECT_EQ(TotalBudgetFromSources().error().Message(), settingsError(Resolve()));

  // Each document has a wrong type: a string where seconds are expected, a fraction where whole
  // seconds are expected, a string for a boolean, and an array at the top level. All of them fail
  // as JSON decoding errors.
  for (std::string doc : {R"({"timeout_seconds":"60"})", R"({"timeout_seconds":1.5})",
                          R"({"open":"yes"})", R"(["model"])"}) {
    writeConfig(doc);
    EXPECT_TRUE(
        settingsError(Resolve()).starts_with("llm: parse " + path + ": invalid JSON: json: "))
        << doc << ": " << settingsError(Resolve());
  }

  // A file past the bound is refused without being read whole; one at the
  // bound is read.
  const std::string pad(size_t{1} << 20, ' ');
  // 13 bytes of JSON plus 1048576 blanks is more than the 1048576-byte limit.
  writeConfig(R"({"model":"m"})" + pad);
  EXPECT_EQ(settingsError(Resolve()), "llm: read " + path + ": larger than 1048576 bytes");
  // The padding is shortened by the 13 bytes of the JSON, so the file is exactly 1048576 bytes and
  // is accepted.
  writeConfig(R"({"model":"m"})" + pad.substr(std::string_view(R"({"model":"m"})").size()));
  EXPECT_EQ(settingsError(Resolve()), "ok");

  fs::remove(path);
  // A directory at the file's path gives a read error rather than being treated as an absent file.
  fs::create_directories(path);  // a folder where the file should be
  EXPECT_EQ(settingsError(Resolve()), "llm: read " + path + ": is a directory");
}

TEST_F(Settings, KeyFromTheKeyCommand) {
  setEnv({{"LLM_MODEL", "m"}});
  // The raw string holds the JSON escape \\n, which decodes to a backslash and n for printf, which
  // prints a newline. The output "  sk-cmd " plus the newline is trimmed to sk-cmd.
  writeConfig(R"({"api_key_cmd":"printf '  sk-cmd \\n'"})");
  auto r = Resolve();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->APIKey, "sk-cmd");
  EXPECT_EQ(r->Sources.APIKey, "api_key_cmd");

  // Output of only blanks and a newline trims to empty and counts as a missing key.
  writeConfig(R"({"api_key_cmd":"printf '  \\n'"})");
  EXPECT_EQ(settingsError(Resolve()),
            "llm: missing required configuration: LLM_API_KEY (checked env and config.json)");

  writeConfig(R"({"api_key_cmd":"exit 1"})");
  // A failing command's message has no "llm: " prefix and gives the exit status.
  EXPECT_EQ(settingsError(Resolve()), "api_key_cmd: exit status 1");

  // The file's key, and then an environment key, beat the command, which then
  // never runs.
  const std::string marker = (root_ / "ran").string();
  // The command would create the marker file, so the file's absence afterwards proves the command
  // was never run.
  writeConfig(R"({"api_key":"sk-file","api_key_cmd":"touch )" + marker + R"("})");
  EXPECT_EQ(Resolve().value().APIKey, "sk-file");
  setEnv({{"LLM_API_KEY", "sk-env"}});
  EXPECT_EQ(Resolve().value().APIKey, "sk-env");
  EXPECT_FALSE(fs::exists(marker));

  // A missing model is reported without running the command.
  unsetenv("LLM_MODEL");
  unsetenv("LLM_API_KEY");
  // The model is checked before the command would run, so no marker appears here either.
  writeConfig(R"({"api_key_cmd":"touch )" + marker + R"("})");
  EXPECT_EQ(settingsError(Resolve()),
            "llm: missing required configuration: LLM_MODEL (checked env and config.json)");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Settings, ReadFileSettings) {
  // With no file, the result equals a default-constructed FileSettings.
  EXPECT_EQ(ReadFileSettings().value(), FileSettings{});
  writeConfig(R"({"language":" ru ","encoding":" cp1251 ","system_prompt_extra":"  Be brief. ",
    "open":false,"out_dir":" /tmp/out ","model":"ignored"})");
  // Each string is trimmed, and "model" is left out because it is not one of these settings.
  EXPECT_EQ(ReadFileSettings().value(), (FileSettings{.Language = "ru",
                                                      .Encoding = "cp1251",
                                                      .SystemPromptExtra = "Be brief.",
                                                      .Open = false,
                                                      .OutDir = "/tmp/out"}));
  writeConfig(R"({"open":true,"encoding":"auto"})");
  EXPECT_EQ(ReadFileSettings().value(), (FileSettings{.Encoding = "auto", .Open = true}));

  std::string cyr64, cyr65;
  for (int i = 0; i < 64; ++i) cyr64 += "\u044f";
  cyr65 = cyr64 + "\u044f";
  struct Case {
    std::string doc;
    std::string error;  // "ok" or the message
  };
  // Encoding names are case-sensitive: "UTF-8" fails although "utf-8" is in the list. The
  // 4096-byte limit on system_prompt_extra applies after trimming, so 4096 x's with blanks on both
  // sides still pass.
  const Case cases[] = {
      {R"({"language":")" + cyr64 + R"("})", "ok"},
      {R"({"language":")" + cyr65 + R"("})",
       "llm: config.json language: longer than 64 characters"},
      {R"({"encoding":"UTF-8"})",
       "llm: config.json encoding: unknown \"UTF-8\" (want "
       "auto|utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)"},
      {R"({"system_prompt_extra":")" + std::string(4096, 'x') + R"("})", "ok"},
      {R"({"system_prompt_extra":")" + std::string(4097, 'x') + R"("})",
       "llm: config.json system_prompt_extra: longer than 4096 bytes"},
      {R"({"system_prompt_extra":"  )" + std::string(4096, 'x') + R"(  "})", "ok"},
  };
  for (const Case& c : cases) {
    writeConfig(c.doc);
    auto s = ReadFileSettings();
    EXPECT_EQ(s ? "ok" : s.error().Message(), c.error) << c.doc.substr(0, 40);
  }
}

TEST_F(Settings, TotalBudgetFromSources) {
  using TB = TotalBudgetSetting;
  // With neither the variable nor a file, the budget is 0s from "default".
  EXPECT_EQ(TotalBudgetFromSources().value(), (TB{0s, "default"}));
  writeConfig(R"({"total_budget_seconds":0})");
  EXPECT_EQ(TotalBudgetFromSources().value(), (TB{0s, "file"}));
  writeConfig(R"({"total_budget_seconds":600})");
  EXPECT_EQ(TotalBudgetFromSources().value(), (TB{600s, "file"}));
  // -1 is out of range even though 0 means off, so a negative value never turns the budget off.
  writeConfig(R"({"total_budget_seconds":-1})");
  EXPECT_EQ(TotalBudgetFromSources().error().Message(),
            "llm: config.json total_budget_seconds: total budget out of range [1s, 24h0m0s]: -1s");
  setenv("LLM_TOTAL_BUDGET", "90s", 1);
  // The variable overrides the file's value.
  EXPECT_EQ(TotalBudgetFromSources().value(), (TB{90s, "env"}));
  setenv("LLM_TOTAL_BUDGET", "off", 1);
  EXPECT_EQ(TotalBudgetFromSources().value(), (TB{0s, "env"}));
  writeConfig("{not json");  // the file is not read when the variable is set
  EXPECT_EQ(TotalBudgetFromSources().value(), (TB{0s, "env"}));
  setenv("LLM_TOTAL_BUDGET", "7x", 1);
  // An unknown unit is reported with the unit and the whole input quoted.
  EXPECT_EQ(TotalBudgetFromSources().error().Message(),
            "llm: LLM_TOTAL_BUDGET: time: unknown unit \"x\" in duration \"7x\"");
}

}  // namespace
}  // namespace orvinta::llm
