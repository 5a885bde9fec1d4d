// Tokens of source texts and the grounding of numbers and values in them.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "llm/internal/extract.h"

namespace orvinta::llm::internal {
namespace {

// Converts the views to strings so they compare with the expected vectors. The views point into
// c.text, which outlives each check.
std::vector<std::string> strings(const std::vector<std::string_view>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// sourceTokens splits on blanks, including no-break and thin spaces, and trims brackets, quotes,
// guillemets, commas, colons and sentence marks at token ends. Inner separators stay, as in "12,5"
// and "1.234,5". A token made only of punctuation becomes "" rather than vanishing, as "a . b ?!
// c" shows.
TEST(ExtractTokens, SplitAndTrim) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {"  a  b\n\nc ", {"a", "b", "c"}},
      {"(12,5%) [x], «y»; \"z\": 'w'.", {"12,5", "x", "y", "z", "w"}},
      // Closing brackets and quotes, comparison signs and sentence marks.
      {"«12» [12] <12> 12! 12? (12)", {"12", "12", "12", "12", "12", "12"}},
      {"a . b ?! c", {"a", "", "b", "", "c"}},
      {"1.234,5 -3 12-й", {"1.234,5", "-3", "12-й"}},
      // No-break space and other Unicode blanks split; a zero-width space does not.
      {"120\u00a0000 1\u2009234 a\u200bb", {"120", "000", "1", "234", "a\u200bb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strings(sourceTokens(c.text)), c.tokens);
  }
  // lowerTokens also lowercases Cyrillic and strips the trailing colon and full stop.
  EXPECT_EQ(lowerTokens("Выручка ПЛАН: 5 Тыс."),
            (std::vector<std::string>{"выручка", "план", "5", "тыс"}));
  EXPECT_TRUE(lowerTokens(" ").empty());
}

// Any run of blanks, including tab, CR/LF and no-break space, becomes one space, and the ends are
// trimmed.
TEST(ExtractTokens, NormalizeSourceText) {
  EXPECT_EQ(normalizeSourceText("  a\n\tb \u00a0 c\r\n"), "a b c");
  EXPECT_EQ(normalizeSourceText("x"), "x");
  EXPECT_EQ(normalizeSourceText(" \n "), "");
  // An invalid byte is no blank and stays as it is.
  EXPECT_EQ(normalizeSourceText("a\xff  b"), "a\xff b");
}

// As the cases show, true needs one unsigned run of 1 to 3 digits, one comma or dot, then exactly
// three digits. "1234,567", "1,2345", "-1,234" and "1,234 " are all false.
TEST(ExtractNumbers, AmbiguousToken) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1,234", true},   {"12.345", true},   {"123,456", true},   {"1,2345", false},
      {"-1,234", false}, {"1.234,5", false}, {"1234,567", false}, {",234", false},
      {"1,23", false},   {"1 234", false},   {"1,234 ", false},   {"12", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ambiguousNumberToken(text), want) << text;
}

// Variants run in a fixed order: the plain text, the decimal-comma form, forms padded to two
// decimals, then grouped forms and scale-word forms.
TEST(ExtractNumbers, Variants) {
  auto texts = [](double x) {
    std::vector<std::string> out;
    for (const numberForm& f : numberVariants(x)) out.push_back(f.text);
    return out;
  };
  auto ambiguous = [](double x) {
    std::vector<std::string> out;
    for (const numberForm& f : numberVariants(x)) {
      if (f.ambiguous) out.push_back(f.text);
    }
    return out;
  };
  EXPECT_EQ(texts(12.5), (std::vector<std::string>{"12.5", "12,5", "12.50", "12,50"}));
  // For 1.234 the three-digit comma form is left out. The dot form stays but is flagged ambiguous,
  // because it also reads as grouped 1234.
  EXPECT_EQ(texts(1.234), (std::vector<std::string>{"1.234", "1.2340", "1,2340"}));
  EXPECT_EQ(ambiguous(1.234), (std::vector<std::string>{"1.234"}));
  EXPECT_EQ(texts(1234),
            (std::vector<std::string>{"1234", "1 234", "1,234", "1.234", "1.234 тыс", "1.234 тысяч",
                                      "1.234 тысячи", "1.234 k", "1.234 thousand"}));
  // For 1234 the space-grouped form is the only grouped one not flagged, since a space cannot be
  // read as a decimal mark.
  EXPECT_EQ(ambiguous(1234),
            (std::vector<std::string>{"1,234", "1.234", "1.234 тыс", "1.234 тысяч", "1.234 тысячи",
                                      "1.234 k", "1.234 thousand"}));
  EXPECT_EQ(texts(-1234.5),
            (std::vector<std::string>{"-1234.5", "-1234,5", "-1234.50", "-1234,50", "-1 234.5",
                                      "-1 234,5", "-1,234.5", "-1.234,5", "-1.2345 тыс",
                                      "-1,2345 тыс", "-1.2345 тысяч", "-1,2345 тысяч",
                                      "-1.2345 тысячи", "-1,2345 тысячи", "-1.2345 k", "-1,2345 k",
                                      "-1.2345 thousand", "-1,2345 thousand"}));
  // 2.5 million: the plain and grouped forms, 2500 thousand and 2.5 million.
  auto m = texts(2500000);
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 4),
            (std::vector<std::string>{"2500000", "2 500 000", "2,500,000", "2.500.000"}));
  EXPECT_NE(std::find(m.begin(), m.end(), "2500 тыс"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "2,5 млн"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "2.5 million"), m.end());
  // A scale whose scaled value would fall below 1 is skipped, so 2500000 gets no billions form.
  EXPECT_EQ(std::find(m.begin(), m.end(), "0.0025 млрд"), m.end());  // below 1
  EXPECT_EQ(texts(0.001), (std::vector<std::string>{"0.001", "0.0010", "0,0010"}));
  EXPECT_TRUE(numberVariants(std::numeric_limits<double>::infinity()).empty());
  EXPECT_TRUE(numberVariants(std::nan("")).empty());
}

