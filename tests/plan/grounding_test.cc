/*
 * Tests how numbers in prose are tied to computed results. Text is scanned into number spans, each
 * with its decimals shown, a percent flag and alternative readings. Each span is matched against
 * the values a result allows, under rounding and a 2 % tolerance for whole numbers, and unmatched
 * spans come back as Unbacked with a few shown and the rest counted. Typed claims are resolved to
 * a result field with its unit and compared by an operator, and their messages are pinned word for
 * word. Most tests are tables checked case by case, with the input streamed into each failure.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "plan/internal/grounding.h"
#include "plan/plan.h"
#include "results/results.h"

namespace orvinta::plan {

// gtest finds this PrintTo by argument lookup in the plan namespace, so a failed Unbacked
// comparison prints as {shown ... +More} instead of raw bytes.
void PrintTo(const Unbacked& u, std::ostream* os) {
  *os << "{";
  for (const std::string& s : u.Shown) *os << s << " ";
  *os << "+" << u.More << "}";
}

namespace {

using namespace internal;

// An available result with the given headline value and no counts worth
// mentioning (all three are 0).
results::Result valued(std::optional<double> v) {
  // Tests override Op or ID where a listing or message depends on them.
  results::Result r;
  r.ID = "r";
  r.Op = "ratio_of_sums";
  r.Available = true;
  r.Value = v;
  return r;
}

// The cases straddle the switch to exponent form: 123456 stays plain while 1e6 and 1234567 do not,
// and 0.0001 stays plain while 1.5e-5 does not. 0.1 + 0.2 shows 17 significant digits because the
// shortest form that reads back to the same double is printed.
TEST(FormatNum, ShortestWithExponentFromSixDigits) {
  struct Case {
    double v;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1.5e-5, "1.5e-05"},
      {1234567, "1.234567e+06"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.00001, "-1e-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNum(c.v), c.want) << c.v;
}

// The expected reading of one span. For example, "1,234" reads as 1234 with 0 decimals and carries
// the alternative {1.234, 3}.
struct TokenWant {
  std::string_view raw;
  double val;
  int dec;
  bool percent = false;
  std::vector<numAlt> alts = {};
};

// Dates, forms such as 2023-12 and 12/5, and numbers glued to letters or underscores give no span.
// "10-20" gives only 10, "45 %" with a space is not a percent, and "12.12.2023.5" splits into
// 12.12 and 2023.5. Numbers separated by the escaped spaces come out as separate spans; joining
// them is left to unbackedAgainst.
TEST(NumberSpans, Readings) {
  struct Case {
    std::string_view text;
    std::vector<TokenWant> want;
  };
  const Case cases[] = {
      {"On 31.12.2023 it was 42", {{"42", 42, 0}}},
      {"2023-12 and 12/5 and 1999.5", {}},
      {"3.14", {{"3.14", 3.14, 2}}},
      {"12.12.2023.5", {{"12.12", 12.12, 2}, {"2023.5", 2023.5, 1}}},
      {"x2, 2x, v2, COVID19, 5кг, 7_a, a_7", {}},
      {"5 кг и №5", {{"5", 5, 0}, {"5", 5, 0}}},
      {"\xE2\x88\x92"
       "3.5",
       {{"-3.5", -3.5, 1}}},
      {"10-20", {{"10", 10, 0}}},
      {"45% and 45 %", {{"45", 45, 0, true}, {"45", 45, 0}}},
      {"1,234", {{"1,234", 1234, 0, false, {{1.234, 3}}}}},
      {"1,5 and 12,50", {{"1,5", 1.5, 1}, {"12,50", 12.5, 2}}},
      {"1.234", {{"1.234", 1.234, 3}}},
      {"2021%", {{"2021", 2021, 0, true}}},
      // Comma-grouped thousands are one number.
      {"1,234,567 orders", {{"1,234,567", 1234567, 0}}},
      {"12,345.67 USD and -1,234.5", {{"12,345.67", 12345.67, 2}, {"-1,234.5", -1234.5, 1}}},
      {"1,234,567,890", {{"1,234,567,890", 1234567890, 0}}},
      // A grouping that runs on into digits is not one.
      {"1,234,5678", {{"1,234", 1234, 0, false, {{1.234, 3}}}, {"5678", 5678, 0}}},
      {"1,234,567kg", {}},
      {"рост на 12,5% к 2022 году", {{"12,5", 12.5, 1, true}, {"2022", 2022, 0}}},
      {"1\xC2\xA0"
       "234\xC2\xA0"
       "567",
       {{"1", 1, 0}, {"234", 234, 0}, {"567", 567, 0}}},
  };
  // ASSERT on the count ends the case before got.spans is indexed past its size.
  for (const Case& c : cases) {
    numberSpansResult got = numberSpans(c.text);
    ASSERT_EQ(got.spans.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const numSpan& s = got.spans[i];
      const TokenWant& w = c.want[i];
      EXPECT_EQ(s.raw, w.raw) << c.text;
      EXPECT_EQ(s.tok.val, w.val) << c.text;
      EXPECT_EQ(s.tok.dec, w.dec) << c.text;
      EXPECT_EQ(s.tok.percent, w.percent) << c.text;
      EXPECT_EQ(s.tok.alts, w.alts) << c.text;
    }
  }
}

// In the prepared text "Доля" takes characters 0–3, then come a space, the blank left by the date,
// a space, the dash and a space, so 42 spans 9 to 11 (end exclusive) and the text has 11
// characters.
TEST(NumberSpans, CharacterIndices) {
  // Indices count characters of the prepared text: the date became one blank.
  numberSpansResult got = numberSpans("Доля 31.12.2023 — 42");
  ASSERT_EQ(got.spans.size(), 1u);
  EXPECT_EQ(got.spans[0].start, 9u);
  EXPECT_EQ(got.spans[0].end, 11u);
  EXPECT_EQ(got.chars.size(), 11u);
}

// A bare whole number from 1900 to 2100 reads as a year and is skipped; 1899 and 2101 lie outside.
// A percent sign, a grouping comma or a decimal point make 2021 checkable.
TEST(HasCheckableNumbers, BareYearsOnlyAreNotCheckable) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"Revenue grew in 2021", false},
      {"", false},
      {"no numbers here", false},
      {"from 1900 to 2100", false},
      {"2021%", true},
      {"2,021", true},
      {"2021.0", true},
      {"1899", true},
      {"2101", true},
      {"On 31.12.2023", false},
      {"COVID19 v2", false},
      {"в 2020 году 5 кг", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasCheckableNumbers(c.text), c.want) << c.text;
}

// A space-separated group reads as one number only with a single listed space between groups of
// three and no decimal tail, so "1  234" and "1 234.5" fall apart. When the joined reading is not
// backed, each part is checked alone: allowing 234 leaves only 1 and 567 shown.
TEST(UnbackedAgainst, SentencesInEnglishAndRussian) {
  const std::string nbsp = "\xC2\xA0";
  const std::string nnbsp = "\xE2\x80\xAF";
  const std::string thin = "\xE2\x80\x89";
  struct Case {
    std::string text;
    std::vector<double> allowed;
    Unbacked want;
  };
  // At an exact half either rounding is accepted, so 12.3 and 12.2 both back 12.25; 12.35 backs
  // 12.3456 because two decimals round it to 12.35, while 12.34 does not. 1000 backs the whole
  // number 1013 (1.3 % off) but not 1021 (2.1 %), nor 1013.5, which is not whole. 45% is backed by
  // either 0.45 or 45, while "45 %" is a plain 45. Shown numbers are normalised, e.g. 1.234567e+06
  // for 1,234,567 and 1.5 for 1,5.
  const Case cases[] = {
      // Years, dates and glued numbers are never checked.
      {"Revenue grew in 2021", {}, {}},
      {"On 31.12.2023 it was 42", {42}, {}},
      {"On 31.12.2023 it was 42", {}, {{"42"}, 0}},
      {"v2 of COVID19 weighs 5кг", {}, {}},
      {"2021%, 2,021 and 2021.0", {}, {{"2021", "2021"}, 0}},
      {"10-20 items", {10}, {}},
      // Percentages.
      {"45% of orders", {0.45}, {}},
      {"45% of orders", {45}, {}},
      {"45.3% of orders", {0.4531}, {}},
      {"45 % of orders", {0.45}, {{"45"}, 0}},
      // Rounding at the decimals shown, both rules.
      {"about 12.3", {12.345}, {}},
      {"12.3 and 12.2", {12.25}, {}},
      {"12.35", {12.3456}, {}},
      {"12.34", {12.3456}, {{"12.34"}, 0}},
      {"45 on average", {45.3}, {}},
      // Integer records accept 2 %.
      {"1000 rows", {1013}, {}},
      {"1000 rows", {1013.5}, {{"1000"}, 0}},
      {"1000 rows", {1021}, {{"1000"}, 0}},
      // A single comma reads two ways; a point one way.
      {"1,234 orders", {1234}, {}},
      {"1,234 orders", {1.234}, {}},
      {"1,5 per cent", {1.5}, {}},
      {"1,5 per cent", {15}, {{"1.5"}, 0}},
      {"1.234", {1234}, {{"1.234"}, 0}},
      // Comma-grouped thousands.
      {"1,234,567 orders", {1234567}, {}},
      {"12,345.67 USD", {12345.67}, {}},
      {"12,345.7 USD", {12345.67}, {}},
      {"1,234,567 orders", {}, {{"1.234567e+06"}, 0}},
      // Space-grouped thousands with the listed spaces.
      {"1" + nbsp + "234" + nbsp + "567", {1234567}, {}},
      {"1" + nbsp + "234" + nbsp + "567", {1234568}, {}},
      {"1" + nbsp + "234" + nbsp + "567", {}, {{"1", "234", "567"}, 0}},
      {"1" + nbsp + "234" + nbsp + "567", {234}, {{"1", "567"}, 0}},
      {"12 345 and 7" + thin + "000", {12345, 7000}, {}},
      {"1  234", {1234}, {{"1", "234"}, 0}},
      {"1 234.5", {1234.5}, {{"1", "234.5"}, 0}},
      // Counting: three shown, the rest counted, repeats once.
      {"1, 2, 3, 4 and 5", {}, {{"1", "2", "3"}, 2}},
      {"7 then 7 then 7", {}, {{"7"}, 0}},
      {"45, 45% and 45.0", {}, {{"45"}, 0}},
      {"1,234 and 1234", {}, {{"1234", "1234"}, 0}},
      // Russian prose.
      {"Выручка выросла на 12,5% в 2021 году", {0.125}, {}},
      {"Доля составила 45,3%", {0.4531}, {}},
      {"Снижение на \xE2\x88\x92"
       "3,5 п.п.",
       {-3.5},
       {}},
      {"Снижение на \xE2\x88\x92"
       "3,5 п.п.",
       {3.5},
       {{"-3.5"}, 0}},
      {"Потери 12" + nnbsp + "345" + nnbsp + "678 рублей", {12345678}, {}},
      {"Заказов 1,234 за 31.12.2023", {1.234}, {}},
      {"Весит 5кг, стоит 7 руб.", {}, {{"7"}, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unbackedAgainst(c.text, c.allowed), c.want) << c.text;
  }
}

TEST(UnbackedNumbersIn, ResultNumbers) {
  results::Result unavailable = valued(0.5);
  unavailable.Available = false;
  unavailable.NTotal = 120;
  unavailable.NValid = 7;
  EXPECT_EQ(UnbackedNumbersIn("120 rows, 7 valid, 0.5", std::span(&unavailable, 1)),
            (Unbacked{{"7", "0.5"}, 0}));

  results::Result groups;
  groups.ID = "g";
  groups.Op = "group_stat";
  groups.Available = true;
  groups.NTotal = 300;
  groups.NValid = 290;
  groups.NExcluded = 10;
  // Group fields run label, n, mean, value, share, as the allowedNumbers listings below show.
  // Group A backs 120, 5400.5 and its share 0.61, stated as 61%; group B backs only its n.
  groups.Groups = {{"A", 120, 0, 5400.5, 0.61}, {"B", 170, 0, std::nullopt, std::nullopt}};
  results::Result strata = valued(-1.25);
  strata.EffectSize = 0.8;
  strata.ValueWithout = 0.33;
  // Strata fields run label, diff, effect size; the south stratum backs nothing beyond its label.
  strata.Strata = {{"north", 2.5, 0.4}, {"south", std::nullopt, std::nullopt}};
  strata.Stats = {{"median", 17.5}};
  strata.Filter = "region eq North";
  strata.NFilteredOut = 44;
  const std::vector<results::Result> both = {groups, strata};

  EXPECT_TRUE(
      UnbackedNumbersIn("300 rows, 290 valid, 10 excluded; A: 120, 5400.5 or 61%; B: 170", both)
          .Empty());
  EXPECT_TRUE(UnbackedNumbersIn(
                  "-1.25, g 0.8, 0.33 without; north 2.5, 0.4; median 17.5; 44 filtered", both)
                  .Empty());
  // Only 99 is reported, because A's 120 is backed by the groups result.
  EXPECT_EQ(UnbackedNumbersIn("A 120 and 99", both), (Unbacked{{"99"}, 0}));
  // With no results at all, 2021 is still skipped as a year, and 42 and 43 are reported.
  EXPECT_EQ(UnbackedNumbersIn("only 2021, 42 and 43", {}), (Unbacked{{"42", "43"}, 0}));
  // NFilteredOut counts only with a filter.
  strata.Filter.clear();
  EXPECT_EQ(UnbackedNumbersIn("44 filtered", std::span(&strata, 1)), (Unbacked{{"44"}, 0}));
}

// The listing starts with value and effect size, then the three counts, which are printed even at
// 0, and the filtered-out count when a filter is set. Groups follow with their quoted labels
// escaped. A group of this group_diff shows n and a mean: B's value 1 and share 0.5 are not
// listed. Numbers print as formatNum does, e.g. -0.42.
TEST(AllowedNumbers, Listing) {
  results::Result diff = valued(-3.5);
  diff.Op = "group_diff";
  diff.EffectSize = -0.42;
  diff.NTotal = 50;
  diff.NValid = 48;
  diff.NExcluded = 2;
  diff.Filter = "x gt 1";
  diff.NFilteredOut = 5;
  diff.Groups = {{"A", 20, 10.5, std::nullopt, std::nullopt}, {"B \"b\"", 28, 0, 1, 0.5}};
  EXPECT_EQ(allowedNumbers(diff),
            "value -3.5, effect_size -0.42, n_total 50, n_valid 48, n_excluded 2, "
            "n_filtered_out 5, group \"A\" n 20 mean 10.5, group \"B \\\"b\\\"\" n 28");

  // NTotal 1000000 prints in full, while the double ValueWithout 1e6 below prints as 1e+06.
  results::Result ten;
  ten.Op = "group_stat";
  ten.Available = true;
  ten.NTotal = 1000000;
  for (int i = 0; i < 10; ++i) {
    ten.Groups.push_back({"g" + std::to_string(i), i, 0, i * 10.0, i / 100.0});
  }
  // Seven groups are listed and the remaining three are counted as (+3 more); a group_stat group
  // shows value and share even when they are 0.
  EXPECT_EQ(allowedNumbers(ten),
            "n_total 1000000, n_valid 0, n_excluded 0, group \"g0\" n 0 value 0 share 0, "
            "group \"g1\" n 1 value 10 share 0.01, group \"g2\" n 2 value 20 share 0.02, "
            "group \"g3\" n 3 value 30 share 0.03, group \"g4\" n 4 value 40 share 0.04, "
            "group \"g5\" n 5 value 50 share 0.05, group \"g6\" n 6 value 60 share 0.06 (+3 more)");

  // With no Value there is no value entry; stats come out ordered by name (mean before zeta), and
  // each stratum lists only the numbers it has.
  results::Result described = valued(std::nullopt);
  described.Op = "stratified_diff";
  described.ValueWithout = 1e6;
  described.Stats = {{"zeta", 2}, {"mean", 1.5}};
  described.Strata = {{"s1", 0.25, std::nullopt}, {"s2", std::nullopt, 1.5e-5}};
  EXPECT_EQ(allowedNumbers(described),
            "without_most_influential 1e+06, n_total 0, n_valid 0, n_excluded 0, stats.mean 1.5, "
            "stats.zeta 2, stratum \"s1\" diff 0.25, stratum \"s2\" effect_size 1.5e-05");
}

// The hint appears only when a stated number equals the record's value in magnitude with the
// opposite sign. 12.5 against -12.5 gives it, -12.5 and 99 do not, and 2000 is skipped as a year.
// The reading 1.25 of "1,250" counts too.
TEST(SignHint, MagnitudeWithoutSign) {
  results::Result fell = valued(-12.5);
  EXPECT_EQ(signHint("fell by 12.5", fell),
            " (12.5 repeats -12.5 in magnitude only — repeat the sign as given: the record's "
            "value is signed)");
  EXPECT_EQ(signHint("fell by -12.5", fell), "");
  EXPECT_EQ(signHint("fell by 99", fell), "");
  EXPECT_EQ(signHint("in 2000", valued(-2000)), "");
  EXPECT_EQ(signHint("rose \xE2\x88\x92"
                     "4",
                     valued(4)),
            " (-4 repeats 4 in magnitude only — repeat the sign as given: the record's value is "
            "signed)");
  // The thousands-comma alternative is a reading too.
  EXPECT_EQ(signHint("1,250", valued(-1.25)),
            " (1.25 repeats -1.25 in magnitude only — repeat the sign as given: the record's "
            "value is signed)");
}

// A field is a prefix, a label and a suffix naming the number; the label is whatever lies between,
// so it may be empty (groups..value) or contain dots (groups.a.b.share). With a repeated label,
// the first group holding the requested number wins: groups.A.n gives 4 from the first A,
// groups.A.value gives 40 from the second. Units follow the number: Unit for values, means and
// diffs, EffectUnit for effect sizes, "fraction" for shares, none for counts.
TEST(ClaimFields, Resolution) {
  results::Result stat;
  stat.ID = "s";
  stat.Op = "group_stat";
  stat.Available = true;
  stat.Unit = "EUR";
  stat.NTotal = 10;
  stat.Groups = {{"A", 4, 0, std::nullopt, std::nullopt},
                 {"A", 6, 0, 40, 0.6},
                 {"", 1, 0, 5, std::nullopt},
                 {"a.b", 2, 0, 7, 0.1}};
  results::Result diff;
  diff.ID = "d";
  diff.Op = "stratified_diff";
  diff.Unit = "h";
  diff.EffectUnit = "hedges_g";
  diff.Groups = {{"A", 3, 9.5, std::nullopt, std::nullopt}};
  diff.Strata = {{"n", 0.5, std::nullopt}, {"", std::nullopt, 0.2}};

  struct Case {
    const results::Result* r;
    std::string_view field;
    bool ok;
    double number;
    std::string_view unit;
  };
  const Case cases[] = {
      {&stat, "n_total", true, 10, ""},
      {&stat, "value", false, 0, ""},
      {&stat, "groups.A.n", true, 4, ""},          // the first group with the label
      {&stat, "groups.A.value", true, 40, "EUR"},  // the first that has a value
      {&stat, "groups.A.share", true, 0.6, "fraction"},
      {&stat, "groups.A.mean", false, 0, ""},  // means belong to the difference ops
      {&stat, "groups..value", true, 5, "EUR"},
      {&stat, "groups.a.b.share", true, 0.1, "fraction"},
      {&stat, "groups.B.n", false, 0, ""},
      // Fields too short for prefix and suffix resolve to nothing.
      {&stat, "groups.n", false, 0, ""},
      {&stat, "groups.", false, 0, ""},
      {&stat, "groups.value", false, 0, ""},
      {&diff, "strata.diff", false, 0, ""},
      {&diff, "strata.effect_size", false, 0, ""},
      {&diff, "groups.mean", false, 0, ""},
      {&diff, "groups.A.mean", true, 9.5, "h"},
      {&diff, "groups.A.value", false, 0, ""},
      {&diff, "strata.n.diff", true, 0.5, "h"},
      {&diff, "strata..effect_size", true, 0.2, "hedges_g"},
      {&diff, "strata.n.effect_size", false, 0, ""},
      {&diff, "stats.mean", false, 0, ""},
  };
  for (const Case& c : cases) {
    claimField f = resolveClaimField(c.field, *c.r);
    EXPECT_EQ(f.ok, c.ok) << c.field;
    if (!c.ok) continue;
    EXPECT_EQ(f.number, c.number) << c.field;
    EXPECT_EQ(f.unit, c.unit) << c.field;
  }

  // Labels that equal the suffix make the overlap visible: a field too short for
  // prefix and suffix must not read the suffix as the label.
  results::Result tricky;
  tricky.Op = "group_stat";
  tricky.Groups = {{"n", 1, 0, 2, 0.5}, {"value", 3, 0, 4, std::nullopt}};
  tricky.Strata = {{"diff", 1.5, std::nullopt}};
  for (std::string_view field : {"groups.n", "groups.value", "groups.share", "strata.diff"}) {
    EXPECT_FALSE(resolveClaimField(field, tricky).ok) << field;
  }
  // With a label present the same suffixes resolve: groups.n.n reads the group labelled n, whose n
  // is 1.
  EXPECT_EQ(resolveClaimField("groups.n.n", tricky).number, 1);
  EXPECT_EQ(resolveClaimField("groups.value.value", tricky).number, 4);
  EXPECT_EQ(resolveClaimField("strata.diff.diff", tricky).number, 1.5);

  // Names follow the groups in order, both A groups included, and list only the numbers each group
  // holds. The first A has no value, the empty label has no share, and no value appears because
  // stat has none. Repeated names are kept.
  EXPECT_EQ(claimFieldNames(stat),
            "n_total, n_valid, n_excluded, groups.A.n, groups.A.n, groups.A.value, groups.A.share, "
            "groups..n, groups..value, groups.a.b.n, groups.a.b.value, groups.a.b.share");
  // For a difference op a group lists its mean before its n, and a stratum lists only the number
  // it has.
  EXPECT_EQ(claimFieldNames(diff),
            "n_total, n_valid, n_excluded, groups.A.mean, groups.A.n, strata.n.diff, "
            "strata..effect_size");
}

// eq accepts the record or a correct rounding of it to fewer decimals, so 0.35, 0.346 and 0.3 pass
// against 0.3456 and 0.3449 does not. ne fails on 0.35, which eq would accept as a rounding, and
// its message says "exactly". The no_such_field case shows a missing value for gt is reported
// before the field is looked up. A field that exists is then checked against the claimed unit;
// counts carry none.
TEST(CheckClaim, Messages) {
  results::Result share;
  share.ID = "shares";
  share.Op = "group_stat";
  share.Available = true;
  share.NValid = 12;
  share.Groups = {{"A", 7, 0, 70, 0.7}};
  results::Result ratio = valued(0.3456);
  ratio.ID = "ratio";
  results::Result diff = valued(-2);
  diff.ID = "diff";
  diff.Op = "group_diff";
  diff.Unit = "h";
  diff.Groups = {{"A", 7, 0, 70, 0.7}};

  struct Case {
    std::optional<Claim> claim;
    const results::Result* r;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, &ratio,
       "a \"fact\" must carry a typed claim {\"field\", \"compare\", \"value\"?, \"unit\"} about "
       "the cited record — an unchecked statement is not a fact; downgrade to an interpretation "
       "with alternatives"},
      {Claim{"value", "eq", 0.35, ""}, &ratio, ""},
      {Claim{"value", "eq", 0.3449, ""}, &ratio,
       "claim eq 0.3449 fails: value of result \"ratio\" is 0.3456 — repeat the record's number "
       "as given or correctly rounded"},
      {Claim{"value", "eq", 0.3456, ""}, &ratio, ""},
      {Claim{"value", "eq", 0.346, ""}, &ratio, ""},
      {Claim{"value", "eq", 0.3, ""}, &ratio, ""},  // rounded to fewer decimals
      {Claim{"value", "ne", 0.35, ""}, &ratio,
       "claim ne 0.35 fails: value of result \"ratio\" is exactly 0.3456"},
      {Claim{"value", "ne", 0.4, ""}, &ratio, ""},
      {Claim{"value", "gt", 0.3, ""}, &ratio, ""},
      {Claim{"value", "gt", 0.3456, ""}, &ratio,
       "claim gt 0.3456 fails: value of result \"ratio\" is 0.3456"},
      {Claim{"value", "gte", 0.3456, ""}, &ratio, ""},
      {Claim{"value", "lt", 0.3456, ""}, &ratio,
       "claim lt 0.3456 fails: value of result \"ratio\" is 0.3456"},
      {Claim{"value", "lte", 1e-7, ""}, &ratio,
       "claim lte 1e-07 fails: value of result \"ratio\" is 0.3456"},
      {Claim{"value", "positive", std::nullopt, ""}, &ratio, ""},
      {Claim{"value", "negative", std::nullopt, ""}, &ratio,
       "claim \"negative\" fails: value of result \"ratio\" is 0.3456 — state the direction "
       "exactly as the record gives it"},
      {Claim{"value", "negative", std::nullopt, "h"}, &diff, ""},
      {Claim{"groups.A.share", "gt", 0.5, "fraction"}, &share, ""},
      {Claim{"groups.A.share", "gt", 0.5, "fraction"}, &diff,
       "claim.field \"groups.A.share\" is not a computed number of result \"diff\" (allowed "
       "fields: n_total, n_valid, n_excluded, value, groups.A.n)"},
      {Claim{"n_valid", "positive", std::nullopt, "rows"}, &share,
       "claim.unit \"rows\" does not match the unit of \"n_valid\" — the record's unit is "
       "\"empty (counts carry no unit)\""},
      {Claim{"value", "lt", 0, ""}, &diff,
       "claim.unit \"\" does not match the unit of \"value\" — the record's unit is \"h\""},
      {Claim{"value", "EQ", 0.35, ""}, &ratio,
       "claim.compare \"EQ\" must be one of: eq, ne, gt, gte, lt, lte, positive, negative"},
      {Claim{"no_such_field", "gt", std::nullopt, ""}, &ratio,
       "claim.compare \"gt\" needs a numeric claim.value — the number you assert about the "
       "field"},
      {Claim{"value", "positive", 0, ""}, &ratio,
       "claim.compare \"positive\" states the sign of the field and must not carry claim.value "
       "— drop claim.value"},
      {Claim{"groups.n", "eq", 7, ""}, &share,
       "claim.field \"groups.n\" is not a computed number of result \"shares\" (allowed fields: "
       "n_total, n_valid, n_excluded, groups.A.n, groups.A.value, groups.A.share)"},
      // The 2 % deviation of integers does not apply to claims.
      {Claim{"n_valid", "eq", 12.2, ""}, &share,
       "claim eq 12.2 fails: n_valid of result \"shares\" is 12 — repeat the record's number as "
       "given or correctly rounded"},
  };
  for (const Case& c : cases) {
    // A missing claim is passed as nullptr, which yields the "must carry a typed claim" message.
    EXPECT_EQ(checkClaim(c.claim ? &*c.claim : nullptr, *c.r), c.want)
        << (c.claim ? c.claim->Field + " " + c.claim->Compare : "no claim");
  }
}

// roundingEquivalent(d, x, r) asks whether x, shown with d decimals, is a rounding of r. At an
// exact half both neighbours pass (12.3 and 12.2 for 12.25, -3 and -2 for -2.5, 0.35 for 0.345);
// for 12.26, 12.2 does not.
TEST(RoundingEquivalent, Rules) {
  struct Case {
    int d;
    double x, r;
    bool want;
  };
  const Case cases[] = {
      {1, 12.3, 12.25, true},
      {1, 12.2, 12.25, true},
      {1, 12.2, 12.26, false},
      {2, 0.35, 0.345, true},
      {7, 0.1234567, 0.12345671, false},
      {7, 0.1234567, 0.1234567, true},
      {0, -3, -2.5, true},
      {0, -2, -2.5, true},
      {0, 3, -2.5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundingEquivalent(c.d, c.x, c.r), c.want) << c.d << " " << c.x << " " << c.r;
  }
  // Whole record numbers other than 0 accept 2 %; 0 does not.
  EXPECT_TRUE(numbersEquivalent(0, 98, 100));
  // 97.9 is 2.1 % below 100, just outside the tolerance.
  EXPECT_FALSE(numbersEquivalent(0, 97.9, 100));
  EXPECT_FALSE(numbersEquivalent(2, 0.01, 0));
}

}  // namespace
}  // namespace orvinta::plan
