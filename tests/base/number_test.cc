#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvinta::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTwo60 = std::ldexp(1.0, 60);

TEST(FloatText, JSONLayout) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1234.5, "-1234.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {5e-324, "5e-324"},
      {kTwo60, "1152921504606847000"},
      {123456789012345680.0, "123456789012345680"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.want;
  }
}

TEST(FloatText, GeneralLayout) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {kTwo60, "1.152921504606847e+18"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.want) << c.want;
  }
}

TEST(FloatText, PlainAndExponentLayouts) {
  EXPECT_EQ(FormatFloatPlain(kTwo60), "1152921504606847000");
  EXPECT_EQ(FormatFloatPlain(9007199254740994.0), "9007199254740994");
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(1e-7), "0.0000001");
  EXPECT_EQ(FormatFloatPlain(-0.0), "-0");
  EXPECT_EQ(FormatFloatExp(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloatExp(0), "0e+00");
}

TEST(FloatText, ShortestDigitsRoundTrip) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 123.456e100, 5e-324, 1e23, kTwo60}) {
    auto back = ParseFloat(FormatJSONFloat(v));
    ASSERT_TRUE(back.has_value()) << v;
    EXPECT_EQ(*back, v);
    EXPECT_EQ(*ParseFloat(FormatFloatG(v)), v);
  }
}

TEST(ParseFloat, DecimalGrammar) {
  struct Case {
    const char* in;
    bool ok;
    double want;
    NumError err;
  } cases[] = {
      {"0", true, 0, {}},
      {"+5", true, 5, {}},
      {"-0", true, -0.0, {}},
      {".5", true, 0.5, {}},
      {"5.", true, 5, {}},
      {"1.5E3", true, 1500, {}},
      {"1e+2", true, 100, {}},
      {"0e99999999999", true, 0, {}},
      {"5e-324", true, 5e-324, {}},
      {"1e-400", true, 0, {}},  // underflow reads as zero
      {"2e-324", true, 0, {}},
      {"0.0000e-99999", true, 0, {}},
      {"1e400", false, 0, NumError::kRange},
      {"-1e400", false, 0, NumError::kRange},
      {"1e99999999999999", false, 0, NumError::kRange},
      {"1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
       "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
       "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
       "711559699508093042880177904174497792",
       false, 0, NumError::kRange},
      {"1e", false, 0, NumError::kSyntax},
      {"1e+", false, 0, NumError::kSyntax},
      {"", false, 0, NumError::kSyntax},
      {".", false, 0, NumError::kSyntax},
      {"-", false, 0, NumError::kSyntax},
      {"+-1", false, 0, NumError::kSyntax},
      {" 1", false, 0, NumError::kSyntax},
      {"1 ", false, 0, NumError::kSyntax},
      {"1_000", false, 0, NumError::kSyntax},
      {"0x1A", false, 0, NumError::kSyntax},
      {"1p3", false, 0, NumError::kSyntax},
      {"inf", false, 0, NumError::kSyntax},
      {"NaN", false, 0, NumError::kSyntax},
      {"1,5", false, 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.in;
    } else {
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
}

TEST(ParseFloat, SpecialWordsOnRequest) {
  EXPECT_EQ(*ParseFloat("inf", FloatSyntax::kDecimalOrSpecial), kInf);
  EXPECT_EQ(*ParseFloat("-Infinity", FloatSyntax::kDecimalOrSpecial), -kInf);
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN", FloatSyntax::kDecimalOrSpecial)));
  EXPECT_FALSE(ParseFloat("infinit", FloatSyntax::kDecimalOrSpecial).has_value());
}

TEST(ParseInt, WholeTextAndRange) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
    NumError err;
  } cases[] = {
      {"0", true, 0, {}},
      {"+5", true, 5, {}},
      {"-17", true, -17, {}},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), {}},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), {}},
      {"9223372036854775808", false, 0, NumError::kRange},
      {"-9223372036854775809", false, 0, NumError::kRange},
      {"99999999999999999999999", false, 0, NumError::kRange},
      {"", false, 0, NumError::kSyntax},
      {"-", false, 0, NumError::kSyntax},
      {"--1", false, 0, NumError::kSyntax},
      {"12a", false, 0, NumError::kSyntax},
      {" 1", false, 0, NumError::kSyntax},
      {"1.0", false, 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    auto got = ParseInt64(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
  EXPECT_EQ(*ParseInt64("ff", 16), 255);
  EXPECT_EQ(*ParseUint64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(ParseUint64("-1").has_value());
}

TEST(FloatToInt64, GuardsTheUndefinedConversions) {
  EXPECT_EQ(*FloatToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*FloatToInt64(kTwo60), int64_t{1} << 60);
  EXPECT_EQ(FloatToInt64(9223372036854775808.0).error(), NumError::kRange);
  EXPECT_EQ(FloatToInt64(kNaN).error(), NumError::kRange);
  EXPECT_EQ(FloatToInt64(-kInf).error(), NumError::kRange);
  EXPECT_EQ(FloatToInt64(1.5).error(), NumError::kSyntax);
}

}  // namespace
}  // namespace orvinta::base
