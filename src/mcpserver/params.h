#pragma once

// The arguments of the tool generate_report: the parameter record, its strict
// decoding, the rules every call passes before it waits for a run slot, and
// the JSON Schema the tool publishes as its input schema.
//
// Every refusal is an Error with code kInvalidParams, except an unknown
// source format (kUnsupportedFormat). The rules run in a fixed order and the
// first one that fails decides the answer; nothing is read, fetched or run
// before all of them pass.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/value.h"
#include "mcpserver/errors.h"

namespace orvinta::mcpserver {

// Longest options.lang in characters (an invalid UTF-8 byte counts as one).
inline constexpr size_t kMaxLangRunes = 64;
// Longest options.prompt in bytes.
inline constexpr size_t kMaxPromptBytes = 4096;

// Where the data comes from.
struct toolSource {
  std::string Kind;     // "inline", "path" or "url", exactly
  std::string Format;   // input format; empty or "auto" detects it
  std::string Content;  // the data itself, for kind inline
  std::string Path;     // a local file path, for kind path
  std::string URL;      // an HTTP or HTTPS URL, for kind url
  jsonx::RawJSON Meta;  // read, but refused unless absent or null
};
constexpr auto JSONFields(jsonx::Tag<toolSource>) {
  using jsonx::Field;
  return jsonx::Fields(Field("kind", &toolSource::Kind), Field("format", &toolSource::Format),
                       Field("content", &toolSource::Content), Field("path", &toolSource::Path),
                       Field("url", &toolSource::URL), Field("meta", &toolSource::Meta));
}

// The run options of one call.
struct toolOptions {
  std::string Mode;  // "visualization" (also when empty) or "deep"
  bool NoLLM = false;
  std::string Title;
  std::string Lang;      // empty: the data's language
  std::string Prompt;    // the run's question and user instructions
  std::string Encoding;  // "auto", empty, or an explicit encoding name
  jsonx::RawJSON Meta;   // an inline data contract (a JSON object)
  std::string MetaPath;  // a data contract file (standard input/output only)
  bool IncludeHTML = false;
  jsonx::RawJSON Plan;  // an authored brief plan
};
constexpr auto JSONFields(jsonx::Tag<toolOptions>) {
  using jsonx::Field;
  return jsonx::Fields(
      Field("mode", &toolOptions::Mode), Field("no_llm", &toolOptions::NoLLM),
      Field("title", &toolOptions::Title), Field("lang", &toolOptions::Lang),
      Field("prompt", &toolOptions::Prompt), Field("encoding", &toolOptions::Encoding),
      Field("meta", &toolOptions::Meta), Field("meta_path", &toolOptions::MetaPath),
      Field("include_html", &toolOptions::IncludeHTML), Field("plan", &toolOptions::Plan));
}

// The arguments of one call.
struct toolParams {
  toolSource Source;
  std::optional<toolOptions> Options;  // absent or null: none
};
constexpr auto JSONFields(jsonx::Tag<toolParams>) {
  using jsonx::Field;
  return jsonx::Fields(Field("source", &toolParams::Source),
                       Field("options", &toolParams::Options));
}

// True when a raw member holds a value: neither absent nor the literal null.
bool rawGiven(const jsonx::RawJSON& raw) noexcept;

// Decodes the argument bytes strictly (an unknown or repeated member at any
// level, a value of the wrong type or a second value fails with "arguments:
// " and the reader's message), then applies validateParams. allowMetaPath is
// the server's: on only for the standard input/output transport.
base::Expected<toolParams> decodeParams(std::string_view arguments, bool allowMetaPath);

// The source rules, then the option rules when options are given.
base::Expected<void> validateParams(const toolParams& params, bool allowMetaPath);

// The source rules alone.
base::Expected<void> validateSource(const toolParams& params);

// The format trimmed of surrounding white space and lower-cased; empty for
// an empty text and for "auto". The run's format is this text.
std::string formatOf(std::string_view format);

// The tool's input schema, built anew at each call.
jsonx::Value jsonSchema();

}  // namespace orvinta::mcpserver
