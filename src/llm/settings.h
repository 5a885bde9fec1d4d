#pragma once

// The model settings and the per-user configuration file.
//
// Each setting comes from its environment variable, else from the
// configuration file "config.json" in the folder "orvinta" under
// $XDG_CONFIG_HOME (or ~/.config when that is empty), else from its built-in
// default; the key may finally come from the file's key command. Every call
// reads the environment and the file afresh and, in Resolve, runs the key
// command again; nothing is cached and the file is never written.
//
// Messages name the variable or file key that failed
// ("llm: LLM_TIMEOUT: timeout out of range [1s, 1h0m0s]: 7200s"); the key
// command's own failures begin "api_key_cmd: " without the "llm: " prefix.
// Not safe to call while another thread changes the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "llm/client.h"

namespace orvinta::llm {

// The sources a setting can come from.
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceDefault = "default";
inline constexpr std::string_view kSourceKeyCmd = "api_key_cmd";  // the key only

// Built-in defaults.
inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:4000";
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(900);
inline constexpr int64_t kDefaultMaxInputBytes = 102400;

// Where each resolved value came from: "env", "file" or "default"; the key's
// may also be "api_key_cmd".
struct Sources {
  std::string BaseURL{kSourceDefault};
  std::string APIKey{kSourceDefault};
  std::string Model{kSourceDefault};
  std::string Timeout{kSourceDefault};
  std::string MaxInputBytes{kSourceDefault};
  std::string TotalBudget{kSourceDefault};
  std::string ContextTokens{kSourceDefault};
  std::string MaxOutputTokens{kSourceDefault};
  friend bool operator==(const Sources&, const Sources&) = default;
};

// The model settings: the client's Config first (it slices to one), then the
// run's bounds. After a successful Resolve the key and the model are not
// empty.
struct Resolved : Config {
  base::Duration Timeout = kDefaultTimeout;       // bound of one model call, all attempts
  int64_t MaxInputBytes = kDefaultMaxInputBytes;  // largest free-text input
  base::Duration TotalBudget{0};                  // of a whole run; 0: off
  int64_t ContextTokens = 0;  // context window; 0: take it from the family table
  ::orvinta::llm::Sources Sources;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The file's settings for the command line; empty texts and an absent Open
// mean "not set".
struct FileSettings {
  std::string Language{};
  std::string Encoding{};
  std::string SystemPromptExtra{};
  std::optional<bool> Open{};
  std::string OutDir{};
  friend bool operator==(const FileSettings&, const FileSettings&) = default;
};

// Every model setting with its source. Errors (the first one ends it): the
// file's read and decoding errors, an invalid or out-of-range value
// ("llm: LLM_TIMEOUT: ...", "llm: config.json context_tokens: ..."), an
// answer limit not below the context window, the missing model and/or key
// ("llm: missing required configuration: LLM_API_KEY, LLM_MODEL", with
// " (checked env and config.json)" when a non-blank file exists), and the key
// command's failures ("api_key_cmd: ..."); the key command runs last and only
// when nothing else failed.
base::Expected<Resolved> Resolve();

// The file's language, encoding, extra system prompt, open flag and output
// folder, each text trimmed. Without a file every setting is not set.
// Errors: "llm: read %s: %w", "llm: parse %s: %w",
// "llm: config.json language: longer than 64 characters",
// "llm: config.json encoding: unknown %q (want auto|utf-8|...)",
// "llm: config.json system_prompt_extra: longer than 4096 bytes".
base::Expected<FileSettings> ReadFileSettings();

// The total budget of a run and its source, by the rules Resolve applies:
// LLM_TOTAL_BUDGET when set ("env", also when it switches the budget off),
// else the file's "total_budget_seconds" ("file"; 0 is off), else 0 and
// "default".
struct TotalBudgetSetting {
  base::Duration Budget{0};  // 0: off
  std::string Source{kSourceDefault};
  friend bool operator==(const TotalBudgetSetting&, const TotalBudgetSetting&) = default;
};
base::Expected<TotalBudgetSetting> TotalBudgetFromSources();

}  // namespace orvinta::llm
