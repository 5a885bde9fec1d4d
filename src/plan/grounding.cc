// Number grounding and typed claims: the numbers of narrative text and the
// claims of facts held against computed results.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/number.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "plan/internal/grounding.h"
#include "plan/plan.h"
#include "results/results.h"

namespace orvinta::plan {
namespace internal {
namespace {

// Differences below this count as equality of a written and a record number.
constexpr double kEqualEpsilon = 1e-9;
// Rounding is only tried for numbers shown with at most this many decimals.
constexpr int kMaxRoundingDecimals = 6;
// An integer record value accepts this relative deviation.
constexpr double kIntegerTolerance = 0.02;
// Whole numbers in this range read as years.
constexpr double kMinYear = 1900;
constexpr double kMaxYear = 2100;
// The allowed-number listing shows at most this many entries.
constexpr size_t kMaxListedEntries = 8;

constexpr char32_t kMinusSign = 0x2212;

// A number candidate: an optional minus, digits, optionally one point or
// comma and more digits.
const base::Regex& numberPattern() {
  // The pattern accepts both a comma and a point between digits. normalizeDecimal later decides
  // which one is a decimal mark and which a thousands separator, so "3,5" and "1,234" each match
  // as one candidate.
  static const base::Regex re(R"(-?\d+(?:[.,]\d+)?)");
  return re;
}

// Comma-grouped thousands as one number, tried at the start of a candidate:
// one or more groups followed by a decimal point part, or two or more groups.
// A single group without a point stays a candidate of numberPattern, which
// reads it both ways.
const base::Regex& groupedPattern() {
  // Anchored with ^ because numberSpans runs it on the text that starts at a candidate. In
  // "1,234,567" numberPattern alone stops after "1,234"; this pattern reaches the end through its
  // second branch, and "1,234.5" matches through its first branch.
  static const base::Regex re(R"(^-?\d{1,3}(?:(?:,\d{3})+\.\d+|(?:,\d{3}){2,}))");
  return re;
}

// A date: day, month and a 2- to 4-digit year; a year from 1900 to 2100 with
// a month and an optional day; day "/" month.
const base::Regex& datePattern() {
  // stripDates blanks these matches so that the digits of a date such as day.month.year never
  // become number candidates.
  static const base::Regex re(
      R"((?:(?:3[01]|[12]\d|0?[1-9])[./-](?:1[0-2]|0?[1-9])[./-]\d{2,4}))"
      R"(|(?:(?:19\d{2}|20\d{2}|2100)[./-](?:1[0-2]|0?[1-9])(?:[./-](?:3[01]|[12]\d|0?[1-9]))?))"
      R"(|(?:(?:3[01]|[12]\d|0?[1-9])/(?:1[0-2]|0?[1-9])))");
  return re;
}

bool isASCIIDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Digits, "x", "X", "_" and every letter: a number next to one is part of a
// word ("v2", "2x", "COVID19", "5кг").
bool isGlue(char32_t c) {
  return isASCIIDigit(c) || c == 'x' || c == 'X' || c == '_' || base::IsLetter(c);
}

// True when the byte before a date match would make it part of a longer number or date. That byte
// may be a digit, "-" or "/", or a "." or "," that itself follows a digit. stripDates leaves such
// a match as it is.
bool dateGlueBefore(std::string_view text, size_t begin) {
  if (begin == 0) return false;
  char c = text[begin - 1];
  if (isASCIIDigit(static_cast<unsigned char>(c)) || c == '-' || c == '/') return true;
  if (c == '.' || c == ',') {
    return begin >= 2 && isASCIIDigit(static_cast<unsigned char>(text[begin - 2]));
  }
  return false;
}

// Mirror of dateGlueBefore for the byte at end. A "." or "," glues only when a digit follows, so a
// sentence-ending period after a date does not keep the date in the text.
bool dateGlueAfter(std::string_view text, size_t end) {
  if (end >= text.size()) return false;
  char c = text[end];
  if (isASCIIDigit(static_cast<unsigned char>(c)) || c == '-' || c == '/') return true;
  if (c == '.' || c == ',') {
    return end + 1 < text.size() && isASCIIDigit(static_cast<unsigned char>(text[end + 1]));
  }
  return false;
}

bool dateStandsAlone(std::string_view text, const base::Match& m) {
  return !dateGlueBefore(text, m.Begin()) && !dateGlueAfter(text, m.End());
}

// The trunc test rejects fractional values inside the range, so 2020.5 is not a year.
bool isYear(double v) { return v >= kMinYear && v <= kMaxYear && v == std::trunc(v); }

bool allASCIIDigits(std::string_view s) {
  // Empty input returns false, so an empty token never counts as all digits.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text as a float, only when the decimal grammar covers all of it.
bool parseNumber(std::string_view s, double& out) {
  auto v = base::ParseFloat(s);
  if (!v) return false;
  out = *v;
  return true;
}

// Counts the characters after the last point, so it must get text already passed through
// normalizeDecimal: "3.50" gives 2 and "1234" gives 0.
int decimalsOf(std::string_view normalised) {
  size_t dot = normalised.rfind('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(normalised.size() - dot - 1);
}

// The separator rule: grouped thousands lose their commas; a single comma
// with exactly three characters after it and no point is a thousands comma;
// any other first comma is a decimal comma.
std::string normalizeDecimal(std::string_view raw, bool grouped) {
  std::string s(raw);
  size_t last = s.rfind(',');
  if (last == std::string::npos) return s;
  // The three-character test looks only at the text after the last comma: "1,234" becomes "1234"
  // and "3,50" becomes "3.50".
  if (grouped || (s.size() - last - 1 == 3 && s.find('.') == std::string::npos)) {
    std::erase(s, ',');
    return s;
  }
  // Only the first comma becomes a point. Ungrouped candidates hold at most one comma, so none is
  // left over.
  s[s.find(',')] = '.';
  return s;
}

// Text with every U+2212 MINUS SIGN turned into "-".
std::string replaceMinusSigns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // ForEachRune supplies each rune's byte offset and length, so every other character is copied
  // byte for byte, not re-encoded.
  base::ForEachRune(text, [&](char32_t r, size_t pos, int size) {
    if (r == kMinusSign) {
      out.push_back('-');
    } else {
      out.append(text.substr(pos, static_cast<size_t>(size)));
    }
  });
  return out;
}

double pow10(int d) {
  // Indexed by the decimal count 0 to 6. roundingEquivalent rejects larger counts before it calls
  // this.
  static constexpr double kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  return kPowers[d];
}

// Breaks exact .5 ties toward the even integer and rounds everything else to the nearest integer:
// 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
double roundHalfEven(double s) {
  double f = std::floor(s);
  double diff = s - f;
  if (diff < 0.5) return f;
  if (diff > 0.5) return f + 1;
  return std::fmod(f, 2) == 0 ? f : f + 1;
}

bool isBareYearToken(const numToken& t, std::string_view raw) {
  // Only a plain four-digit whole number from kMinYear to kMaxYear qualifies. It must have no
  // percent sign and no alternative reading, so a spelling with a comma never counts.
  return !t.percent && t.alts.empty() && raw.size() == 4 && allASCIIDigits(raw) && isYear(t.val);
}

// The span indices that a space-grouped reading ("1 234 567") backs.
std::unordered_set<size_t> spaceGroupBacked(const std::vector<numSpan>& spans,
                                            const std::u32string& chars,
                                            std::span<const double> allowed) {
  std::unordered_set<size_t> backed;
  // Two spans form a gap only when exactly one character separates them and that character is one
  // of the four listed separators.
  auto isSpaceGap = [&](const numSpan& prev, const numSpan& next) {
    if (next.start != prev.end + 1 || prev.end >= chars.size()) return false;
    char32_t c = chars[prev.end];
    return c == 0x0020 || c == 0x00A0 || c == 0x2009 || c == 0x202F;
  };
  size_t i = 0;
  while (i < spans.size()) {
    std::string_view head = spans[i].raw;
    if (head.starts_with('-')) head.remove_prefix(1);
    // A run starts with one to three digits, optionally after a minus sign. A longer head cannot
    // begin a thousands grouping.
    if (head.empty() || head.size() > 3 || !allASCIIDigits(head)) {
      ++i;
      continue;
    }
    size_t last = i;
    // Each following group must be exactly three digits and sit one separator character after the
    // previous span.
    while (last + 1 < spans.size() && spans[last + 1].raw.size() == 3 &&
           allASCIIDigits(spans[last + 1].raw) && isSpaceGap(spans[last], spans[last + 1])) {
      ++last;
    }
    if (last == i) {
      ++i;
      continue;
    }
    std::string joined;
    // Spans "1", "234" and "567" join to "1234567". If allowed backs that value, all three indices
    // are marked and unbackedAgainst skips them.
    for (size_t k = i; k <= last; ++k) joined += spans[k].raw;
    double v = 0;
    // Only the joined value is tested. If it is not backed, each span of the run is judged on its
    // own later.
    if (parseNumber(joined, v) && tokBacked(numToken{v, 0, false, {}}, allowed)) {
      for (size_t k = i; k <= last; ++k) backed.insert(k);
    }
    // Resumes after the run whether or not it was backed, so each span belongs to at most one run.
    i = last + 1;
  }
  return backed;
}

// Ops whose group means may be listed and claimed. allowedNumbers, claimFieldNames and
// resolveGroupField share this gate.
bool groupMeansClaimable(std::string_view op) {
  return op == "group_diff" || op == "period_diff" || op == "stratified_diff";
}

// Ops whose group values and shares may be listed and claimed.
bool groupValuesClaimable(std::string_view op) { return op == "group_stat" || op == "period_stat"; }

std::string joinEntries(const std::vector<std::string>& entries) {
  return base::JoinStrings(entries, ", ");
}

}  // namespace

// The primary reading comes first, then each alternative. signHint tries them in this order.
std::vector<numAlt> numToken::interpretations() const {
  std::vector<numAlt> out;
  out.reserve(1 + alts.size());
  out.push_back(numAlt{val, dec});
  out.insert(out.end(), alts.begin(), alts.end());
  return out;
}

std::string formatNum(double v) { return base::FormatFloatG(v); }

std::string stripDates(std::string_view text) {
  // Each standalone date becomes a single space, so the numbers on either side stay apart. A date
  // glued to digits or separators is kept verbatim.
  return datePattern().ReplaceAllFunc(text, [](std::string_view t, const base::Match& m) {
    return dateStandsAlone(t, m) ? std::string(" ") : std::string(m.groups[0].In(t));
  });
}

numberSpansResult numberSpans(std::string_view text) {
  numberSpansResult out;
  // Dates are stripped first and minus signs replaced second. All later byte offsets and character
  // indices refer to this prepared text, not to the input.
  const std::string prepared = replaceMinusSigns(stripDates(text));

  // Characters, and the character index of every byte offset that starts one.
  std::vector<size_t> charIndex(prepared.size() + 1, 0);
  // Only byte offsets that start a rune are filled. That is enough because match boundaries fall
  // on ASCII bytes.
  base::ForEachRune(prepared, [&](char32_t r, size_t pos, int) {
    charIndex[pos] = out.chars.size();
    out.chars.push_back(r);
  });
  // The closing entry lets a match that ends at the end of the text map to chars.size().
  charIndex[prepared.size()] = out.chars.size();
  const std::u32string& chars = out.chars;

  base::Match m;
  base::Match g;
  size_t from = 0;
  // The search restarts at the end of every candidate, including skipped ones, so no character is
  // matched twice.
  while (from < prepared.size() && numberPattern().Find(prepared, from, m)) {
    size_t begin = m.Begin();
    size_t end = m.End();
    bool grouped = false;
    // groupedPattern runs on the text from begin, so g.End() is relative to begin and is shifted
    // back into prepared.
    if (groupedPattern().Find(std::string_view(prepared).substr(begin), 0, g)) {
      size_t gEnd = begin + g.End();
      // A grouping that runs on into more digits is not one; the plain
      // candidate stands then.
      if (gEnd > end &&
          !(gEnd < prepared.size() && isASCIIDigit(static_cast<unsigned char>(prepared[gEnd])))) {
        // In "1,234,567" the plain candidate ends after "1,234". The grouping reaches further and
        // no digit follows it, so it replaces the candidate.
        end = gEnd;
        grouped = true;
      }
    }
    // Moving past the widened match keeps the later groups from being read again as separate
    // candidates.
    from = end;

    const size_t start = charIndex[begin];
    const size_t stop = charIndex[end];
    // A candidate that touches a glue character on either side yields no number, as in "v2" or
    // "2x".
    if (start > 0 && isGlue(chars[start - 1])) continue;
    if (stop < chars.size() && isGlue(chars[stop])) continue;

    std::string_view raw = std::string_view(prepared).substr(begin, end - begin);
    std::string normalised = normalizeDecimal(raw, grouped);
    numToken tok;
    if (!parseNumber(normalised, tok.val)) continue;
    tok.dec = decimalsOf(normalised);
    // A "%" right after the number sets percent, and equivalent then also tries the value divided
    // by 100.
    tok.percent = stop < chars.size() && chars[stop] == '%';
    // When a comma was read as a thousands separator, the decimal-comma reading is kept as an
    // alternative: "1,234" gets val 1234 and alt 1.234 with dec 3.
    if (normalised.find('.') == std::string::npos && raw.find(',') != std::string_view::npos) {
      std::string alt(raw);
      alt[alt.find(',')] = '.';
      double v = 0;
      if (parseNumber(alt, v)) tok.alts.push_back(numAlt{v, decimalsOf(alt)});
    }
    // start and stop are character indices into out.chars, with stop exclusive. raw keeps the
    // spelling as it appears in the prepared text.
    out.spans.push_back(numSpan{std::move(tok), std::string(raw), start, stop});
  }
  return out;
}

std::vector<numToken> extractNumbers(std::string_view text) {
  std::vector<numToken> out;
  // Keeps only the tokens, in text order.
  for (numSpan& s : numberSpans(text).spans) out.push_back(std::move(s.tok));
  return out;
}

bool yearLabel(const numSpan& span) { return isBareYearToken(span.tok, span.raw); }

// Tells whether x could be r written with d decimals. It tries exact equality first, then
// std::round (ties away from zero), then ties to even. Example: d=2, x=0.35, r=0.3456 gives
// s=34.56, which rounds to 35, so 0.35 matches. A d outside 0 to 6 allows exact equality only.
bool roundingEquivalent(int d, double x, double r) {
  if (std::fabs(x - r) < kEqualEpsilon) return true;
  if (d > kMaxRoundingDecimals || d < 0) return false;
  const double p = pow10(d);
  const double s = r * p;
  if (std::fabs(std::round(s) / p - x) < kEqualEpsilon) return true;
  return std::fabs(roundHalfEven(s) / p - x) < kEqualEpsilon;
}

bool numbersEquivalent(int d, double x, double r) {
  if (roundingEquivalent(d, x, r)) return true;
  // A nonzero whole record value also accepts any written number within 2 percent of it: r=500
  // accepts 490 to 510. Zero never takes this path.
  return r != 0 && r == std::trunc(r) && std::fabs(x - r) <= kIntegerTolerance * std::fabs(r);
}

bool equivalent(const numToken& tok, double r) {
  if (numbersEquivalent(tok.dec, tok.val, r)) return true;
  for (const numAlt& a : tok.alts) {
    if (numbersEquivalent(a.dec, a.val, r)) return true;
  }
  // A percent token is also read as a fraction with two more decimals: "45%" with dec 0 becomes
  // 0.45 with dec 2 and matches r=0.4512.
  return tok.percent && numbersEquivalent(tok.dec + 2, tok.val / 100, r);
}

bool tokBacked(const numToken& tok, std::span<const double> allowed) {
  // An empty allowed list backs nothing.
  for (double r : allowed) {
    if (equivalent(tok, r)) return true;
  }
  return false;
}

std::vector<double> resultNumbers(const results::Result& r) {
  std::vector<double> out;
  // An unavailable result contributes only its total count.
  if (!r.Available) {
    out.push_back(static_cast<double>(r.NTotal));
    return out;
  }
  for (const auto* v : {&r.Value, &r.EffectSize, &r.ValueWithout}) {
    // Optional fields are added only when set.
    if (*v) out.push_back(**v);
  }
  out.push_back(static_cast<double>(r.NTotal));
  out.push_back(static_cast<double>(r.NValid));
  out.push_back(static_cast<double>(r.NExcluded));
  // The filtered-out count is allowed only when a filter is set, as in resolveClaimField and
  // claimFieldNames.
  if (!r.Filter.empty()) out.push_back(static_cast<double>(r.NFilteredOut));
  for (const results::GroupStat& g : r.Groups) {
    out.push_back(static_cast<double>(g.N));
    // Group means are added for every op here, so text may repeat them even where claims on
    // ".mean" are refused.
    out.push_back(g.Mean);
    if (g.Value) out.push_back(*g.Value);
    if (g.Share) out.push_back(*g.Share);
  }
  for (const results::StratumDiff& s : r.Strata) {
    if (s.Diff) out.push_back(*s.Diff);
    if (s.EffectSize) out.push_back(*s.EffectSize);
  }
  for (const auto& [name, v] : r.Stats) out.push_back(v);
  return out;
}

Unbacked unbackedAgainst(std::string_view text, std::span<const double> allowed) {
  Unbacked out;
  numberSpansResult found = numberSpans(text);
  // Spans covered by a backed space grouping are excluded before each span is judged on its own.
  const std::unordered_set<size_t> grouped = spaceGroupBacked(found.spans, found.chars, allowed);
  std::set<std::string> seen;
  for (size_t i = 0; i < found.spans.size(); ++i) {
    if (grouped.contains(i)) continue;
    const numSpan& s = found.spans[i];
    if (yearLabel(s) || tokBacked(s.tok, allowed)) continue;
    // The deduplication key joins the value with its alternative readings, so "1,234" (key
    // "1234|1.234") and "1234" count as two numbers.
    std::string key = formatNum(s.tok.val);
    for (const numAlt& a : s.tok.alts) key += "|" + formatNum(a.val);
    if (!seen.insert(std::move(key)).second) continue;
    // After kMaxShownNumbers distinct numbers, only the More count grows.
    if (out.Shown.size() < static_cast<size_t>(kMaxShownNumbers)) {
      out.Shown.push_back(formatNum(s.tok.val));
    } else {
      ++out.More;
    }
  }
  return out;
}

Unbacked unbackedNumbers(std::string_view text, const results::Result& r) {
  return unbackedAgainst(text, resultNumbers(r));
}

Unbacked unbackedNumbersIn(std::string_view text, std::span<const results::Result> rs) {
  // Numbers from all results are pooled, so backing by any one result is enough. An empty span of
  // results backs no number, and every non-year number is reported.
  std::vector<double> allowed;
  for (const results::Result& r : rs) {
    std::vector<double> nums = resultNumbers(r);
    allowed.insert(allowed.end(), nums.begin(), nums.end());
  }
  return unbackedAgainst(text, allowed);
}

// Builds the readable list of numbers a text may cite. A group mean is shown only when it is
// nonzero and the op allows means; values and shares need an op that allows them.
std::string allowedNumbers(const results::Result& r) {
  std::vector<std::string> entries;
  if (r.Value) entries.push_back("value " + formatNum(*r.Value));
  if (r.EffectSize) entries.push_back("effect_size " + formatNum(*r.EffectSize));
  if (r.ValueWithout) entries.push_back("without_most_influential " + formatNum(*r.ValueWithout));
  entries.push_back("n_total " + std::to_string(r.NTotal) + ", n_valid " +
                    std::to_string(r.NValid) + ", n_excluded " + std::to_string(r.NExcluded));
  if (!r.Filter.empty()) entries.push_back("n_filtered_out " + std::to_string(r.NFilteredOut));
  const bool means = groupMeansClaimable(r.Op);
  const bool values = groupValuesClaimable(r.Op);
  for (const results::GroupStat& g : r.Groups) {
    std::string e = "group " + base::Quote(g.Label) + " n " + std::to_string(g.N);
    if (g.Mean != 0 && means) e += " mean " + formatNum(g.Mean);
    if (g.Value && values) e += " value " + formatNum(*g.Value);
    if (g.Share && values) e += " share " + formatNum(*g.Share);
    entries.push_back(std::move(e));
  }
  for (const auto& [name, v] : r.Stats) entries.push_back("stats." + name + " " + formatNum(v));
  for (const results::StratumDiff& s : r.Strata) {
    if (s.Diff)
      entries.push_back("stratum " + base::Quote(s.Label) + " diff " + formatNum(*s.Diff));
    if (s.EffectSize) {
      entries.push_back("stratum " + base::Quote(s.Label) + " effect_size " +
                        formatNum(*s.EffectSize));
    }
  }
  // The list is cut to kMaxListedEntries entries and a count appended: 11 entries show 8 followed
  // by " (+3 more)". The three counts share one entry.
  if (entries.size() <= kMaxListedEntries) return joinEntries(entries);
  const size_t rest = entries.size() - kMaxListedEntries;
  entries.resize(kMaxListedEntries);
  return joinEntries(entries) + " (+" + std::to_string(rest) + " more)";
}

std::string signHint(std::string_view text, const results::Result& r) {
  const std::vector<double> nums = resultNumbers(r);
  for (const numToken& tok : extractNumbers(text)) {
    // Any whole number from 1900 to 2100 is skipped here, even a percent or comma token. That is
    // broader than the yearLabel test.
    if (isYear(tok.val) || tokBacked(tok, nums)) continue;
    for (const numAlt& reading : tok.interpretations()) {
      // Zero has no sign that could differ.
      if (reading.val == 0) continue;
      for (double n : nums) {
        // Only record numbers of the opposite sign are compared: text "0.3" against a record value
        // of -0.3 returns a hint naming both. The first such pair found wins.
        if (n == 0 || (n < 0) == (reading.val < 0)) continue;
        if (numbersEquivalent(reading.dec, std::fabs(reading.val), std::fabs(n))) {
          return " (" + formatNum(reading.val) + " repeats " + formatNum(n) +
                 " in magnitude only — repeat the sign as given: the record's value is signed)";
        }
      }
    }
  }
  return {};
}

// ---- Typed claims ----

namespace {

// The default claimField{} means unresolved; this helper sets ok.
claimField resolved(std::string unit, double number) {
  return claimField{std::move(unit), true, number};
}

// The label of "prefix + label + suffix", when field has that form; a field
// too short to hold both prefix and suffix has none.
bool labelBetween(std::string_view field, std::string_view prefix, std::string_view suffix,
                  std::string_view& label) {
  // With prefix "groups." and suffix ".mean", "groups.A.mean" gives label "A". An empty label
  // between them is accepted.
  if (field.size() < prefix.size() + suffix.size()) return false;
  if (!field.starts_with(prefix) || !field.ends_with(suffix)) return false;
  label = field.substr(prefix.size(), field.size() - prefix.size() - suffix.size());
  return true;
}

constexpr std::string_view kUnitFraction = "fraction";

// Suffixes are tried in the order mean, n, value, share, and the first group with a matching label
// decides. An unknown label or a gated-off op gives claimField{}.
claimField resolveGroupField(std::string_view field, const results::Result& r) {
  std::string_view label;
  const bool means = groupMeansClaimable(r.Op);
  const bool values = groupValuesClaimable(r.Op);
  if (labelBetween(field, "groups.", ".mean", label)) {
    // Means of other ops are refused even when the group exists.
    if (!means) return {};
    for (const results::GroupStat& g : r.Groups) {
      if (g.Label == label) return resolved(r.Unit, g.Mean);
    }
  } else if (labelBetween(field, "groups.", ".n", label)) {
    for (const results::GroupStat& g : r.Groups) {
      // Group counts can be claimed for every op and carry no unit.
      if (g.Label == label) return resolved("", static_cast<double>(g.N));
    }
  } else if (labelBetween(field, "groups.", ".value", label)) {
    if (!values) return {};
    for (const results::GroupStat& g : r.Groups) {
      // A group with this label but no Value is passed over, and the search goes on.
      if (g.Label == label && g.Value) return resolved(r.Unit, *g.Value);
    }
  } else if (labelBetween(field, "groups.", ".share", label)) {
    if (!values) return {};
    for (const results::GroupStat& g : r.Groups) {
      // Shares carry the unit "fraction", not the result's unit.
      if (g.Label == label && g.Share) return resolved(std::string(kUnitFraction), *g.Share);
    }
  }
  return {};
}

claimField resolveStratumField(std::string_view field, const results::Result& r) {
  std::string_view label;
  if (labelBetween(field, "strata.", ".diff", label)) {
    for (const results::StratumDiff& s : r.Strata) {
      if (s.Label == label && s.Diff) return resolved(r.Unit, *s.Diff);
    }
  } else if (labelBetween(field, "strata.", ".effect_size", label)) {
    for (const results::StratumDiff& s : r.Strata) {
      // Stratum effect sizes carry EffectUnit, while stratum diffs carry the result's Unit.
      if (s.Label == label && s.EffectSize) return resolved(r.EffectUnit, *s.EffectSize);
    }
  }
  return {};
}

bool needsValue(std::string_view compare) {
  // The six comparisons that need claim.value. Besides these, checkClaim accepts only positive and
  // negative.
  return compare == "eq" || compare == "ne" || compare == "gt" || compare == "gte" ||
         compare == "lt" || compare == "lte";
}

}  // namespace

claimField resolveClaimField(std::string_view field, const results::Result& r) {
  // Maps a field name to the record's number and its unit. A name that cannot be resolved returns
  // claimField{} with ok false.
  if (field == "value") return r.Value ? resolved(r.Unit, *r.Value) : claimField{};
  if (field == "n_total") return resolved("", static_cast<double>(r.NTotal));
  if (field == "n_valid") return resolved("", static_cast<double>(r.NValid));
  if (field == "n_excluded") return resolved("", static_cast<double>(r.NExcluded));
  if (field == "effect_size") {
    return r.EffectSize ? resolved(r.EffectUnit, *r.EffectSize) : claimField{};
  }
  if (field == "value_without") {
    return r.ValueWithout ? resolved(r.Unit, *r.ValueWithout) : claimField{};
  }
  if (field == "n_filtered_out") {
    return r.Filter.empty() ? claimField{} : resolved("", static_cast<double>(r.NFilteredOut));
  }
  if (field.starts_with("stats.")) {
    // substr(6) drops the six characters of "stats.", leaving the key.
    auto it = r.Stats.find(std::string(field.substr(6)));
    return it == r.Stats.end() ? claimField{} : resolved(r.Unit, it->second);
  }
  if (field.starts_with("groups.")) return resolveGroupField(field, r);
  if (field.starts_with("strata.")) return resolveStratumField(field, r);
  return {};
}

// Lists the claimable names, gated like allowedNumbers, for the error text of checkClaim.
std::string claimFieldNames(const results::Result& r) {
  std::vector<std::string> names = {"n_total", "n_valid", "n_excluded"};
  if (!r.Filter.empty()) names.emplace_back("n_filtered_out");
  if (r.Value) names.emplace_back("value");
  if (r.ValueWithout) names.emplace_back("value_without");
  if (r.EffectSize) names.emplace_back("effect_size");
  for (const auto& [key, v] : r.Stats) names.push_back("stats." + key);
  const bool means = groupMeansClaimable(r.Op);
  const bool values = groupValuesClaimable(r.Op);
  for (const results::GroupStat& g : r.Groups) {
    const std::string p = "groups." + g.Label;
    if (g.Mean != 0 && means) names.push_back(p + ".mean");
    names.push_back(p + ".n");
    if (g.Value && values) names.push_back(p + ".value");
    if (g.Share && values) names.push_back(p + ".share");
  }
  for (const results::StratumDiff& s : r.Strata) {
    if (s.Diff) names.push_back("strata." + s.Label + ".diff");
    if (s.EffectSize) names.push_back("strata." + s.Label + ".effect_size");
  }
  return joinEntries(names);
}

bool claimEquivalent(double v, double r) {
  int d = 0;
  // d counts the digits of the shortest form that lie past the point position, so a claim is held
  // to the precision it was written with. A non-finite v keeps d at 0.
  if (std::isfinite(v)) {
    base::ShortestDecimal s = base::ShortestDigits(v);
    d = s.count > s.point ? s.count - s.point : 0;
  }
  return roundingEquivalent(d, v, r);
}

// Returns an empty string when the claim holds, or a message otherwise. It checks, in order, that
// a claim exists, that the compare kind is valid and has a value when needed, that the field
// resolves and that the unit matches, and only then compares.
std::string checkClaim(const Claim* claim, const results::Result& r) {
  if (claim == nullptr) {
    return "a \"fact\" must carry a typed claim {\"field\", \"compare\", \"value\"?, \"unit\"} "
           "about the cited record — an unchecked statement is not a fact; downgrade to an "
           "interpretation with alternatives";
  }
  const std::string& cmp = claim->Compare;
  if (needsValue(cmp)) {
    if (!claim->Value) {
      return "claim.compare " + base::Quote(cmp) +
             " needs a numeric claim.value — the number you assert about the field";
    }
  } else if (cmp == "positive" || cmp == "negative") {
    if (claim->Value) {
      return "claim.compare " + base::Quote(cmp) +
             " states the sign of the field and must not carry claim.value — drop claim.value";
    }
  } else {
    return "claim.compare " + base::Quote(cmp) +
           " must be one of: eq, ne, gt, gte, lt, lte, positive, negative";
  }

  const claimField f = resolveClaimField(claim->Field, r);
  if (!f.ok) {
    return "claim.field " + base::Quote(claim->Field) + " is not a computed number of result " +
           base::Quote(r.ID) + " (allowed fields: " + claimFieldNames(r) + ")";
  }
  // Units must match as exact strings. Counts resolve with an empty unit, so a claim on n_total
  // must carry an empty unit.
  if (claim->Unit != f.unit) {
    return "claim.unit " + base::Quote(claim->Unit) + " does not match the unit of " +
           base::Quote(claim->Field) + " — the record's unit is " +
           base::Quote(f.unit.empty() ? std::string_view("empty (counts carry no unit)") : f.unit);
  }

  const double a = f.number;
  const std::string tail = claim->Field + " of result " + base::Quote(r.ID) + " is " + formatNum(a);
  if (cmp == "positive" || cmp == "negative") {
    // A value of zero fails both positive and negative.
    if (cmp == "positive" ? a > 0 : a < 0) return {};
    return "claim " + base::Quote(cmp) + " fails: " + tail +
           " — state the direction exactly as the record gives it";
  }
  const double v = *claim->Value;
  const std::string head = "claim " + cmp + " " + formatNum(v) + " fails: ";
  if (cmp == "eq") {
    // eq uses rounding equivalence at the claim's own precision, without the 2 percent tolerance
    // for whole numbers.
    if (claimEquivalent(v, a)) return {};
    return head + tail + " — repeat the record's number as given or correctly rounded";
  }
  if (cmp == "ne") {
    // ne fails only when the two values are rounding-equivalent.
    if (!claimEquivalent(v, a)) return {};
    return head + claim->Field + " of result " + base::Quote(r.ID) + " is exactly " + formatNum(a);
  }
  // Order comparisons are exact, with no rounding: "gt 0.3" against a record value of 0.3 fails.
  bool holds = cmp == "gt" ? a > v : cmp == "gte" ? a >= v : cmp == "lt" ? a < v : a <= v;
  return holds ? std::string() : head + tail;
}

}  // namespace internal

bool HasCheckableNumbers(std::string_view text) {
  // True when at least one span is not a bare year label. Standalone dates and glued numbers never
  // become spans.
  for (const internal::numSpan& s : internal::numberSpans(text).spans) {
    if (!internal::yearLabel(s)) return true;
  }
  return false;
}

Unbacked UnbackedNumbersIn(std::string_view text, std::span<const results::Result> results) {
  // Public entry point for the pooled check of unbackedNumbersIn.
  return internal::unbackedNumbersIn(text, results);
}

}  // namespace orvinta::plan
