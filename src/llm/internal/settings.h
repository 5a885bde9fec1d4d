#pragma once

// Package-internal parts of the model settings: the file's record, the value
// readers and range checks, and the key command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "jsonx/fields.h"

namespace orvinta::llm::internal {

// Bounds of the settings.
inline constexpr base::Duration kMinTimeout = std::chrono::seconds(1);
inline constexpr base::Duration kMaxTimeout = std::chrono::hours(1);
inline constexpr base::Duration kMinTotalBudget = std::chrono::seconds(1);
inline constexpr base::Duration kMaxTotalBudget = std::chrono::hours(24);
inline constexpr int64_t kMinInputBytes = 1024;
inline constexpr int64_t kMaxInputBytes = 10485760;
inline constexpr int64_t kMinContextTokens = 1000;
inline constexpr int64_t kMaxContextTokens = 10000000;
inline constexpr int64_t kMinOutputTokens = 256;
inline constexpr int64_t kMaxOutputTokens = 1000000;
inline constexpr size_t kMaxLanguageChars = 64;
inline constexpr size_t kMaxSystemPromptExtraBytes = 4096;
// A configuration file larger than this is refused unread.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// The key command's time limit, its output limit, and how long after the
// limit the wait for its output to end goes on.
inline constexpr base::Duration kKeyCmdTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxKeyCmdOutput = 65536;
inline constexpr base::Duration kKeyCmdWaitDelay = std::chrono::seconds(5);

// The configuration file, decoded leniently; absent integers and "open" stay
// absent.
struct fileConfig {
  std::string BaseURL;
  std::string APIKey;
  std::string APIKeyCmd;
  std::string Model;
  std::optional<int64_t> TimeoutSeconds;
  std::optional<int64_t> MaxInputBytes;
  std::optional<int64_t> TotalBudgetSeconds;
  std::optional<int64_t> ContextTokens;
  std::optional<int64_t> MaxOutputTokens;
  std::string Language;
  std::string Encoding;
  std::string SystemPromptExtra;
  std::optional<bool> Open;
  std::string OutDir;
};
constexpr auto JSONFields(jsonx::Tag<fileConfig>) {
  using jsonx::Field;
  return jsonx::Fields(
      Field("base_url", &fileConfig::BaseURL), Field("api_key", &fileConfig::APIKey),
      Field("api_key_cmd", &fileConfig::APIKeyCmd), Field("model", &fileConfig::Model),
      Field("timeout_seconds", &fileConfig::TimeoutSeconds),
      Field("max_input_bytes", &fileConfig::MaxInputBytes),
      Field("total_budget_seconds", &fileConfig::TotalBudgetSeconds),
      Field("context_tokens", &fileConfig::ContextTokens),
      Field("max_output_tokens", &fileConfig::MaxOutputTokens),
      Field("language", &fileConfig::Language), Field("encoding", &fileConfig::Encoding),
      Field("system_prompt_extra", &fileConfig::SystemPromptExtra),
      Field("open", &fileConfig::Open), Field("out_dir", &fileConfig::OutDir));
}

// The file's path: $XDG_CONFIG_HOME, else ~/.config, then
// "orvinta/config.json"; fails when neither names a folder.
base::Expected<std::string> configPath();

struct loadedConfig {
  fileConfig Config;
  bool Found = false;  // a non-blank file was read
};
// Errors: "llm: read %s: %w", "llm: parse %s: %w".
base::Expected<loadedConfig> loadFileConfig();

// "api_key_cmd: empty output".
const base::Error& ErrKeyCmdEmpty();

// Runs command through /bin/sh with standard input from /dev/null, in its
// own process group, and returns its trimmed standard output. When limit
// passes the whole group is killed. Errors: "api_key_cmd: %w" (no pipe, no
// child, a read failure, a failing exit), "api_key_cmd: timed out after %v",
// "api_key_cmd: output exceeds 65536 bytes", ErrKeyCmdEmpty.
base::Expected<std::string> runKeyCmd(const std::string& command, base::Duration limit);

base::Expected<base::Duration> timeoutFromSeconds(int64_t n);
base::Expected<base::Duration> parseTimeoutSeconds(std::string_view text);
base::Expected<void> checkTimeoutRange(base::Duration d);
base::Expected<base::Duration> totalBudgetFromSeconds(int64_t n);
base::Expected<base::Duration> parseTotalBudget(std::string_view text);
base::Expected<int64_t> parseByteSize(std::string_view text);
base::Expected<void> checkInputBytesRange(int64_t n);
base::Expected<int64_t> parseTokenCount(std::string_view text, int64_t low, int64_t high);
base::Expected<void> checkTokenCount(int64_t n, int64_t low, int64_t high);
// "llm: missing required configuration: %s%s".
base::Error missingConfigError(const std::vector<std::string>& names, bool found);

}  // namespace orvinta::llm::internal