// The grounding table: the reference reading of a whole text and the indexed
// one used on documents agree on every case.
TEST(ExtractNumbers, Grounding) {
  // found and ambiguous are compared as one grounding value. As the cases show, a match needs a
  // whole token: "item12", "45k" and "120тыс." fail. Scale words are case-sensitive, so "Тыс."
  // fails too. "%" is trimmed, so "12%" grounds 12 but not 0.12. In "1234 или 1,234" either order
  // gives unambiguous, so a plain form anywhere in the text clears the ambiguity.
  struct Case {
    std::string text;
    double value;
    bool found;
    bool ambiguous;
  };
  const Case cases[] = {
      // Decimal comma, trailing zero, percent.
      {"Выручка выросла до 12,5 млн", 12.5, true, false},
      {"the rate was 12.50 today", 12.5, true, false},
      {"доля 12% от плана", 12, true, false},
      {"(12,5%)", 12.5, true, false},
      {"доля 12%", 0.12, false, false},
      // Scale words: lower case, separated by a blank, its full stop trimmed.
      {"продажи 120 тыс. руб.", 120000, true, false},
      {"продажи 120 тысяч руб.", 120000, true, false},
      {"sales of 2.5 million units", 2500000, true, false},
      {"оборот 2,5 млн", 2500000, true, false},
      {"debt of 3 billion", 3e9, true, false},
      {"revenue 45k", 45000, false, false},
      {"revenue 45 k", 45000, true, false},
      {"продажи 120 Тыс.", 120000, false, false},
      {"продажи 120тыс.", 120000, false, false},
      {"цена 1200руб", 1200, false, false},
      // Grouped thousands.
      {"120 000 штук", 120000, true, false},
      {"120\u00a0000 штук", 120000, true, false},
      {"1 234 567 users", 1234567, true, false},
      {"1,234,567 users", 1234567, true, false},
      {"1.234.567 users", 1234567, true, false},
      {"1 234,5 кг", 1234.5, true, false},
      // Ambiguous notation: three fraction digits read as thousands.
      {"итого 1,234", 1234, true, true},
      {"итого 1.234", 1234, true, true},
      {"итого 1,234", 1.234, false, false},
      {"итого 1.234", 1.234, true, true},
      {"итого 1,2340", 1.234, true, false},
      {"1.234 млн", 1234000, true, true},
      {"1,234 тыс", 1234000, false, false},
      {"12.345", 12345, true, true},
      {"12 345", 12345, true, false},
      // The first form found decides.
      {"1234 или 1,234", 1234, true, false},
      {"1,234 или 1234", 1234, true, false},
      // Quoted, bracketed and sentence-final numbers.
      {"план «12» единиц", 12, true, false},
      {"план [12] единиц", 12, true, false},
      {"value <12>", 12, true, false},
      {"Was it 12?", 12, true, false},
      {"It was 12!", 12, true, false},
      {"It was 12.", 12, true, false},
      {"«1,5 млн»", 1500000, true, false},
      // Glued to words, signs, other numbers.
      {"item12", 12, false, false},
      {"-3.25 градуса", -3.25, true, false},
      {"3.25 градуса", -3.25, false, false},
      {"112 и 121", 12, false, false},
      {"12.5", 12, false, false},
      {"", 12, false, false},
  };
  // Both paths must agree: groundNumberInfo on the raw text, and numberGrounder over a tokenIndex
  // built from the normalized text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.value));
    grounding want{.found = c.found, .ambiguous = c.ambiguous};
    EXPECT_EQ(groundNumberInfo(c.text, c.value), want);
    std::string normalized = normalizeSourceText(c.text);
    tokenIndex index(normalized);
    EXPECT_EQ(numberGrounder(c.value).In(index), want);
  }
}

