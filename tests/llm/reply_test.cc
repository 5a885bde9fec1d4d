// The JSON cut-out, the diagnostics, the request body and the envelope.

#include <gtest/gtest.h>

#include <string>

#include "llm/internal/client.h"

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
