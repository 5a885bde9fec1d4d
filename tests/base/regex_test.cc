#include "base/regex.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace orvinta::base {
namespace {

std::vector<std::pair<size_t, size_t>> spans(const Regex& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  re.ForEach(text, [&out](const Match& m) { out.emplace_back(m.Begin(), m.End()); });
  return out;
}

TEST(Regex, MatchesWithRE2Semantics) {
  static const Regex kDigits(R"(\d+)");
  EXPECT_TRUE(kDigits.Match("ab12"));
  EXPECT_FALSE(kDigits.Match("٣"));  // \d is ASCII only
  EXPECT_TRUE(kDigits.FullMatch("123"));
  EXPECT_FALSE(kDigits.FullMatch("123a"));
  static const Regex kRub(R"((?i)^\d+\s*(руб\.?|eur)$)");
  EXPECT_TRUE(kRub.Match("12 РУБ."));
  EXPECT_TRUE(kRub.Match("12EUR"));
  EXPECT_FALSE(kRub.Match("12 руб!"));
  static const Regex kLeftmostFirst("a|ab");
  Match m;
  ASSERT_TRUE(kLeftmostFirst.Find("ab", 0, m));
  EXPECT_EQ(m.End(), 1u);
}

TEST(Regex, IterationAndEmptyMatches) {
  static const Regex kDigits(R"(\d+)");
  using V = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(spans(kDigits, "a1b22c333"), (V{{1, 2}, {3, 5}, {6, 9}}));
  static const Regex kAs("a*");
  EXPECT_EQ(spans(kAs, "baaac"), (V{{0, 0}, {1, 4}, {5, 5}}));
  EXPECT_EQ(spans(kAs, "жж"), (V{{0, 0}, {2, 2}, {4, 4}}));  // steps by whole characters
  static const Regex kAnchored("^b");
  Match m;
  EXPECT_FALSE(kAnchored.Find("ab", 1, m));  // text before the start is context
}

TEST(Regex, GroupsAndReplace) {
  static const Regex kPair(R"((\w+)=(\d+)?)");
  Match m;
  ASSERT_TRUE(kPair.Find("x key= y", 0, m));
  EXPECT_EQ(m.groups[1].In("x key= y"), "key");
  EXPECT_FALSE(m.groups[2].Matched());
  static const Regex kNum(R"(\d+)");
  std::string out = kNum.ReplaceAllFunc("a1b22", [](std::string_view t, const Match& mm) {
    return "<" + std::string(mm.groups[0].In(t)) + ">";
  });
  EXPECT_EQ(out, "a<1>b<22>");
  auto bad = Regex::Compile("(");
  EXPECT_FALSE(bad.has_value());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
}

}  // namespace
}  // namespace orvinta::base
