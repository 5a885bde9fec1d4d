// The JSON cut-out, the diagnostics, the request body and the envelope.

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "llm/internal/client.h"
#include "llm/internal/dataset.h"
#include "parser/table.h"
#include "profile/profile.h"
#include "semantics/semantics.h"

namespace orvinta::llm::internal {
namespace {

TEST(ExtractJSON, CutsTheFirstObject) {
  struct Case {
    std::string text;
    std::string want;  // the object, or the error text
  };
  const Case cases[] = {
      {R"(Sure: {"a": {"b": "}"}} done)", R"({"a": {"b": "}"}})"},
      {R"({"a":"\"}"} tail)", R"({"a":"\"}"})"},
      {R"({"a":"\\"} tail})", R"({"a":"\\"})"},
      {R"([1, {"a":[}]})", R"({"a":[})"},  // square brackets are not counted
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"(x \{"a":1})", R"({"a":1})"},  // a backslash outside a string does nothing
      {"{}", "{}"},
      {"no braces at all", "no JSON object in model output"},
      {"", "no JSON object in model output"},
      {"} only closing", "no JSON object in model output"},
      {R"({"a": {"b": 1})", "unbalanced braces in model output"},
      {R"({"a": "}})", "unbalanced braces in model output"},
      {"{\"a\": \"\\", "unbalanced braces in model output"},
  };
  for (const Case& c : cases) {
    auto got = extractJSON(c.text);
    EXPECT_EQ(got ? std::string(*got) : got.error().Message(), c.want) << c.text;
  }
  EXPECT_TRUE(extractJSON("x").error().Is(ErrNoJSONObject()));
  EXPECT_TRUE(extractJSON("{").error().Is(ErrUnbalancedBraces()));
}

TEST(RawOutputDiag, HeadAndTailOf200Characters) {
  EXPECT_EQ(rawOutputDiag("stop", ""),
            "finish_reason=\"stop\", output 0 bytes, head \"\", tail \"\"");
  EXPECT_EQ(rawOutputDiag("", "a\"b\n"),
            "finish_reason=\"\", output 4 bytes, head \"a\\\"b\\n\", tail \"a\\\"b\\n\"");

  // 150 Cyrillic letters then 100 digits: 400 bytes, 250 characters.
  std::string text;
  for (int i = 0; i < 150; ++i) text += "\u0434";
  for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 10);
  std::string head, tail;
  for (int i = 0; i < 150; ++i) head += "\u0434";
  for (int i = 0; i < 50; ++i) head += static_cast<char>('0' + i % 10);
  for (int i = 0; i < 100; ++i) tail += "\u0434";
  for (int i = 0; i < 100; ++i) tail += static_cast<char>('0' + i % 10);
  EXPECT_EQ(diagHead(text), "\"" + head + "\"");
  EXPECT_EQ(diagTail(text), "\"" + tail + "\"");
  EXPECT_EQ(rawOutputDiag("length", text), "finish_reason=\"length\", output 400 bytes, head \"" +
                                               head + "\", tail \"" + tail + "\"");

  // An invalid byte is one character, shown as U+FFFD.
  EXPECT_EQ(diagHead("a\xff"
                     "b"),
            "\"a\uFFFDb\"");
  std::string many(300, 'x');
  many[299] = '\xc3';  // a cut sequence at the very end
  EXPECT_EQ(diagTail(many), "\"" + std::string(199, 'x') + "\uFFFD\"");
}

