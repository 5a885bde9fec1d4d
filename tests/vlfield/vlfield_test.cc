/*
 * Checks NeedsEscape, Escape and Unescape in vlfield against the six characters that get a
 * backslash. Names containing none of these characters, including the empty name, pass through
 * unchanged. Non-ASCII bytes are copied as they are.
 */
#include "vlfield/vlfield.h"

#include <gtest/gtest.h>

#include <string>

namespace orvinta::vlfield {
namespace {

TEST(VlfieldTest, EscapesTheSixCharacters) {
  struct Case {
    std::string name;
    bool needs;
    std::string escaped;
  };
  const Case cases[] = {
      {"a.b", true, R"(a\.b)"},
      {"it's", true, R"(it\'s)"},
      {"plain name", false, "plain name"},
      {"", false, ""},
      {R"(x[0]["y"])", true, R"(x\[0\]\[\"y\"\])"},
      {R"(back\slash)", true, R"(back\\slash)"},
      {"\xD0\xA1\xD1\x83\xD0\xBC\xD0\xBC\xD0\xB0.\xE2\x82\xAC", true,
       "\xD0\xA1\xD1\x83\xD0\xBC\xD0\xBC\xD0\xB0\\.\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    // Every case also checks that unescaping the escaped form gives back the original name.
    EXPECT_EQ(NeedsEscape(c.name), c.needs) << c.name;
    EXPECT_EQ(Escape(c.name), c.escaped) << c.name;
    EXPECT_EQ(Unescape(c.escaped), c.name) << c.name;
  }
}

TEST(VlfieldTest, UnescapeDropsEachBackslashThatHasAByteAfterIt) {
  struct Case {
    std::string field;
    std::string name;
  };
  // A backslash with nothing after it is kept, so "end\" is unchanged. Three backslashes become
  // the collapsed pair plus the trailing one.
  const Case cases[] = {
      {"no escapes", "no escapes"}, {R"(\a\b)", "ab"},   {R"(a\\b)", R"(a\b)"},
      {R"(end\)", R"(end\)"},       {R"(\\\)", R"(\\)"}, {"\\\xD0\xB4", "\xD0\xB4"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unescape(c.field), c.name) << c.field;
}

TEST(VlfieldTest, UnescapeInvertsEscapeForEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (size_t i = 0; i < all.size(); ++i) {
    // Near the end, substr yields fewer than 3 bytes. The added trailing backslash checks that
    // Escape doubles it, so the round trip holds.
    std::string name = all.substr(i, 3) + "\\";
    EXPECT_EQ(Unescape(Escape(name)), name);
  }
}

}  // namespace
}  // namespace orvinta::vlfield
