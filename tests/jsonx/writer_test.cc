/*
 * Tests the JSON writer through its free functions and the Writer class. AppendString escapes text
 * onto a std::string, and WriteString writes the same escaping into a buffer sized by
 * MaxStringBytes. StringPieces must escape text given in any split exactly as it escapes the whole
 * text. The Writer tests cover number forms, errors for values with no JSON form or calls out of
 * order, two-space indentation, tree key order, raw values laid out again, and a streaming mode
 * that hands text to a sink in chunks. Each Writer is finished once through std::move(w).Finish(),
 * which yields either the text or an error whose message the tests compare exactly.
 */
#include "jsonx/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/value.h"

namespace orvinta::jsonx {
namespace {

TEST(WriterTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("\0\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
      {"caf\xC3\xA9 \xD0\xB4\xF0\x9F\x98\x80 /", "\"caf\xC3\xA9 \xD0\xB4\xF0\x9F\x98\x80 /\""},
      {"bad\x80\xFF end", R"("bad\ufffd\ufffd end")"},
      {"cut\xE2\x80", R"("cut\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // WriteString returns one past the last byte it wrote, so the pointer difference is the
    // written length, and the resize trims the rest of the MaxStringBytes buffer.
    std::string raw(MaxStringBytes(c.in.size()), '\0');
    raw.resize(static_cast<size_t>(WriteString(raw.data(), c.in) - raw.data()));
    EXPECT_EQ(raw, c.want) << c.in;
  }
}

// WriteString takes plain text eight bytes at a time: every byte value at
// every place of such a stride must still be seen, and the text must come
// out as AppendString gives it.
TEST(WriterTest, WriteStringSeesEveryByteOfAStride) {
  // Lengths 7, 8 and 17 give a text shorter than one stride, exactly one stride, and two strides
  // plus a tail. Each of the 256 byte values is placed at each position, 7+8+17 = 32 positions in
  // all.
  for (size_t len : {size_t{7}, size_t{8}, size_t{17}}) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text(len, 'a');
        text[at] = static_cast<char>(b);
        std::string want;
        AppendString(want, text);
        std::string got(MaxStringBytes(text.size()), '\0');
        got.resize(static_cast<size_t>(WriteString(got.data(), text) - got.data()));
        // ASSERT_EQ ends the test at the first mismatch, so one bad byte does not report up to
        // 8192 failures (256 values × 32 positions).
        ASSERT_EQ(got, want) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
}

// Pieces cut anywhere, also inside a UTF-8 sequence or an invalid one, come
// out as the whole text does.
TEST(StringPiecesTest, AnySplitEscapesAsTheWhole) {
  // The texts mix ASCII that needs escaping, control bytes, valid multi-byte UTF-8, invalid and
  // cut-off sequences, and several broken sequences in a row, so a cut can fall at any point
  // inside a sequence.
  const std::string texts[] = {
      "plain",
      "a\"b\\c <&> \n\r\t",
      std::string("\0\x01\x1f\x7f", 4),
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // Cyrillic
      "sep\xE2\x80\xA8par\xE2\x80\xA9 \xF0\x9F\x98\x80",
      "bad\x80\xFF end\xC3",
      "cut\xE2\x80",
      "\xE2\x80\xE2\x80\xA8\xF0\x9F\x98\xC3\xA9\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
  };
  for (const std::string& text : texts) {
    std::string whole;
    AppendString(whole, text);
    // AppendString wraps its output in quotes, while StringPieces writes none, as the comparisons
    // below show; dropping the first and last character leaves only the escaped body.
    const std::string want = whole.substr(1, whole.size() - 2);
    // The two cut points a ≤ b split the text into three pieces, any of which may be empty; a
    // 10-byte text gives 66 pairs.
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        // out starts as "x" so the test also checks that StringPieces appends after existing
        // content and leaves it in place.
        std::string out = "x";
        StringPieces p(out);
        p.Append(std::string_view(text).substr(0, a));
        p.Append(std::string_view(text).substr(a, b - a));
        p.Append(std::string_view(text).substr(b));
        // Finish comes after the last piece, where a sequence may still be incomplete, and by then
        // every byte must have been written as the whole text would be.
        p.Finish();
        ASSERT_EQ(out, "x" + want) << testing::PrintToString(text) << " cut at " << a << ", " << b;
      }
    }
    std::string out;
    StringPieces bytes(out);
    // One byte per Append is the finest split: every multi-byte sequence, valid or not, arrives
    // spread over several calls.
    for (char c : text) bytes.Append(std::string_view(&c, 1));
    bytes.Finish();
    EXPECT_EQ(out, want) << testing::PrintToString(text) << " byte by byte";
  }
}

// The cases show the number format for doubles. Integers are written without a decimal point, and
// negative zero stays -0. Magnitudes from 1e-6 up to 1e20 are written in plain decimal form.
// Beyond that range the exponent form is used, with a sign after a positive exponent: 1e21 becomes
// 1e+21, while 1e-7 stays 1e-7. The 19-digit case shows that digits past the shortest round-trip
// form are written as zeros.
TEST(WriterTest, WritesNumbers) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1152921504606846976.0, "1152921504606847000"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.Double(c.d);
    // Finish is called on an rvalue, so each Writer is used for one document; dereferencing
    // assumes success.
    EXPECT_EQ(*std::move(w).Finish(), c.want);
  }
  Writer w;
  w.BeginArray();
  // Int and Uint must cover the full 64-bit ranges, and NumberText writes a valid literal as
  // given, keeping its trailing zero and its exponent sign.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.NumberText("-0.10e+5");
  w.EndArray();
  EXPECT_EQ(*std::move(w).Finish(), "[-9223372036854775808,18446744073709551615,-0.10e+5]");
}