TEST(DecodeChatResponse, LenientEnvelope) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "text|finish|prompt|completion" or the error text
  };
  const Case cases[] = {
      {"full",
       R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
       "hi|stop|3|4"},
      {"keys in any case, extra keys, text after the value",
       R"({"ID":"x","Choices":[{"Message":{"Content":"x"},"FINISH_REASON":"length"}]} trailing)",
       "x|length|0|0"},
      {"null content and usage",
       R"({"choices":[{"message":{"content":null},"finish_reason":null}],"usage":null})", "||0|0"},
      {"no message", R"({"choices":[{"finish_reason":"stop"}]})", "|stop|0|0"},
      {"only the first choice", R"({"choices":[{"message":{"content":"a"}},{"message":{}}]})",
       "a||0|0"},
      {"a repeated key: the last wins", R"({"choices":[],"choices":[{"message":{"content":"b"}}]})",
       "b||0|0"},
      {"no choices", R"({"id":"x","choices":[]})",
       "llm: empty response: no choices in API response"},
      {"choices absent", R"({"error":{"message":"overloaded"}})",
       "llm: empty response: no choices in API response"},
      {"choices null", R"({"choices":null})", "llm: empty response: no choices in API response"},
      {"an array", "[]",
       "llm: malformed API response: invalid JSON: json: cannot unmarshal array into Go value of "
       "type chatResponse at $"},
      {"blank", "  ", "llm: malformed API response: invalid JSON: EOF"},
      {"content of the wrong kind", R"({"choices":[{"message":{"content":5}}]})", ""},
      {"usage of the wrong kind", R"({"choices":[],"usage":{"prompt_tokens":1.5}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeChatResponse(c.body);
    if (c.want.empty()) {  // the decoder's own wording
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrMalformedResponse()));
      EXPECT_TRUE(r.error().Message().starts_with("llm: malformed API response: invalid JSON: "));
      continue;
    }
    std::string got = r ? r->Text + "|" + r->FinishReason + "|" +
                              std::to_string(r->Usage.PromptTokens) + "|" +
                              std::to_string(r->Usage.CompletionTokens)
                        : r.error().Message();
    if (c.want.starts_with("llm: malformed") && !r) {
      EXPECT_TRUE(r.error().Is(ErrMalformedResponse()));
      // The decoder's naming of the type is its own; the rest is fixed.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.find("json: cannot")))) << got;
      continue;
    }
    EXPECT_EQ(got, c.want);
    if (!r && c.want.starts_with("llm: empty")) {
      EXPECT_TRUE(r.error().Is(ErrEmptyResponse()));
    }
  }
}

TEST(BuildChatRequest, ExactBody) {
  auto body = buildChatRequest(Config{.Model = "m\"1", .MaxOutputTokens = 0},
                               {{.Role = "user", .Content = "x\u2028y"}});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"model":"m\"1","messages":[{"role":"user","content":"x\u2028y"}],)"
                   R"("temperature":0,"response_format":{"type":"json_object"}})");
  body = buildChatRequest(Config{.Model = "m", .MaxOutputTokens = 4096}, {});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"model":"m","messages":[],"temperature":0,)"
                   R"("response_format":{"type":"json_object"},"max_tokens":4096})");
}

parser::Table hostileTable(size_t rows) {
  using parser::Cell;
  parser::TableBuilder b({{"na\"me\\", parser::Type::kString},
                          {"\xD1\x81\xD1\x83\xD0\xBC\xD0\xBC\xD0\xB0", parser::Type::kNumber},
                          {"flag\x01", parser::Type::kBoolean}});
  const std::string texts[] = {
      "\"quoted\" \\ back <&>",
      std::string("ctl\0\x01\x1f\x7f\n\r\t", 11),
      "bad\x80\xFF\xC3 end\xE2\x80",
      "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE2\x80\xA8 \xF0\x9F\x98\x80",
  };
  for (size_t r = 0; r < rows; ++r) {
    const std::string text = texts[r % 4] + std::to_string(r);  // the builder copies it
    const Cell row[] = {r % 7 == 6 ? Cell::Null() : Cell::Text(text),
                        r % 5 == 4 ? Cell::Null() : Cell::Number(static_cast<double>(r) / 8),
                        r % 7 == 6 ? Cell::Null() : Cell::Bool(r % 2 == 0)};
    b.AppendRow(row);
  }
  return b.Finish();
}

DatasetRef hostileRef(std::string name, size_t rows) {
  DatasetRef d;
  d.Name = std::move(name);
  d.Table = hostileTable(rows);
  d.Profile = profile::Build(d.Table);
  return d;
}

