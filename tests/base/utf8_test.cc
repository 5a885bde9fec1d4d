#include "base/utf8.h"

#include <gtest/gtest.h>

namespace orvinta::base {
namespace {

TEST(UTF8, DecodeRuneOneReplacementPerInvalidByte) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xd0\x96", 0x416, 2},       // Ж
      {"\xe2\x82\xac", 0x20AC, 3},  // €
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", kReplacementChar, 1},  // overlong
      {"\xe0\x80\xaf", kReplacementChar, 1},
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xe2\x82", kReplacementChar, 1},          // truncated
      {"\x80", kReplacementChar, 1},
      {"\xff", kReplacementChar, 1},
      {"\xef\xbf\xbd", kReplacementChar, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  EXPECT_EQ(DecodeRune("", 0).size, 0);
}

TEST(UTF8, CountsValidityAndReplacement) {
  EXPECT_EQ(RuneCount("a\xff\xd0\xb1"), 3u);
  EXPECT_EQ(RuneCount("\xed\xa0\x80"), 3u);  // three invalid bytes, three characters
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_TRUE(ValidUTF8("plain ascii that is longer than eight bytes"));
  EXPECT_TRUE(ValidUTF8("Привет"));
  EXPECT_FALSE(ValidUTF8("Привет\xff"));
  EXPECT_FALSE(ValidUTF8("abcdefgh\xc0\x80"));
  EXPECT_EQ(ToValidUTF8("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");  // one per byte
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

TEST(UTF8, CutsAtCharacterBoundaries) {
  EXPECT_EQ(CutBytes("аб", 3), "а");  // two-byte letters
  EXPECT_EQ(CutBytes("аб", 4), "аб");
  EXPECT_EQ(CutBytes("аб", 1), "");
  EXPECT_EQ(CutBytes("a\xff"
                     "b",
                     2),
            "a\xff");  // an invalid byte is a character
  EXPECT_EQ(CutRunes("а€b", 2), "а€");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  EXPECT_EQ(DecodeLastRune("a€", 4).rune, 0x20AC);
  EXPECT_EQ(DecodeLastRune("a\x82\xac", 3).size, 1);
}

TEST(UTF8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u00a0x\u00a0", "x"},
      {"\u3000x\u2028\u2029\u0085", "x"},
      {"\u2000\u200ax\u202f\u205f\u1680", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space stays
      {"\ufeffx", "\ufeffx"},  // byte order mark stays
      {" \xff ", "\xff"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Unicode, PropertiesAndScripts) {
  EXPECT_TRUE(IsLetter(U'Ж'));
  EXPECT_TRUE(IsLetter(U'é'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_TRUE(IsDigit(U'٣'));  // Arabic-Indic digit is a Unicode digit
  EXPECT_FALSE(IsDigit(U'½'));
  EXPECT_TRUE(IsUpper(U'Ж'));
  EXPECT_FALSE(IsUpper(U'ж'));
  EXPECT_EQ(ToLower(U'Ж'), U'ж');
  EXPECT_EQ(ToLower(U'İ'), U'i');
  EXPECT_EQ(ToLowerText("ПРИВЕТ World"), "привет world");
  EXPECT_TRUE(IsCyrillic(U'ё'));
  EXPECT_TRUE(IsCyrillic(U'Ѐ'));
  EXPECT_FALSE(IsCyrillic(U'a'));
  EXPECT_TRUE(IsLatin(U'a'));
  EXPECT_TRUE(IsLatin(U'ß'));
  EXPECT_FALSE(IsLatin(U'1'));
  EXPECT_FALSE(IsLatin(U'Ж'));
  EXPECT_TRUE(IsPrint(U'😀'));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0xAD));
}

TEST(Unicode, EqualFoldIsSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Title", "title", true}, {"ПРИВЕТ", "привет", true},   {"\u212a", "k", true},  // Kelvin sign
      {"ǅ", "ǆ", true},         {"Straße", "STRASSE", false},  // full folding is not used
      {"abc", "abcd", false},   {"a\xff", "A\xff", true},     {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace orvinta::base
