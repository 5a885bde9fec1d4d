#include "llm/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/internal/settings.h"
#include "parser/parser.h"

namespace orvinta::llm {

namespace internal {

namespace {

constexpr std::string_view kConfigFolder = "orvinta";
constexpr std::string_view kConfigFile = "config.json";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Whole seconds or a token count: an optional sign and decimal digits.
std::optional<int64_t> wholeNumber(std::string_view s) {
  auto n = base::ParseInt64(s);
  if (!n) return std::nullopt;
  return *n;
}

std::string seconds(int64_t n) { return std::to_string(n) + "s"; }

std::string rangeText(base::Duration low, base::Duration high) {
  return "[" + base::FormatDuration(low) + ", " + base::FormatDuration(high) + "]";
}

std::string int128Text(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  while (u > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string inputBytesRangeError(std::string_view value) {
  return "out of range [" + std::to_string(kMinInputBytes) + ", " + std::to_string(kMaxInputBytes) +
         "]: " + std::string(value);
}

// "llm: <name>: <cause>" for a variable or "llm: config.json <key>: <cause>".
base::Error settingError(std::string_view where, const base::Error& cause) {
  return base::WithPrefix("llm: " + std::string(where) + ": ", cause);
}

}  // namespace

base::Expected<std::string> configPath() {
  std::string folder = env("XDG_CONFIG_HOME");
  if (folder.empty()) {
    ORVINTA_ASSIGN_OR_RETURN(std::string home, base::HomeFolder());
    folder = home + "/.config";
  }
  return folder + "/" + std::string(kConfigFolder) + "/" + std::string(kConfigFile);
}

base::Expected<loadedConfig> loadFileConfig() {
  auto path = configPath();
  if (!path) return loadedConfig{};
  auto data = base::ReadFile(*path, kMaxConfigFileBytes);
  if (!data) {
    if (data.error().As<base::FileReadError>()->Errno == ENOENT) return loadedConfig{};
    return base::Unexpected(base::WithPrefix("llm: read " + *path + ": ", data.error()));
  }
  if (base::TrimSpace(*data).empty()) return loadedConfig{};
  loadedConfig out;
  if (auto ok = jsonx::UnmarshalLenient(*data, out.Config); !ok) {
    return base::Unexpected(base::WithPrefix("llm: parse " + *path + ": ", ok.error()));
  }
  out.Found = true;
  return out;
}

base::Expected<base::Duration> timeoutFromSeconds(int64_t n) {
  if (n >= 1 && n <= 3600) return base::Duration(std::chrono::seconds(n));
  return base::Unexpected("timeout out of range " + rangeText(kMinTimeout, kMaxTimeout) + ": " +
                          seconds(n));
}

base::Expected<void> checkTimeoutRange(base::Duration d) {
  if (d >= kMinTimeout && d <= kMaxTimeout) return {};
  return base::Unexpected("timeout out of range " + rangeText(kMinTimeout, kMaxTimeout) + ": " +
                          base::FormatDuration(d));
}

base::Expected<base::Duration> parseTimeoutSeconds(std::string_view text) {
  if (auto n = wholeNumber(text)) return timeoutFromSeconds(*n);
  ORVINTA_ASSIGN_OR_RETURN(base::Duration d, base::ParseDuration(text));
  ORVINTA_RETURN_IF_ERROR(checkTimeoutRange(d));
  return d;
}

base::Expected<base::Duration> totalBudgetFromSeconds(int64_t n) {
  if (n >= 1 && n <= 86400) return base::Duration(std::chrono::seconds(n));
  return base::Unexpected("total budget out of range " +
                          rangeText(kMinTotalBudget, kMaxTotalBudget) + ": " + seconds(n));
}

base::Expected<base::Duration> parseTotalBudget(std::string_view text) {
  std::string word = base::ToLowerText(base::TrimSpace(text));
  if (word.empty() || word == "0" || word == "off") return base::Duration(0);
  if (auto n = wholeNumber(text)) return totalBudgetFromSeconds(*n);
  ORVINTA_ASSIGN_OR_RETURN(base::Duration d, base::ParseDuration(text));
  if (d == base::Duration(0)) return d;
  if (d >= kMinTotalBudget && d <= kMaxTotalBudget) return d;
  return base::Unexpected("total budget out of range " +
                          rangeText(kMinTotalBudget, kMaxTotalBudget) + ": " +
                          base::FormatDuration(d));
}

base::Expected<void> checkInputBytesRange(int64_t n) {
  if (n >= kMinInputBytes && n <= kMaxInputBytes) return {};
  return base::Unexpected(inputBytesRangeError(std::to_string(n)));
}

base::Expected<int64_t> parseByteSize(std::string_view text) {
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"KIB", 1024}, {"KB", 1024}, {"MIB", 1048576}, {"MB", 1048576}, {"B", 1},
  };
  std::string s(base::TrimSpace(base::ToUpperText(text)));
  int64_t unit = 1;
  for (const auto& [suffix, size] : kUnits) {
    if (s.ends_with(suffix)) {
      unit = size;
      s.resize(s.size() - suffix.size());
      break;
    }
  }
  auto n = wholeNumber(base::TrimSpace(s));
  if (!n) return base::Unexpected("invalid byte size " + base::Quote(text));
  __int128 product = static_cast<__int128>(*n) * unit;
  if (product < kMinInputBytes || product > kMaxInputBytes) {
    return base::Unexpected(inputBytesRangeError(int128Text(product)));
  }
  return static_cast<int64_t>(product);
}

base::Expected<void> checkTokenCount(int64_t n, int64_t low, int64_t high) {
  if (n >= low && n <= high) return {};
  return base::Unexpected("out of range [" + std::to_string(low) + ", " + std::to_string(high) +
                          "]: " + std::to_string(n));
}

base::Expected<int64_t> parseTokenCount(std::string_view text, int64_t low, int64_t high) {
  auto n = wholeNumber(text);
  if (!n) return base::Unexpected("invalid token count " + base::Quote(text));
  ORVINTA_RETURN_IF_ERROR(checkTokenCount(*n, low, high));
  return *n;
}

base::Error missingConfigError(const std::vector<std::string>& names, bool found) {
  return base::Error("llm: missing required configuration: " + base::JoinStrings(names, ", ") +
                     (found ? " (checked env and config.json)" : ""));
}

}  // namespace internal

using namespace internal;

namespace {

// The address, the model and where the key comes from: the environment first,
// then config.json. True when the key is to come from api_key_cmd.
bool resolveEndpoint(const fileConfig& f, Resolved& r) {
  r.BaseURL = std::string(kDefaultBaseURL);

  if (std::string v = trimmed(env("LLM_BASE_URL")); !v.empty()) {
    r.BaseURL = v;
    r.Sources.BaseURL = kSourceEnv;
  } else if (std::string fv = trimmed(f.BaseURL); !fv.empty()) {
    r.BaseURL = fv;
    r.Sources.BaseURL = kSourceFile;
  }
  if (r.BaseURL.ends_with('/')) r.BaseURL.pop_back();

  if (std::string v = trimmed(env("LLM_MODEL")); !v.empty()) {
    r.Model = v;
    r.Sources.Model = kSourceEnv;
  } else if (std::string fv = trimmed(f.Model); !fv.empty()) {
    r.Model = fv;
    r.Sources.Model = kSourceFile;
  }

  bool useKeyCmd = false;
  if (std::string v = trimmed(env("LLM_API_KEY")); !v.empty()) {
    r.APIKey = v;
    r.Sources.APIKey = kSourceEnv;
  } else if (std::string fv = trimmed(f.APIKey); !fv.empty()) {
    r.APIKey = fv;
    r.Sources.APIKey = kSourceFile;
  } else if (!f.APIKeyCmd.empty()) {
    useKeyCmd = true;
    r.Sources.APIKey = kSourceKeyCmd;
  }
  return useKeyCmd;
}

// The time and size limits; a value out of range names the setting it came
// from.
base::Expected<void> resolveLimits(const fileConfig& f, Resolved& r) {
  if (std::string v = env("LLM_TIMEOUT"); !v.empty()) {
    auto d = parseTimeoutSeconds(v);
    if (!d) return base::Unexpected(settingError("LLM_TIMEOUT", d.error()));
    r.Timeout = *d;
    r.Sources.Timeout = kSourceEnv;
  } else if (f.TimeoutSeconds) {
    auto d = timeoutFromSeconds(*f.TimeoutSeconds);
    if (!d) return base::Unexpected(settingError("config.json timeout_seconds", d.error()));
    r.Timeout = *d;
    r.Sources.Timeout = kSourceFile;
  }

  if (std::string v = env("LLM_MAX_INPUT_BYTES"); !v.empty()) {
    auto n = parseByteSize(v);
    if (!n) return base::Unexpected(settingError("LLM_MAX_INPUT_BYTES", n.error()));
    r.MaxInputBytes = *n;
    r.Sources.MaxInputBytes = kSourceEnv;
  } else if (f.MaxInputBytes) {
    if (auto ok = checkInputBytesRange(*f.MaxInputBytes); !ok) {
      return base::Unexpected(settingError("config.json max_input_bytes", ok.error()));
    }
    r.MaxInputBytes = *f.MaxInputBytes;
    r.Sources.MaxInputBytes = kSourceFile;
  }

  if (std::string v = env("LLM_TOTAL_BUDGET"); !v.empty()) {
    auto d = parseTotalBudget(v);
    if (!d) return base::Unexpected(settingError("LLM_TOTAL_BUDGET", d.error()));
    r.TotalBudget = *d;
    r.Sources.TotalBudget = kSourceEnv;
  } else if (f.TotalBudgetSeconds) {
    if (*f.TotalBudgetSeconds != 0) {
      auto d = totalBudgetFromSeconds(*f.TotalBudgetSeconds);
      if (!d) return base::Unexpected(settingError("config.json total_budget_seconds", d.error()));
      r.TotalBudget = *d;
    }
    r.Sources.TotalBudget = kSourceFile;
  }
  return {};
}

// The token limits, and the check that the reply fits in the context.
base::Expected<void> resolveTokens(const fileConfig& f, Resolved& r) {
  if (std::string v = trimmed(env("LLM_CONTEXT_TOKENS")); !v.empty()) {
    auto n = parseTokenCount(v, kMinContextTokens, kMaxContextTokens);
    if (!n) return base::Unexpected(settingError("LLM_CONTEXT_TOKENS", n.error()));
    r.ContextTokens = *n;
    r.Sources.ContextTokens = kSourceEnv;
  } else if (f.ContextTokens) {
    if (auto ok = checkTokenCount(*f.ContextTokens, kMinContextTokens, kMaxContextTokens); !ok) {
      return base::Unexpected(settingError("config.json context_tokens", ok.error()));
    }
    r.ContextTokens = *f.ContextTokens;
    r.Sources.ContextTokens = kSourceFile;
  }

  if (std::string v = trimmed(env("LLM_MAX_OUTPUT_TOKENS")); !v.empty()) {
    auto n = parseTokenCount(v, kMinOutputTokens, kMaxOutputTokens);
    if (!n) return base::Unexpected(settingError("LLM_MAX_OUTPUT_TOKENS", n.error()));
    r.MaxOutputTokens = *n;
    r.Sources.MaxOutputTokens = kSourceEnv;
  } else if (f.MaxOutputTokens) {
    if (auto ok = checkTokenCount(*f.MaxOutputTokens, kMinOutputTokens, kMaxOutputTokens); !ok) {
      return base::Unexpected(settingError("config.json max_output_tokens", ok.error()));
    }
    r.MaxOutputTokens = *f.MaxOutputTokens;
    r.Sources.MaxOutputTokens = kSourceFile;
  }

  if (r.ContextTokens > 0 && r.MaxOutputTokens > 0 && r.MaxOutputTokens >= r.ContextTokens) {
    return base::Unexpected("llm: max_output_tokens (" + std::to_string(r.MaxOutputTokens) +
                            ") must be less than context_tokens (" +
                            std::to_string(r.ContextTokens) + ")");
  }
  return {};
}

// What is missing is reported before api_key_cmd runs: the command is not
// started for a run that cannot go ahead.
base::Expected<void> resolveKey(const loadedConfig& loaded, bool useKeyCmd, Resolved& r) {
  const fileConfig& f = loaded.Config;
  std::vector<std::string> missing;
  if (r.Model.empty()) missing.emplace_back("LLM_MODEL");
  if (r.APIKey.empty() && !useKeyCmd) missing.emplace_back("LLM_API_KEY");
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) return base::Unexpected(missingConfigError(missing, loaded.Found));

