#include "mcpserver/params.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "jsonx/writer.h"

namespace orvinta::mcpserver {
namespace {

// The text of n copies of s.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string inlineWith(std::string_view options) {
  return std::string(R"({"source":{"kind":"inline","content":"a,b\n1,2\n"},"options":)") +
         std::string(options) + "}";
}

std::string csvWith(std::string_view options) {
  return std::string(
             R"({"source":{"kind":"inline","format":"csv","content":"a,b\n1,2\n"},"options":)") +
         std::string(options) + "}";
}

constexpr std::string_view kPlan =
    R"({"brief_version":1,"question":"q","blocks":[{"kind":"text","text":"t"}]})";

struct paramCase {
  std::string name;
  std::string args;
  bool allowMetaPath;
  bool ok;
  Code code;
  std::string message;  // exact, or the beginning when prefix is set
  bool prefix = false;
};

std::vector<paramCase> paramCases() {
  const std::string plan(kPlan);
  const Code bad = Code::kInvalidParams;
  return {
      // Decoding.
      {"unknown member in source", R"({"source":{"kind":"inline","content":"x","extra":1}})", true,
       false, bad, "arguments: invalid JSON: json: unknown field \"extra\" at $.source", true},
      {"unknown member in options", inlineWith(R"({"colour":"red"})"), true, false, bad,
       "arguments: invalid JSON: json: unknown field \"colour\" at $.options", true},
      {"unknown top-level member", R"({"source":{"kind":"inline","content":"x"},"run":1})", true,
       false, bad, "arguments: invalid JSON: json: unknown field \"run\" at $", true},
      {"repeated member", R"({"source":{"kind":"inline","kind":"url","content":"x"}})", true, false,
       bad, "arguments: invalid JSON: duplicate key \"kind\" at $.source", true},
      {"second value", R"({"source":{"kind":"inline","content":"x"}} {})", true, false, bad,
       "arguments: invalid JSON: unexpected trailing value", true},
      {"wrong type", R"({"source":{"kind":7}})", true, false, bad,
       "arguments: invalid JSON: json: cannot unmarshal number", true},
      {"not JSON", "{\"source\":", true, false, bad, "arguments: invalid JSON: ", true},
      {"blank", "", true, false, bad, "arguments: invalid JSON: EOF"},
      {"nested 100,000 deep",
       R"({"source":{"kind":"inline","content":"x","meta":)" + repeat("[", 100000) +
           repeat("]", 100000) + "}}",
       true, false, bad, "arguments: invalid JSON: nesting deeper than", true},

      // Source rules, in order.
      {"null arguments", "null", true, false, bad, "source.kind is required (inline, path or url)"},
      {"no source", "{}", true, false, bad, "source.kind is required (inline, path or url)"},
      {"blank kind", R"({"source":{"kind":" \t"}})", true, false, bad,
       "source.kind is required (inline, path or url)"},
      {"kind in capitals", R"({"source":{"kind":"Inline","content":"x"}})", true, false, bad,
       "source.kind \"Inline\" is unknown (want inline, path or url)"},
      {"kind with blanks", R"({"source":{"kind":" url "}})", true, false, bad,
       "source.kind \" url \" is unknown (want inline, path or url)"},
      {"inline without content", R"({"source":{"kind":"inline"}})", true, false, bad,
       "source.content is required for kind=inline"},
      {"inline content of blanks", R"({"source":{"kind":"inline","content":"  "}})", true, true,
       bad, ""},
      {"path of blanks", R"({"source":{"kind":"path","path":"  "}})", true, false, bad,
       "source.path is required for kind=path"},
      {"url missing", R"({"source":{"kind":"url"}})", true, false, bad,
       "source.url is required for kind=url"},
      {"inline with a path", R"({"source":{"kind":"inline","content":"x","path":"a.csv"}})", true,
       false, bad, "source.path is only valid for kind=path"},
      {"inline with a URL", R"({"source":{"kind":"inline","content":"x","url":"http://h/"}})", true,
       false, bad, "source.url is only valid for kind=url"},
      {"path with content first",
       R"({"source":{"kind":"path","path":"a","content":"x","url":"u"}})", true, false, bad,
       "source.content is only valid for kind=inline"},
      {"url with a path of blanks", R"({"source":{"kind":"url","url":"http://h/","path":" "}})",
       true, false, bad, "source.path is only valid for kind=path"},
      {"source meta null", R"({"source":{"kind":"inline","content":"x","meta":null}})", true, true,
       bad, ""},
      {"source meta object", R"({"source":{"kind":"inline","content":"x","meta":{}}})", true, false,
       bad, "source.meta is not supported in v1 — pass the data contract in options.meta"},
      {"source meta before format",
       R"({"source":{"kind":"inline","content":"x","meta":1,"format":"xlsx"}})", true, false, bad,
       "source.meta is not supported in v1 — pass the data contract in options.meta"},
      {"format in capitals", R"({"source":{"kind":"inline","content":"x","format":"TOML"}})", true,
       true, bad, ""},
      {"format with blanks", R"({"source":{"kind":"inline","content":"x","format":" Auto "}})",
       true, true, bad, ""},
      {"unknown format", R"({"source":{"kind":"inline","content":"x","format":" xlsx"}})", true,
       false, Code::kUnsupportedFormat,
       "source.format \" xlsx\" is unknown (want auto|csv|json|md|yaml|toml|text)"},
      {"source rules before options", R"({"source":{"kind":"ftp"},"options":{"mode":"fast"}})",
       true, false, bad, "source.kind \"ftp\" is unknown (want inline, path or url)"},

      // Option rules, in order.
      {"options null", inlineWith("null"), false, true, bad, ""},
      {"empty mode", inlineWith(R"({"mode":""})"), false, true, bad, ""},
      {"mode in capitals", inlineWith(R"({"mode":"Deep"})"), true, false, bad,
       "options.mode \"Deep\" must be visualization or deep"},
      {"no_llm with deep", inlineWith(R"({"mode":"deep","no_llm":true})"), true, false, bad,
       "options.no_llm is incompatible with mode=deep (analysis requires the LLM)"},
      {"no_llm with text",
       R"({"source":{"kind":"inline","content":"x","format":" Text"},"options":{"no_llm":true}})",
       true, false, bad,
       "options.no_llm is incompatible with text input (extraction requires the LLM)"},
      {"no_llm with auto format", inlineWith(R"({"no_llm":true})"), true, true, bad, ""},
      {"lang of 64 letters", inlineWith(R"({"lang":")" + repeat("я", 64) + "\"}"), true, true, bad,
       ""},
      {"lang of 65 letters", inlineWith(R"({"lang":")" + repeat("я", 65) + "\"}"), true, false, bad,
       "options.lang longer than 64 characters"},
      {"prompt of 4096 bytes", inlineWith(R"({"prompt":")" + repeat("ж", 2048) + "\"}"), true, true,
       bad, ""},
      {"prompt of 4097 bytes", inlineWith(R"({"prompt":"a)" + repeat("ж", 2048) + "\"}"), true,
       false, bad, "options.prompt longer than 4096 bytes"},
      {"encoding in capitals", inlineWith(R"({"encoding":"CP1251"})"), true, false, bad,
       "options.encoding \"CP1251\" is unknown (want "
       "auto|utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)"},
      {"unknown encoding shown trimmed", inlineWith(R"({"encoding":" latin1 "})"), true, false, bad,
       "options.encoding \"latin1\" is unknown (want "
       "auto|utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)"},
      {"encoding with blanks", inlineWith(R"({"encoding":" cp1251 "})"), true, true, bad, ""},
      {"encoding auto", inlineWith(R"({"encoding":"auto"})"), true, true, bad, ""},
      {"meta with meta_path", inlineWith(R"({"meta":{},"meta_path":"c.json"})"), true, false, bad,
       "options.meta and options.meta_path are mutually exclusive"},
      {"null meta with meta_path", inlineWith(R"({"meta":null,"meta_path":"c.json"})"), true, true,
       bad, ""},
      {"meta an array", inlineWith(R"({"meta":[1]})"), true, false, bad,
       "options.meta must be a JSON object with the data contract fields"},
      {"meta a string", inlineWith(R"({"meta":"{}"})"), true, false, bad,
       "options.meta must be a JSON object with the data contract fields"},
      {"meta_path over HTTP", inlineWith(R"({"meta_path":"  "})"), false, false, bad,
       "options.meta_path is only available over STDIO (the HTTP server cannot read client "
       "files); pass the contract inline via options.meta"},
      {"blank meta_path over stdio", inlineWith(R"({"meta_path":"  "})"), true, false, bad,
       "options.meta_path must not be blank"},

      // Plan conflicts, in order.
      {"plan null", inlineWith(R"({"plan":null,"prompt":"why?"})"), true, true, bad, ""},
      {"plan with deep", csvWith(R"({"mode":"deep","prompt":"q","plan":)" + plan + "}"), true,
       false, bad,
       "options.plan is incompatible with mode=deep (the plan builds the page itself, no LLM "
       "calls)"},
      {"no_llm with deep before plan",
       csvWith(R"({"mode":"deep","no_llm":true,"plan":)" + plan + "}"), true, false, bad,
       "options.no_llm is incompatible with mode=deep (analysis requires the LLM)"},
      {"plan with no_llm", csvWith(R"({"no_llm":true,"prompt":"q","plan":)" + plan + "}"), true,
       false, bad, "options.plan makes no LLM calls — drop options.no_llm"},
      {"plan with prompt", csvWith(R"({"prompt":"q","meta":{},"plan":)" + plan + "}"), true, false,
       bad, "options.plan is incompatible with options.prompt (the plan carries the question)"},
      {"plan with meta", csvWith(R"({"meta":{},"plan":)" + plan + "}"), true, false, bad,
       "options.plan is incompatible with options.meta/meta_path (the plan carries its own units "
       "in its units block)"},
      {"plan with meta_path", csvWith(R"({"meta_path":"c.json","plan":)" + plan + "}"), true, false,
       bad,
       "options.plan is incompatible with options.meta/meta_path (the plan carries its own units "
       "in its units block)"},
      {"plan with text",
       R"({"source":{"kind":"inline","content":"x","format":"text"},"options":{"plan":)" + plan +
           "}}",
       true, false, bad,
       "options.plan binds to tabular data; free text needs the extract phase first (run once "
       "without plan, then pass the dataset with plan)"},
      {"plan passes its own rules", csvWith(R"({"title":"T","plan":)" + plan + "}"), true, true,
       bad, ""},
      {"plan with an unknown member",
       csvWith(R"({"plan":{"brief_version":1,"question":"q","x":1}})"), true, false, bad,
       "options.plan: plan: invalid JSON: json: unknown field \"x\" at $", true},
      {"plan not an object", csvWith(R"({"plan":[1]})"), true, false, bad,
       "options.plan: plan: invalid JSON: json: cannot unmarshal array", true},
      {"plan of another version", csvWith(R"({"plan":{"brief_version":2}})"), true, false, bad,
       "options.plan: plan: brief-version: $.brief_version: unsupported brief_version 2 (this "
       "binary reads 1)"},
      {"plan with several violations",
       csvWith(
           R"({"plan":{"brief_version":1,"question":"q","blocks":[{"kind":"html"},{"kind":"x"}]}})"),
       true, false, bad, "options.plan: plan: multiple violations:\n  - ", true},
  };
}

