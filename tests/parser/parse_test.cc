#include "parser/parse.h"

#include <gtest/gtest.h>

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