// Each case drives a fresh Writer into a single failure, and Finish must return an error with
// exactly the given message. NaN and ±Inf fail both when written directly and inside a Tree, while
// NumberText and Raw check their input. Out-of-order calls also fail: a key in an array, a bare
// value in an object, a mismatched close, a second root, or a document left open or empty.
TEST(WriterTest, RefusesWhatHasNoJSONForm) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    const char* error;
  };
  const Case cases[] = {
      {"NaN", [](Writer& w) { w.Double(std::nan("")); }, "json: unsupported value: NaN"},
      {"+Inf",
       [](Writer& w) {
         w.BeginArray();
         w.Double(std::numeric_limits<double>::infinity());
         w.EndArray();
       },
       "json: unsupported value: +Inf"},
      {"-Inf in a tree",
       [](Writer& w) { w.Tree(Value::Number(-std::numeric_limits<double>::infinity())); },
       "json: unsupported value: -Inf"},
      {"bad literal", [](Writer& w) { w.NumberText("1."); }, "json: invalid number literal 1."},
      {"literal with sign", [](Writer& w) { w.NumberText("+1"); },
       "json: invalid number literal +1"},
      {"bad literal in a tree", [](Writer& w) { w.Tree(Value::NumberText("0x10")); },
       "json: invalid number literal 0x10"},
      {"bad raw", [](Writer& w) { w.Raw("{\"a\":}"); },
       "json: invalid raw value: invalid character '}' looking for beginning of value at byte 5"},
      {"two raw values", [](Writer& w) { w.Raw("1 2"); },
       "json: invalid raw value: more than one value"},
      {"empty raw", [](Writer& w) { w.Raw("  "); }, "json: invalid raw value: empty"},
      {"key in array",
       [](Writer& w) {
         w.BeginArray();
         w.Key("k");
       },
       "json: writer: a key outside an object or in place of a value"},
      {"value without key",
       [](Writer& w) {
         w.BeginObject();
         w.Int(1);
       },
       "json: writer: a value without a key inside an object"},
      {"wrong close",
       [](Writer& w) {
         w.BeginObject();
         w.EndArray();
       },
       "json: writer: a close of an array that is not open"},
      {"second root",
       [](Writer& w) {
         w.Null();
         w.Null();
       },
       "json: writer: a second value after the root"},
      {"unfinished", [](Writer& w) { w.BeginArray(); }, "json: writer: incomplete document"},
      {"nothing", [](Writer&) {}, "json: writer: incomplete document"},
  };
  // The "nothing" case makes no call at all, so its error can only come from the check made by
  // Finish that a complete root was written.
  for (const Case& c : cases) {
    Writer w;
    c.write(w);
    auto got = std::move(w).Finish();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

// Each member and element gets its own line, two spaces deeper per level, while empty arrays and
// objects stay as [] and {}. The keys b, a, e come out as a, b, e because tree keys are sorted by
// default.
TEST(WriterTest, IndentsByTwoSpaces) {
  auto v = Parse(R"({"b":[1,[],{},{"c":"x"}],"a":{"d":null},"e":[]})");
  ASSERT_TRUE(v);
  Writer w({.layout = Layout::kIndent});
  w.Tree(*v);
  EXPECT_EQ(*std::move(w).Finish(),
            "{\n"
            "  \"a\": {\n"
            "    \"d\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    {\n"
            "      \"c\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");
}

// By default the keys come out in byte order: the empty key first, then "Z" before "y" and "z",
// and the non-ASCII key after all ASCII ones. TreeKeys::kDocumentOrder keeps the order of the
// parsed text.
TEST(WriterTest, TreeKeysFollowTheOption) {
  auto v = Parse(R"({"b":1,"a":{"z":1,"Z":2,"\u00e9":3,"y":4},"":0})");
  ASSERT_TRUE(v);
  Writer sorted;
  sorted.Tree(*v);
  EXPECT_EQ(*std::move(sorted).Finish(),
            "{\"\":0,\"a\":{\"Z\":2,\"y\":4,\"z\":1,\"\xC3\xA9\":3},\"b\":1}");
  Writer kept({.treeKeys = TreeKeys::kDocumentOrder});
  kept.Tree(*v);
  EXPECT_EQ(*std::move(kept).Finish(),
            "{\"b\":1,\"a\":{\"z\":1,\"Z\":2,\"\xC3\xA9\":3,\"y\":4},\"\":0}");
}

TEST(WriterTest, RawValuesTakeTheWritersLayout) {
  Writer w({.layout = Layout::kIndent});
  w.BeginObject();
  w.Key("raw");
  w.Raw(" { \"k\" : [ 1.50 , \"<\\u0041>\" ] } ");
  w.Key("scalar");
  w.Raw("true");
  w.EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            "{\n  \"raw\": {\n    \"k\": [\n      1.50,\n      \"\\u003cA\\u003e\"\n    ]\n  },\n"
            "  \"scalar\": true\n}");
}