TEST(DecodeParams, EveryRuleInOrder) {
  for (const paramCase& c : paramCases()) {
    SCOPED_TRACE(c.name);
    auto got = decodeParams(c.args, c.allowMetaPath);
    if (c.ok) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const Error* e = AsToolError(got.error());
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->Code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(e->Message.starts_with(c.message)) << e->Message;
    } else {
      EXPECT_EQ(e->Message, c.message);
    }
    EXPECT_EQ(e->Unwrap(), nullptr);
    EXPECT_EQ(got.error().Message(), std::string(CodeName(c.code)) + ": " + e->Message);
  }
}

TEST(DecodeParams, KeepsRawValuesAsWritten) {
  auto got =
      decodeParams(R"({"source":{"kind":"url","url":"http://h/d.csv","format":"CSV"},)"
                   R"("options":{"mode":"deep","title":"T","lang":"ru","encoding":" koi8-r ",)"
                   R"("meta":{ "units" : {"a":"kg"} },"include_html":true}})",
                   false);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Source.Kind, "url");
  EXPECT_EQ(got->Source.URL, "http://h/d.csv");
  EXPECT_EQ(formatOf(got->Source.Format), "csv");
  ASSERT_TRUE(got->Options.has_value());
  EXPECT_EQ(got->Options->Mode, "deep");
  EXPECT_EQ(got->Options->Encoding, " koi8-r ");
  EXPECT_EQ(got->Options->Meta.text, R"({ "units" : {"a":"kg"} })");
  EXPECT_TRUE(got->Options->IncludeHTML);
  EXPECT_FALSE(rawGiven(got->Options->Plan));

  auto none = decodeParams(R"({"source":{"kind":"inline","content":"x"},"options":null})", false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Options.has_value());
}

TEST(FormatOf, TrimsLowersAndTreatsAutoAsEmpty) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"auto", ""},     {" AUTO\t", ""},
      {"TOML", "toml"}, {" csv ", "csv"}, {"\u00a0Text\u2003", "text"},
      {"xlsx", "xlsx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatOf(in), want) << in;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(JSONSchema, MatchesThePublishedSchema) {
  jsonx::Writer w({.layout = jsonx::Layout::kIndent});
  w.Tree(jsonSchema());
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  const std::string golden = std::string(ORVINTA_TESTDATA) + "/input_schema.json";
  if (std::getenv("ORVINTA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << *text << "\n";
  }
  EXPECT_EQ(*text + "\n", readFile(golden));
}

}  // namespace
}  // namespace orvinta::mcpserver