// Contains matches a contiguous run at any occurrence, not just the first. {"a","b","c","a"}
// starts only at the second "a". An empty sequence always counts as contained.
TEST(ExtractTokens, IndexFindsEveryOccurrence) {
  tokenIndex index("a b a b c a b a");
  auto has = [&](std::vector<std::string> seq) { return index.Contains(seq); };
  EXPECT_TRUE(has({"b", "c"}));
  EXPECT_TRUE(has({"a", "b", "c", "a"}));
  EXPECT_TRUE(has({"b", "a"}));
  EXPECT_FALSE(has({"c", "b"}));
  EXPECT_FALSE(has({"a", "b", "a", "c"}));
  EXPECT_FALSE(has({"a", "x"}));
  EXPECT_TRUE(has({}));
}

// The fragment finder against a plain search of the whole text, on texts of
// few distinct pieces so that fragments repeat and overlap.
TEST(ExtractTokens, FragmentFinderMatchesPlainSearch) {
  // The fixed seed makes every random text and fragment repeat from run to run.
  std::mt19937 rng(3);
  const std::string_view pieces[] = {"a", "b", "ab", "ba", "aa"};
  auto randomText = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) t += ' ';
      t += pieces[rng() % std::size(pieces)];
    }
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string text = randomText(rng() % 30);
    const fragmentFinder finder(text);
    for (int q = 0; q < 20; ++q) {
      std::string fragment;
      if (q % 2 == 0 && !text.empty()) {
        size_t from = rng() % text.size();
        // Substrings are normalized, so cut-off blanks at the ends vanish. A fragment that becomes
        // empty is skipped below.
        fragment = normalizeSourceText(text.substr(from, 1 + rng() % (text.size() - from)));
      } else {
        fragment = randomText(1 + rng() % 5);
      }
      if (fragment.empty()) continue;
      size_t first = text.find(fragment);
      // A repeat counts only if it begins after the first match ends. In "a a a", the fragment "a
      // a" is unique because its second occurrence overlaps the first.
      bool unique = first != std::string::npos &&
                    text.find(fragment, first + fragment.size()) == std::string::npos;
      fragmentFinder::found got = finder.Find(fragment);
      ASSERT_EQ(got.start, first) << text << " / " << fragment;
      ASSERT_EQ(got.unique, unique) << text << " / " << fragment;
    }
  }
}