// The body written in one pass equals the body of the plain messages, for
// hostile texts everywhere: cells, names, descriptions, contract lines, and
// a table whose rows span many payload chunks.
TEST(WriteChatRequest, EqualsThePlainBody) {
  std::vector<DatasetRef> one{hostileRef("t", 7)};
  std::vector<DatasetRef> two{hostileRef("\"q\"\xFF\xD0", 14), hostileRef("\xD0\xB4\xD0\xB0", 1)};
  two[0].Description = "cut \xD0";  // raw text, escaped only once, in the body
  two[1].Description = "\x9F\"x\"\\";
  two[1].Semantics = semantics::Semantics(two[1].Profile);
  two[1].ObservationUnit = "\xE2\x80\xA8 \x01 row";
  two[1].Grain = "d\xC3";
  std::vector<DatasetRef> large{hostileRef("big", 20000)};
  struct Case {
    std::string name;
    Config cfg;
    std::span<const DatasetRef> datasets;
    std::string tail;
  };
  const Case cases[] = {
      {"one table", {.Model = "m"}, one, "\nAsk.\n"},
      {"two tables with contract lines",
       {.Model = "m\"\xFF", .MaxOutputTokens = 9},
       two,
       "\n\xA8tail \"\x01"},
      {"rows over many chunks", {.Model = "m"}, large, "\nAsk.\n"},
      {"no datasets", {.Model = "m"}, {}, "\xD0"},
  };
  for (const Case& c : cases) {
    std::vector<callMessage> messages{
        {.Role = "system", .Datasets = {}, .Content = "S \"x\" \xC3"},
        {.Role = "user", .Datasets = c.datasets, .Content = c.tail},
        {.Role = "user", .Datasets = c.datasets, .Content = ""},
    };
    auto streamed = writeChatRequest(c.cfg, messages);
    ASSERT_TRUE(streamed) << c.name << ": " << streamed.error().Message();
    auto plain = plainMessages(messages);
    ASSERT_TRUE(plain) << c.name;
    auto want = buildChatRequest(c.cfg, *plain);
    ASSERT_TRUE(want) << c.name;
    ASSERT_EQ(streamed->size(), want->size()) << c.name;
    EXPECT_TRUE(*streamed == *want) << c.name;
  }
  EXPECT_GT(internal::escapedBlockHint(large), size_t{2} * kPayloadChunkBytes);
}

TEST(WriteChatRequest, BlockThatCannotBeWritten) {
  parser::TableBuilder b({{"x", parser::Type::kNumber}});
  const parser::Cell inf[] = {parser::Cell::Number(std::numeric_limits<double>::infinity())};
  b.AppendRow(inf);
  DatasetRef d;
  d.Name = "bad";
  d.Table = b.Finish();
  std::vector<DatasetRef> ds{hostileRef("t", 3), d};
  std::vector<callMessage> messages{{.Role = "user", .Datasets = ds, .Content = "x"}};
  auto body = writeChatRequest(Config{.Model = "m"}, messages);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(), "dataset \"bad\": marshal data: json: unsupported value: +Inf");
  std::string out;
  EXPECT_EQ(AppendDatasets(out, ds).error().Message(), body.error().Message());
  EXPECT_EQ(blockFirst(ds, base::Error("later")).Message(), body.error().Message());
  EXPECT_EQ(blockFirst(std::span(ds).first(1), base::Error("later")).Message(), "later");
}

TEST(Backoff, RangesAndDeadlineFit) {
  using std::chrono::milliseconds;
  for (int i = 0; i < 200; ++i) {
    base::Duration a0 = defaultBackoff(0), a1 = defaultBackoff(1);
    EXPECT_GE(a0, milliseconds(250));
    EXPECT_LE(a0, milliseconds(750));
    EXPECT_GE(a1, milliseconds(500));
    EXPECT_LE(a1, milliseconds(1500));
  }
  EXPECT_EQ(defaultBackoff(64), base::Duration(0));
  EXPECT_EQ(defaultBackoff(1000), base::Duration(0));
  EXPECT_GT(defaultBackoff(63), base::Duration(0));  // capped, never overflowing

  EXPECT_TRUE(fitsDeadline(base::Context::Background(), std::chrono::hours(1)));
  auto ctx = base::Context::Background().WithTimeout(milliseconds(1200));
  EXPECT_FALSE(fitsDeadline(ctx, milliseconds(250)));
  auto roomy = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_TRUE(fitsDeadline(roomy, milliseconds(750)));
  EXPECT_FALSE(fitsDeadline(roomy, std::chrono::seconds(9)));
}

}  // namespace
}  // namespace orvinta::llm::internal
