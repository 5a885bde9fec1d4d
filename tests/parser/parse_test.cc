#include "parser/parse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "parser/parser.h"
#include "reader_test_util.h"

namespace orvinta::parser {
namespace {

using testutil::TableText;

// Each format reaches its own reader: the same small table in every format.
TEST(Parse, DispatchesByFormat) {
  struct Case {
    const char* format;
    std::string input;
  } cases[] = {
      {"csv", "a,b\n1,x\n"},
      {"json", R"([{"a":1,"b":"x"}])"},
      {"md", "| a | b |\n|---|---|\n| 1 | x |\n"},
      {"toml", "[[rows]]\na = 1\nb = \"x\"\n"},
      {"yaml", "- {a: 1, b: x}\n"},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.input, c.format);
    ASSERT_TRUE(t) << c.format << ": " << t.error().Message();
    EXPECT_EQ(TableText(*t), "a:number b:string\n1 \"x\"") << c.format;
  }
}

// Over a shared input every format gives the same table as over a string,
// and the json and md readers point their texts into that input. The csv
// reader copies the texts of a column with few distinct values once each
// instead, so that its table lets the input go.
TEST(Parse, SharedInputGivesTheSameTableWithoutACopy) {
  struct Case {
    const char* format;
    std::string input;
    bool views;
  } cases[] = {
      {"csv", "a,b\n1,xyz\n", false},
      {"json", R"([{"a":1,"b":"xyz"}])", true},
      {"md", "| a | b |\n|---|---|\n| 1 | xyz |\n", true},
      {"toml", "[[rows]]\na = 1\nb = \"xyz\"\n", false},
      {"yaml", "- {a: 1, b: xyz}\n", false},
      // Not valid UTF-8: read as its code page, from a decoded copy.
      {"csv", "a,b\n1,\xF5\xF3\xE9\n", false},
  };
  for (const Case& c : cases) {
    auto heap = base::ShareString(c.input);
    auto shared = Parse(heap, c.format);
    auto owned = Parse(c.input, c.format);
    ASSERT_TRUE(shared) << c.format << ": " << shared.error().Message();
    ASSERT_TRUE(owned) << c.format;
    EXPECT_EQ(*shared, *owned) << c.format;
    EXPECT_EQ(*heap, c.input) << "the input is not changed";
    std::string_view cell = shared->At(0, 1).Text();
    bool inside =
        cell.data() >= heap->data() && cell.data() + cell.size() <= heap->data() + heap->size();
    EXPECT_EQ(inside, c.views) << c.format;
  }
  auto text = Parse(base::ShareString("a"), "text");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Message().starts_with("parser: text input is not parsed"));
}

TEST(Parse, ReaderErrorsComeBackUnchanged) {
  struct Case {
    const char* format;
    const char* prefix;
  } cases[] = {{"csv", "parser: csv: "},
               {"json", "parser: json: "},
               {"md", "parser: md: "},
               {"toml", "parser: toml: "},
               {"yaml", "parser: yaml: "}};
  for (const Case& c : cases) {
    auto t = Parse("", c.format);
    ASSERT_FALSE(t) << c.format;
    EXPECT_EQ(t.error().Message(), std::string(c.prefix) + "parser: input is empty");
    EXPECT_TRUE(t.error().Is(ErrEmptyInput())) << c.format;
  }
}

// Every reader judges its names by the one check, the bound on a name's
// length included: one byte over it in any format is refused with the
// reader's prefix, at the bound it is read.
TEST(Parse, EveryReaderBoundsTheNameLength) {
  struct Case {
    const char* format;
    std::string before, after;
  } cases[] = {
      {"csv", "", "\n1\n"},
      {"json", "[{\"", "\":1}]"},
      {"md", "| ", " |\n|---|\n| 1 |\n"},
      {"toml", "[[rows]]\n", " = 1\n"},
      // A plain key is bounded at 1024 characters by the reader itself.
      {"yaml", "- ? ", "\n  : 1\n"},
  };
  for (const Case& c : cases) {
    for (size_t n : {kMaxColumnNameBytes, kMaxColumnNameBytes + 1}) {
      auto t = Parse(c.before + std::string(n, 'x') + c.after, c.format);
      if (n == kMaxColumnNameBytes) {
        ASSERT_TRUE(t) << c.format << ": " << t.error().Message();
        EXPECT_EQ(t->Columns()[0].Name.size(), n) << c.format;
        continue;
      }
      ASSERT_FALSE(t) << c.format;
      EXPECT_EQ(t.error().Message(),
                "parser: " + std::string(c.format) +
                    ": column 1 has a name of 16385 bytes, over the limit of 16384 — shorten "
                    "the name in the source data");
    }
  }
}

TEST(Parse, FormatsThatAreNotRead) {
  const std::string text =
      "parser: text input is not parsed into a table — it goes to the LLM extraction phase "
      "(--format text)";
  struct Case {
    std::string format;
    std::string input;
    std::string want;
  } cases[] = {
      // Free text fails before the input is looked at, whatever it holds.
      {"text", "a,b\n1,2\n", text},
      {"text", "", text},
      {"CSV", "a,b\n1,2\n", "parser: unknown format \"CSV\""},
      {"", "a,b\n1,2\n", "parser: unknown format \"\""},
      {" json", "[]", "parser: unknown format \" json\""},
      {"ya\nml", "[]", "parser: unknown format \"ya\\nml\""},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.input, c.format);
    ASSERT_FALSE(t) << c.format;
    EXPECT_EQ(t.error().Message(), c.want);
    EXPECT_FALSE(t.error().Is(ErrEmptyInput()));
  }
}

}  // namespace
}  // namespace orvinta::parser