// As the cases show, markers match at a token start as prefixes, so "планируется" is a plan marker
// but "unplanned" is not. fact rejects plan and correction markers. plan needs a plan marker and
// rejects a correction marker such as "уточнён". correction accepts a fragment that also carries
// "план".
TEST(ExtractProvenanceParts, KindAgainstFragment) {
  struct Case {
    std::string kind;
    std::string fragment;
    bool ok;
  };
  const Case cases[] = {
      {"fact", "продажи 100 тыс.", true},
      {"fact", "продажи планируется 100 тыс.", false},
      {"fact", "исправлено: 100", false},
      {"plan", "прогноз на 2025: 100", true},
      {"plan", "Target 100", true},
      {"plan", "прогноз уточнён: 100", false},
      {"plan", "продажи 100", false},
      {"correction", "revised to 100", true},
      {"correction", "план скорректирован до 100", true},
      {"correction", "продажи 100", false},
      // Markers begin a token; inside one they count for nothing.
      {"fact", "unplanned 100", true},
      {"plan", "«План» 100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + ": " + c.fragment);
    EXPECT_EQ(kindConsistentWithAnchor(c.kind, lowerTokens(c.fragment)), c.ok);
  }
}

// The ISO text comes first, then the day-first forms with dots and with slashes, then the
// year-first form with slashes.
TEST(ExtractProvenanceParts, DateVariants) {
  EXPECT_EQ(dateValueVariants("2024-03-05"),
            (std::vector<std::string>{"2024-03-05", "05.03.2024", "5.3.2024", "05/03/2024",
                                      "2024/03/05"}));
  // Repeats dropped: day and month of two digits write D.M.YYYY as DD.MM.YYYY.
  EXPECT_EQ(dateValueVariants("2024-12-25"),
            (std::vector<std::string>{"2024-12-25", "25.12.2024", "25/12/2024", "2024/12/25"}));
  // A date-time counts by the date of its own zone.
  EXPECT_EQ(dateValueVariants("2024-02-29T23:30:00-05:00"),
            (std::vector<std::string>{"2024-02-29T23:30:00-05:00", "2024-02-29", "29.02.2024",
                                      "29.2.2024", "29/02/2024", "2024/02/29"}));
  // Text that is not a date has only itself as a variant.
  EXPECT_EQ(dateValueVariants("Q1 2024"), (std::vector<std::string>{"Q1 2024"}));
}

TEST(ExtractProvenanceParts, ValueTokenSeqs) {
  using parser::Cell;
  using parser::Type;
  using Seqs = std::vector<std::vector<std::string>>;
  // As the cases show, booleans give "true", strings give lowercased tokens, blank or null strings
  // give nothing, and numbers give no sequences here. A date column gives one sequence per date
  // variant, which is 5 here.
  EXPECT_EQ(valueTokenSeqs(Type::kBoolean, Cell::Bool(true)), (Seqs{{"true"}}));
  EXPECT_EQ(valueTokenSeqs(Type::kString, Cell::Text("Product A")), (Seqs{{"product", "a"}}));
  EXPECT_EQ(valueTokenSeqs(Type::kString, Cell::Text("  ")), Seqs{});
  EXPECT_EQ(valueTokenSeqs(Type::kString, Cell::Null()), Seqs{});
  EXPECT_EQ(valueTokenSeqs(Type::kNumber, Cell::Number(3)), Seqs{});
  EXPECT_EQ(valueTokenSeqs(Type::kDate, Cell::Text("2024-03-05")).size(), 5u);
  // The same text in a text column is only itself.
  EXPECT_EQ(valueTokenSeqs(Type::kString, Cell::Text("2024-03-05")), (Seqs{{"2024-03-05"}}));
}

// The sweep against the plain pairwise test on random ranges.
TEST(ExtractProvenanceParts, OverlapsMatchPairwise) {
  // Ranges are half-open, so two anchors that only touch do not overlap. Identical ranges mark
  // both anchors. Each anchor's flag from markOverlaps must equal the pairwise answer.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::uniform_int_distribution<size_t> count(0, 12), pos(0, 40), len(1, 8);
    std::vector<anchorInfo> anchors(count(rng));
    for (anchorInfo& a : anchors) {
      a.start = pos(rng);
      a.end = a.start + len(rng);
    }
    std::vector<bool> want(anchors.size(), false);
    for (size_t i = 0; i < anchors.size(); ++i) {
      for (size_t j = 0; j < anchors.size(); ++j) {
        if (i != j && anchors[i].start < anchors[j].end && anchors[j].start < anchors[i].end) {
          want[i] = true;
        }
      }
    }
    std::vector<anchorInfo*> ptrs;
    for (anchorInfo& a : anchors) ptrs.push_back(&a);
    markOverlaps(ptrs);
    for (size_t i = 0; i < anchors.size(); ++i) {
      ASSERT_EQ(anchors[i].overlap, want[i]) << "round " << round << " anchor " << i;
    }
  }
}

}  // namespace
}  // namespace orvinta::llm::internal