  if (useKeyCmd) {
    auto key = runKeyCmd(f.APIKeyCmd, kKeyCmdTimeout);
    if (!key) {
      if (key.error().Is(ErrKeyCmdEmpty())) {
        return base::Unexpected(missingConfigError({"LLM_API_KEY"}, loaded.Found));
      }
      return base::Unexpected(key.error());
    }
    r.APIKey = std::move(*key);
  }
  return {};
}

}  // namespace

base::Expected<Resolved> Resolve() {
  ORVINTA_ASSIGN_OR_RETURN(loadedConfig loaded, loadFileConfig());
  const fileConfig& f = loaded.Config;
  Resolved r;
  bool useKeyCmd = resolveEndpoint(f, r);
  ORVINTA_RETURN_IF_ERROR(resolveLimits(f, r));
  ORVINTA_RETURN_IF_ERROR(resolveTokens(f, r));
  ORVINTA_RETURN_IF_ERROR(resolveKey(loaded, useKeyCmd, r));
  return r;
}

base::Expected<FileSettings> ReadFileSettings() {
  ORVINTA_ASSIGN_OR_RETURN(loadedConfig loaded, loadFileConfig());
  FileSettings s;
  if (!loaded.Found) return s;
  const fileConfig& f = loaded.Config;
  s.Language = trimmed(f.Language);
  if (base::RuneCount(s.Language) > kMaxLanguageChars) {
    return base::Unexpected("llm: config.json language: longer than " +
                            std::to_string(kMaxLanguageChars) + " characters");
  }
  s.Encoding = trimmed(f.Encoding);
  if (!s.Encoding.empty() && !parser::ValidEncoding(s.Encoding)) {
    std::string want = "auto";
    for (std::string_view e : parser::Encodings()) {
      want += '|';
      want += e;
    }
    return base::Unexpected("llm: config.json encoding: unknown " + base::Quote(s.Encoding) +
                            " (want " + want + ")");
  }
  s.SystemPromptExtra = trimmed(f.SystemPromptExtra);
  if (s.SystemPromptExtra.size() > kMaxSystemPromptExtraBytes) {
    return base::Unexpected("llm: config.json system_prompt_extra: longer than " +
                            std::to_string(kMaxSystemPromptExtraBytes) + " bytes");
  }
  s.Open = f.Open;
  s.OutDir = trimmed(f.OutDir);
  return s;
}

base::Expected<TotalBudgetSetting> TotalBudgetFromSources() {
  if (std::string v = env("LLM_TOTAL_BUDGET"); !v.empty()) {
    auto d = parseTotalBudget(v);
    if (!d) return base::Unexpected(settingError("LLM_TOTAL_BUDGET", d.error()));
    return TotalBudgetSetting{*d, std::string(kSourceEnv)};
  }
  ORVINTA_ASSIGN_OR_RETURN(loadedConfig loaded, loadFileConfig());
  const auto& secs = loaded.Config.TotalBudgetSeconds;
  if (!secs) return TotalBudgetSetting{};
  if (*secs == 0) return TotalBudgetSetting{base::Duration(0), std::string(kSourceFile)};
  auto d = totalBudgetFromSeconds(*secs);
  if (!d) return base::Unexpected(settingError("config.json total_budget_seconds", d.error()));
  return TotalBudgetSetting{*d, std::string(kSourceFile)};
}

}  // namespace orvinta::llm
