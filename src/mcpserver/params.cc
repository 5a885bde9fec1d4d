#include "mcpserver/params.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "parser/parser.h"
#include "plan/plan.h"

namespace orvinta::mcpserver {
namespace {

constexpr std::string_view kKindInline = "inline";
constexpr std::string_view kKindPath = "path";
constexpr std::string_view kKindURL = "url";

// The formats a source may name, in the order messages and the schema list them.
constexpr std::array<std::string_view, 7> kFormats = {"auto", "csv",  "json", "md",
                                                      "yaml", "toml", "text"};

constexpr std::string_view kModeVisualization = "visualization";
constexpr std::string_view kModeDeep = "deep";
constexpr std::string_view kEncodingAuto = "auto";

std::string joined(std::span<const std::string_view> names, std::string_view sep) {
  return base::JoinStrings(std::vector<std::string>(names.begin(), names.end()), sep);
}

// "auto|" followed by the explicit encoding names joined by "|".
std::string encodingList() {
  return std::string(kEncodingAuto) + "|" + joined(parser::Encodings(), "|");
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::unexpected<base::Error> refuse(Error e) { return base::Unexpected(std::move(e)); }

}  // namespace

bool rawGiven(const jsonx::RawJSON& raw) noexcept {
  return !raw.text.empty() && raw.text != "null";
}

std::string formatOf(std::string_view format) {
  std::string f = base::ToLowerText(base::TrimSpace(format));
  if (f == "auto") f.clear();
  return f;
}

base::Expected<void> validateSource(const toolParams& params) {
  const toolSource& s = params.Source;
  if (blank(s.Kind)) {
    return refuse(errf(Code::kInvalidParams, "source.kind is required (inline, path or url)"));
  }
  if (s.Kind != kKindInline && s.Kind != kKindPath && s.Kind != kKindURL) {
    return refuse(errf(Code::kInvalidParams, "source.kind {} is unknown (want inline, path or url)",
                       base::Quote(s.Kind)));
  }
  if (s.Kind == kKindInline && s.Content.empty()) {
    return refuse(errf(Code::kInvalidParams, "source.content is required for kind=inline"));
  }
  if (s.Kind == kKindPath && blank(s.Path)) {
    return refuse(errf(Code::kInvalidParams, "source.path is required for kind=path"));
  }
  if (s.Kind == kKindURL && blank(s.URL)) {
    return refuse(errf(Code::kInvalidParams, "source.url is required for kind=url"));
  }
  if (s.Kind != kKindInline && !s.Content.empty()) {
    return refuse(errf(Code::kInvalidParams, "source.content is only valid for kind=inline"));
  }
  if (s.Kind != kKindPath && !s.Path.empty()) {
    return refuse(errf(Code::kInvalidParams, "source.path is only valid for kind=path"));
  }
  if (s.Kind != kKindURL && !s.URL.empty()) {
    return refuse(errf(Code::kInvalidParams, "source.url is only valid for kind=url"));
  }
  if (rawGiven(s.Meta)) {
    return refuse(
        errf(Code::kInvalidParams,
             "source.meta is not supported in v1 — pass the data contract in options.meta"));
  }
  if (std::string f = formatOf(s.Format); !f.empty()) {
    if (std::find(kFormats.begin(), kFormats.end(), f) == kFormats.end()) {
      return refuse(errf(Code::kUnsupportedFormat, "source.format {} is unknown (want {})",
                         base::Quote(s.Format), joined(kFormats, "|")));
    }
  }
  return {};
}

namespace {

// Whether the raw value is a JSON object; the reader has checked its syntax.
bool rawIsObject(const jsonx::RawJSON& raw) noexcept {
  return !raw.text.empty() && raw.text.front() == '{';
}

// The plan's own document rules: a strict read, then its structure.
base::Expected<void> checkPlanDocument(const jsonx::RawJSON& raw) {
  auto brief = plan::ParseBrief(raw.text);
  if (!brief) {
    return refuse(errf(Code::kInvalidParams, "options.plan: {}", brief.error().Message()));
  }
  if (auto ok = plan::ValidateBriefStructure(*brief); !ok) {
    return refuse(errf(Code::kInvalidParams, "options.plan: {}", ok.error().Message()));
  }
  return {};
}

base::Expected<void> validatePlan(const toolParams& params, const toolOptions& o) {
  if (o.Mode == kModeDeep) {
    return refuse(errf(Code::kInvalidParams,
                       "options.plan is incompatible with mode=deep (the plan builds the page "
                       "itself, no LLM calls)"));
  }
  if (o.NoLLM) {
    return refuse(
        errf(Code::kInvalidParams, "options.plan makes no LLM calls — drop options.no_llm"));
  }
  if (!o.Prompt.empty()) {
    return refuse(
        errf(Code::kInvalidParams,
             "options.plan is incompatible with options.prompt (the plan carries the question)"));
  }
  if (rawGiven(o.Meta) || !o.MetaPath.empty()) {
    return refuse(
        errf(Code::kInvalidParams,
             "options.plan is incompatible with options.meta/meta_path (the plan carries its "
             "own units in its units block)"));
  }
  if (formatOf(params.Source.Format) == "text") {
    return refuse(
        errf(Code::kInvalidParams,
             "options.plan binds to tabular data; free text needs the extract phase first "
             "(run once without plan, then pass the dataset with plan)"));
  }
  return checkPlanDocument(o.Plan);
}

}  // namespace

base::Expected<void> validateParams(const toolParams& params, bool allowMetaPath) {
  ORVINTA_RETURN_IF_ERROR(validateSource(params));
  if (!params.Options) return {};
  const toolOptions& o = *params.Options;
  if (!o.Mode.empty() && o.Mode != kModeVisualization && o.Mode != kModeDeep) {
    return refuse(errf(Code::kInvalidParams, "options.mode {} must be visualization or deep",
                       base::Quote(o.Mode)));
  }
  if (o.NoLLM && o.Mode == kModeDeep) {
    return refuse(
        errf(Code::kInvalidParams,
             "options.no_llm is incompatible with mode=deep (analysis requires the LLM)"));
  }
  if (o.NoLLM && formatOf(params.Source.Format) == "text") {
    return refuse(
        errf(Code::kInvalidParams,
             "options.no_llm is incompatible with text input (extraction requires the LLM)"));
  }
  if (base::RuneCount(o.Lang) > kMaxLangRunes) {
    return refuse(
        errf(Code::kInvalidParams, "options.lang longer than {} characters", kMaxLangRunes));
  }
  if (o.Prompt.size() > kMaxPromptBytes) {
    return refuse(
        errf(Code::kInvalidParams, "options.prompt longer than {} bytes", kMaxPromptBytes));
  }
  if (std::string_view enc = base::TrimSpace(o.Encoding);
      !enc.empty() && enc != kEncodingAuto && !parser::ValidEncoding(enc)) {
    return refuse(errf(Code::kInvalidParams, "options.encoding {} is unknown (want {})",
                       base::Quote(enc), encodingList()));
  }
  if (rawGiven(o.Meta) && !o.MetaPath.empty()) {
    return refuse(
        errf(Code::kInvalidParams, "options.meta and options.meta_path are mutually exclusive"));
  }
  if (rawGiven(o.Meta) && !rawIsObject(o.Meta)) {
    return refuse(errf(Code::kInvalidParams,
                       "options.meta must be a JSON object with the data contract fields"));
  }
  if (!o.MetaPath.empty()) {
    if (!allowMetaPath) {
      return refuse(
          errf(Code::kInvalidParams,
               "options.meta_path is only available over STDIO (the HTTP server cannot read "
               "client files); pass the contract inline via options.meta"));
    }
    if (blank(o.MetaPath)) {
      return refuse(errf(Code::kInvalidParams, "options.meta_path must not be blank"));
    }
  }
  if (rawGiven(o.Plan)) return validatePlan(params, o);
  return {};
}

base::Expected<toolParams> decodeParams(std::string_view arguments, bool allowMetaPath) {
  toolParams params;
  if (auto ok = jsonx::Unmarshal(arguments, params); !ok) {
    return refuse(errf(Code::kInvalidParams, "arguments: {}", ok.error().Message()));
  }
  ORVINTA_RETURN_IF_ERROR(validateParams(params, allowMetaPath));
  return params;
}

namespace {

void stringProperty(jsonx::ValueBuilder& b, std::string_view name, std::string_view description) {
  b.Key(name);
  b.BeginObject();
  b.Key("type");
  b.String("string");
  b.Key("description");
  b.String(description);
  b.EndObject();
}

void enumProperty(jsonx::ValueBuilder& b, std::string_view name,
                  std::span<const std::string_view> values, std::string_view def,
                  std::string_view description) {
  b.Key(name);
  b.BeginObject();
  b.Key("type");
  b.String("string");
  b.Key("enum");
  b.BeginArray();
  for (std::string_view v : values) b.String(v);
  b.EndArray();
  if (!def.empty()) {
    b.Key("default");
    b.String(def);
  }
  b.Key("description");
  b.String(description);
  b.EndObject();
}

void boolProperty(jsonx::ValueBuilder& b, std::string_view name, std::string_view description) {
  b.Key(name);
  b.BeginObject();
  b.Key("type");
  b.String("boolean");
  b.Key("default");
  b.Bool(false);
  b.Key("description");
  b.String(description);
  b.EndObject();
}

// A member whose value is any JSON object the schema says nothing about.
void freeObjectProperty(jsonx::ValueBuilder& b, std::string_view name,
                        std::string_view description) {
  b.Key(name);
  b.BeginObject();
  b.Key("type");
  b.String("object");
  b.Key("description");
  b.String(description);
  b.EndObject();
}

void closedObject(jsonx::ValueBuilder& b) {
  b.Key("type");
  b.String("object");
  b.Key("additionalProperties");
  b.Bool(false);
}

}  // namespace

jsonx::Value jsonSchema() {
  static constexpr std::array<std::string_view, 3> kKinds = {kKindInline, kKindPath, kKindURL};
  static constexpr std::array<std::string_view, 2> kModes = {kModeVisualization, kModeDeep};
  jsonx::ValueBuilder b;
  b.BeginObject();
  closedObject(b);
  b.Key("required");
  b.BeginArray();
  b.String("source");
  b.EndArray();
  b.Key("properties");
  b.BeginObject();

  b.Key("source");
  b.BeginObject();
  closedObject(b);
  b.Key("required");
  b.BeginArray();
  b.String("kind");
  b.EndArray();
  b.Key("properties");
  b.BeginObject();
  enumProperty(
      b, "kind", kKinds, "",
      "inline: UTF-8 content in source.content; path: file readable by the Orvinta process "
      "— STDIO transport only, the HTTP server refuses path sources; url: HTTP/HTTPS URL "
      "downloaded by the server with size/redirect/timeout limits (public addresses only "
      "over HTTP)");
  enumProperty(b, "format", kFormats, "auto",
               "explicit input format (values are matched case-insensitively after trimming); auto "
               "detects from name/content and reports ambiguity as an error");
  stringProperty(b, "content",
                 "UTF-8 data for kind=inline (CSV, JSON, Markdown table, YAML, TOML or free text)");
  stringProperty(b, "path", "file path for kind=path");
  stringProperty(b, "url", "HTTP/HTTPS URL for kind=url; credentials in the URL are not supported");
  b.EndObject();
  b.EndObject();

  b.Key("options");
  b.BeginObject();
  closedObject(b);
  b.Key("properties");
  b.BeginObject();
  enumProperty(b, "mode", kModes, kModeVisualization,
               "deep runs the full analysis track (4 LLM calls; hard failures)");
  boolProperty(b, "no_llm", "deterministic heuristics; incompatible with mode=deep and text input");
  stringProperty(b, "title", "report title (overrides the generated one)");
  stringProperty(b, "lang",
                 "report language (a code like ru or a name like Russian; default: the language of "
                 "the data)");
  stringProperty(b, "prompt", "extra user instructions appended to every LLM request of this run");
  stringProperty(b, "encoding", "text encoding of non-UTF-8 input: " + encodingList());
  freeObjectProperty(
      b, "meta",
      "inline data contract (roles, units, weights, observation unit), equivalent to "
      "--meta");
  stringProperty(b, "meta_path",
                 "path to a data contract JSON file; STDIO only, mutually exclusive with meta");
  freeObjectProperty(
      b, "plan",
      "authored brief plan (ADR-0040): question, computations "
      "(threshold_step/ratio_of_sums/rank_table), hero answer, ordered blocks; the page "
      "is built from the plan with 0 LLM calls; incompatible with mode=deep, no_llm, "
      "prompt, meta and text input");
  boolProperty(b, "include_html",
               "also return the full HTML as a text/html content block; subject to the server's "
               "inline limit (no truncation)");
  b.EndObject();
  b.EndObject();

  b.EndObject();
  b.EndObject();
  return std::move(b).Finish();
}

}  // namespace orvinta::mcpserver
