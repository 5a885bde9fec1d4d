#include "base/text.h"

#include <gtest/gtest.h>

namespace orvinta::base {
namespace {

TEST(Quote, EscapesLikeMessagesNeed) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"Привет, мир", R"("Привет, мир")"},    // Cyrillic stays
      {"日本語 ünï", R"("日本語 ünï")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji U+1F600 is a symbol
      {"a\u00a0b", R"("a\u00a0b")"},                 // no-break space is not printable
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"\u200b", R"("\u200b")"},                // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, astral
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Text, JoinAndASCIIFolding) {
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings({}, ", "), "");
  EXPECT_TRUE(EqualFoldASCII("Bearer", "bEARER"));
  EXPECT_FALSE(EqualFoldASCII("Bearer", "Bearer "));
  EXPECT_TRUE(HasPrefixFoldASCII("HTTP://x", "http://"));
  EXPECT_FALSE(HasPrefixFoldASCII("ht", "http"));
}

}  // namespace
}  // namespace orvinta::base