// Once Double rejects NaN the writer stays failed: the later Int(2) adds nothing, and Text() holds
// only what was written before the error, "[1".
TEST(WriterTest, AfterAnErrorNothingMoreIsWritten) {
  Writer w;
  w.BeginArray();
  w.Int(1);
  w.Double(std::nan(""));
  w.Int(2);
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(w.Text(), "[1");
}

// The streaming constructor takes the options, a sink called with each chunk, and a chunk size.
// The chunks, joined, must equal the text of a non-streaming Writer, in both layouts.
TEST(WriterTest, AStreamingWriterHandsOverTheSameText) {
  auto v = Parse(R"({"b":[1,[],{},{"c":"x<y"}],"a":{"d":null},"e":[],"f":"long text here"})");
  ASSERT_TRUE(v);
  for (Layout layout : {Layout::kCompact, Layout::kIndent}) {
    Writer whole({.layout = layout});
    whole.Tree(*v);
    const std::string want = *std::move(whole).Finish();
    // Sizes 1, 7 and 64 split the text at different places, and size 0 is expected to give exactly
    // one chunk, as checked below.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{0}}) {
      std::vector<std::string> chunks;
      Writer w(
          {.layout = layout},
          [&](std::string_view c) -> base::Expected<void> {
            chunks.emplace_back(c);
            return {};
          },
          chunk);
      w.Tree(*v);
      auto rest = std::move(w).Finish();
      ASSERT_TRUE(rest) << rest.error().Message();
      // With a sink, Finish returns an empty string because all of the text has already been
      // handed over.
      EXPECT_EQ(*rest, "");
      std::string got;
      for (const std::string& c : chunks) {
        // The sink must never be called with an empty chunk.
        EXPECT_FALSE(c.empty());
        got += c;
      }
      EXPECT_EQ(got, want) << chunk;
      if (chunk == 1) {
        // More than 10 chunks at size 1 shows that the chunk size really splits the output.
        EXPECT_GT(chunks.size(), 10u);
      }
      if (chunk == 0) {
        EXPECT_EQ(chunks.size(), 1u);
      }
    }
  }
}

// The sink fails on its first call. With a chunk size of 4, the 100 values far exceed one chunk,
// yet calls must stay at 1. After a sink error the writer sends nothing more, and Finish returns
// the sink's message unchanged.
TEST(WriterTest, ASinkErrorStopsTheWriter) {
  int calls = 0;
  Writer w(
      {},
      [&](std::string_view) -> base::Expected<void> {
        ++calls;
        return base::Unexpected("write out.json: no space left on device");
      },
      4);
  w.BeginArray();
  for (int i = 0; i < 100; ++i) w.Int(12345);
  w.EndArray();
  EXPECT_FALSE(w.Ok());
  auto done = std::move(w).Finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "write out.json: no space left on device");
  EXPECT_EQ(calls, 1);
}

// Accepted literals keep the JSON number grammar: an optional minus, no leading zero, digits after
// a point and in an exponent, and an optional exponent sign. Each rejected literal breaks one of
// these rules or holds a space, a hex prefix or a name.
TEST(WriterTest, RecognisesNumberLiterals) {
  for (const char* ok : {"0", "-0", "1", "10", "1.5", "0.10", "1e3", "1E+3", "-2.5e-07"}) {
    EXPECT_TRUE(IsNumberLiteral(ok)) << ok;
  }
  for (const char* bad :
       {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x1", "1 ", "NaN", "Infinity"}) {
    EXPECT_FALSE(IsNumberLiteral(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvinta::jsonx
