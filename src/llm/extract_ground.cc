// Tokens of the source text and the grounding of numbers and values in it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/number.h"
#include "base/utf8.h"
#include "llm/internal/extract.h"
#include "parser/parser.h"

namespace orvinta::llm::internal {

namespace {

// Characters trimmed from both ends of a token.
bool trimmedRune(char32_t r) noexcept {
  // Brackets, quotes, the percent sign and sentence punctuation are stripped from token edges, so
  // "(12,5%)" yields "12,5" and "тыс." yields the scale word without its point; the minus sign is
  // not listed and stays on a number.
  switch (r) {
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'\u00AB':  // «
    case U'\u00BB':  // »
    case U'"':
    case U'\'':
    case U'<':
    case U'>':
    case U'%':
    case U'.':
    case U',':
    case U';':
    case U':':
    case U'!':
    case U'?':
      return true;
    default:
      return false;
  }
}

// Calls f with each piece of text between runs of Unicode white space.
template <class F>
void forEachField(std::string_view text, F&& f) {
  // Byte offset where the current piece began, or npos while inside white space.
  size_t start = std::string_view::npos;
  base::ForEachRune(text, [&](char32_t r, size_t pos, int) {
    if (base::IsSpace(r)) {
      if (start != std::string_view::npos) f(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
  });
  // Flushes a piece that runs to the end of the text, which no trailing space closed.
  if (start != std::string_view::npos) f(text.substr(start));
}

// Strips trimmed characters rune by rune from the front, then from the back; a token made only of
// them, such as "...", becomes empty but is still returned.
std::string_view trimToken(std::string_view t) {
  while (!t.empty()) {
    base::DecodedRune d = base::DecodeRune(t, 0);
    if (!trimmedRune(d.rune)) break;
    t.remove_prefix(static_cast<size_t>(d.size));
  }
  while (!t.empty()) {
    base::DecodedRune d = base::DecodeLastRune(t, t.size());
    if (!trimmedRune(d.rune)) break;
    t.remove_suffix(static_cast<size_t>(d.size));
  }
  return t;
}

bool isASCIIDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits of an integer part, its sign not counted.
size_t integerDigits(std::string_view integer) noexcept {
  // "-1234" has four digits.
  return integer.starts_with('-') ? integer.size() - 1 : integer.size();
}

// The integer part with sep between every three digits from the right.
std::string grouped(std::string_view integer, char sep) {
  std::string out;
  std::string_view digits = integer;
  if (digits.starts_with('-')) {
    out.push_back('-');
    digits.remove_prefix(1);
  }
  // A separator goes before a digit when the count of digits after it is a multiple of three:
  // "-1234567" with ',' gives "-1,234,567".
  for (size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out.push_back(sep);
    out.push_back(digits[k]);
  }
  return out;
}

struct splitNumber {
  std::string_view integer;
  std::string_view fraction;  // without the point; empty without one
};
// Splits only at a point, the separator the plain formatting of a double produces.
splitNumber splitAtPoint(std::string_view t) {
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return {t, {}};
  return {t.substr(0, dot), t.substr(dot + 1)};
}

// count says how many of the six word slots are used; the thousands entry fills five.
struct scaleWords {
  double scale;
  std::array<std::string_view, 6> words;
  size_t count;
};
constexpr std::array<scaleWords, 3> kScaleWords = {{
    {1e3, {"тыс", "тысяч", "тысячи", "k", "thousand", ""}, 5},
    {1e6, {"млн", "миллион", "миллиона", "миллионов", "m", "million"}, 6},
    {1e9, {"млрд", "миллиард", "миллиарда", "миллиардов", "b", "billion"}, 6},
}};
// A scaled reading is offered only when the quotient lies in [1, 1e6), so 120000 gives "120 тыс"
// but no million form, as 0.12 is below one.
constexpr double kMaxScaled = 1e6;

// Matched as token prefixes, so one stem covers inflections such as "forecasts" or "budgeted".
constexpr std::array<std::string_view, 15> kPlanMarkers = {
    "план", "прогноз",  "цель",       "цели",   "целев",  "бюджет", "ожид",    "оценк",
    "plan", "forecast", "projection", "target", "budget", "expect", "estimat",
};
constexpr std::array<std::string_view, 10> kCorrectionMarkers = {
    "исправлен", "уточн", "скорректирован", "поправк", "правк",
    "correct",   "revis", "updat",          "amend",   "fix",
};

// A byte prefix test; the tokens are expected lowercased, as the markers are.
bool anyTokenWithPrefix(std::span<const std::string> tokens,
                        std::span<const std::string_view> prefixes) {
  for (const std::string& t : tokens) {
    for (std::string_view p : prefixes) {
      if (t.starts_with(p)) return true;
    }
  }
  return false;
}

// Copies each token so the result outlives the text it was cut from, which matters for
// lowerTokens, whose lowered string is a local.
std::vector<std::string> ownedTokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view t : sourceTokens(text)) out.emplace_back(t);
  return out;
}

// Zero-pads to two digits, so month 3 becomes "03".
std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string fourDigits(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(v));
  return buf;
}

}  // namespace

// Joins the white-space-separated pieces with single spaces and drops leading and trailing space;
// the document and row sources both take this form, so a fragment that crossed a line break still
// matches.
std::string normalizeSourceText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachField(text, [&](std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  });
  return out;
}

// Empty tokens are kept, so positions in the result follow the pieces of the text.
std::vector<std::string_view> sourceTokens(std::string_view text) {
  std::vector<std::string_view> out;
  forEachField(text, [&](std::string_view piece) { out.push_back(trimToken(piece)); });
  return out;
}

// Byte search from offset from; an empty needle matches at from, and a from past the end finds
// nothing.
size_t findFragment(std::string_view hay, std::string_view needle, size_t from) noexcept {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - hay.data());
}

// Expects normalized text: starts_ gets the byte offset of each word, first_ maps each word to its
// first index, and next_ chains each index to the next occurrence of the same word.
fragmentFinder::fragmentFinder(std::string_view normalized) : text_(normalized) {
  size_t pos = 0;
  while (pos < text_.size()) {
    size_t end = text_.find(' ', pos);
    if (end == std::string_view::npos) end = text_.size();
    starts_.push_back(pos);
    pos = end + 1;
  }
  next_.assign(starts_.size(), kNone);
  first_.reserve(starts_.size() / 4 + 1);
  // Walking backwards makes every chain ascend: for "a b a", word 0 links to word 2.
  for (size_t i = starts_.size(); i-- > 0;) {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
    std::string_view piece = text_.substr(starts_[i], end - starts_[i]);
    auto [it, inserted] = first_.try_emplace(piece, i);
    if (!inserted) {
      next_[i] = it->second;
      it->second = i;
    }
  }
}

fragmentFinder::found fragmentFinder::Find(std::string_view fragment) const {
  // Locates the fragment's second word, the first one bounded by blanks on both sides and so a
  // whole word of the text.
  const size_t blank1 = fragment.find(' ');
  const size_t blank2 = blank1 == std::string_view::npos ? blank1 : fragment.find(' ', blank1 + 1);
  // With at most two words, the first and last may be cut mid-word, so a plain substring search is
  // used; a second match counts only if it starts after the first one ends.
  if (blank2 == std::string_view::npos) {
    found f{.start = findFragment(text_, fragment)};
    f.unique = f.start != std::string_view::npos &&
               findFragment(text_, fragment, f.start + fragment.size()) == std::string_view::npos;
    return f;
  }
  // With three or more words, the middle word is looked up in the word index, and each occurrence
  // is shifted back by the bytes before it to give a candidate start, which is then compared in
  // full; the first word may still be a word tail.
  const size_t offset = blank1 + 1;
  auto it = first_.find(fragment.substr(offset, blank2 - offset));
  if (it == first_.end()) return {};
  found f;
  for (size_t k = it->second; k != kNone; k = next_[k]) {
    // An occurrence too close to the text start cannot leave room for the fragment's leading
    // bytes.
    if (starts_[k] < offset) continue;
    const size_t at = starts_[k] - offset;
    if (text_.substr(at, fragment.size()) != fragment) continue;
    if (f.start == std::string_view::npos) {
      f.start = at;
      f.unique = true;
    } else if (at >= f.start + fragment.size()) {
      f.unique = false;
      break;
    }
  }
  return f;
}

std::vector<std::string> lowerTokens(std::string_view text) {
  std::string lower = base::ToLowerText(text);
  return ownedTokens(lower);
}

// Same chaining as fragmentFinder, over trimmed tokens; tokens_ views text, so text must outlive
// the index.
tokenIndex::tokenIndex(std::string_view text) : tokens_(sourceTokens(text)) {
  next_.assign(tokens_.size(), kNone);
  first_.reserve(tokens_.size() / 4 + 1);
  for (size_t i = tokens_.size(); i-- > 0;) {
    auto [it, inserted] = first_.try_emplace(tokens_[i], i);
    if (!inserted) {
      next_[i] = it->second;
      it->second = i;
    }
  }
}

bool tokenIndex::Contains(std::span<const std::string> seq) const {
  if (seq.empty()) return true;
  auto it = first_.find(std::string_view(seq[0]));
  if (it == first_.end()) return false;
  for (size_t p = it->second; p != kNone; p = next_[p]) {
    // Occurrences ascend, so once one leaves too little room, all later ones do too.
    if (p + seq.size() > tokens_.size()) return false;
    size_t k = 1;
    while (k < seq.size() && tokens_[p + k] == std::string_view(seq[k])) ++k;
    if (k == seq.size()) return true;
  }
  return false;
}

// True for one to three digits, one comma or point, then exactly three digits, as in "1,234" or
// "12.500", which read either as a fraction or as thousands; "12,5" and "1234,567" give false.
bool ambiguousNumberToken(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size() && isASCIIDigit(text[i])) ++i;
  if (i < 1 || i > 3 || i >= text.size()) return false;
  if (text[i] != ',' && text[i] != '.') return false;
  std::string_view rest = text.substr(i + 1);
  if (rest.size() != 3) return false;
  for (char c : rest) {
    if (!isASCIIDigit(c)) return false;
  }
  return true;
}

// Lists the spellings under which x may appear in text, each marked with whether its number part
// is ambiguous; for 1234.5 these are "1234.5", "1234,5", the forms with a trailing zero, "1
// 234.5", "1 234,5", "1,234.5", "1.234,5", and forms of 1234.5/1e3 followed by each thousands
// word.
std::vector<numberForm> numberVariants(double x) {
  std::vector<numberForm> out;
  if (!std::isfinite(x)) return out;
  auto add = [&out](std::string text, std::string_view number) {
    bool ambiguous = ambiguousNumberToken(number);
    out.push_back(numberForm{std::move(text), ambiguous});
  };
  auto addPlain = [&add](std::string text) {
    std::string number = text;
    add(std::move(text), number);
  };

  const std::string t = base::FormatFloatPlain(x);
  const auto [integer, fraction] = splitAtPoint(t);
  const std::string i(integer), f(fraction);
  const size_t d = integerDigits(integer);
  if (!f.empty()) {
    addPlain(i + "." + f);
    // The comma form is skipped when the integer part has at most three digits and the fraction
    // exactly three, since "1,234" grounds as thousands; for 1.234 only "1.234" (flagged
    // ambiguous), "1.2340" and "1,2340" remain.
    if (d >= 4 || f.size() != 3) addPlain(i + "," + f);
    addPlain(i + "." + f + "0");
    addPlain(i + "," + f + "0");
  } else {
    addPlain(i);
  }
  if (d > 3) {
    for (char sep : {' ', ',', '.'}) {
      std::string g = grouped(integer, sep);
      if (f.empty()) {
        addPlain(g);
        continue;
      }
      // A separator already used for grouping is not also used as the decimal mark, so
      // "1,234,567,5" is never produced.
      if (sep != '.') addPlain(g + "." + f);
      if (sep != ',') addPlain(g + "," + f);
    }
  }
  for (const scaleWords& sw : kScaleWords) {
    const double s = x / sw.scale;
    if (!(std::fabs(s) >= 1 && std::fabs(s) < kMaxScaled)) continue;
    const std::string st = base::FormatFloatPlain(s);
    const auto [si, sf] = splitAtPoint(st);
    // Same rule as for unscaled numbers: the decimal comma is left out where it would read as
    // thousands.
    const bool comma = !sf.empty() && !(integerDigits(si) <= 3 && sf.size() == 3);
    std::string sc;
    if (comma) sc = std::string(si) + "," + std::string(sf);
    for (size_t k = 0; k < sw.count; ++k) {
      // Ambiguity is judged on the number part only, so "1.234 млн" is flagged like "1.234".
      add(st + " " + std::string(sw.words[k]), st);
      if (comma) add(sc + " " + std::string(sw.words[k]), sc);
    }
  }
  return out;
}

// Tries forms in the order numberVariants lists them and reports the first that occurs as a token
// sequence; numberGrounder does the same against a prebuilt index.
grounding groundNumberInfo(std::string_view text, double x) {
  std::vector<std::string_view> tokens = sourceTokens(text);
  for (const numberForm& form : numberVariants(x)) {
    std::vector<std::string_view> seq = sourceTokens(form.text);
    if (tokensOccur(std::span<const std::string_view>(tokens),
                    std::span<const std::string_view>(seq))) {
      return {.found = true, .ambiguous = form.ambiguous};
    }
  }
  return {};
}

// Tokenizes each form once, so one grounder can be held against the document and many fragments.
numberGrounder::numberGrounder(double x) : x_(x), forms_(numberVariants(x)) {
  seqs_.reserve(forms_.size());
  for (const numberForm& f : forms_) seqs_.push_back(ownedTokens(f.text));
}

grounding numberGrounder::In(const tokenIndex& text) const {
  for (size_t k = 0; k < forms_.size(); ++k) {
    if (text.Contains(seqs_[k])) return {.found = true, .ambiguous = forms_[k].ambiguous};
  }
  return {};
}

// A plan row needs a plan marker and no correction marker; a correction row needs a correction
// marker, plan markers or not; any other kind, "fact" included, needs neither.
bool kindConsistentWithAnchor(std::string_view kind, std::span<const std::string> tokens) {
  const bool plan = anyTokenWithPrefix(tokens, kPlanMarkers);
  const bool correction = anyTokenWithPrefix(tokens, kCorrectionMarkers);
  if (kind == "plan") return plan && !correction;
  if (kind == "correction") return correction;
  return !plan && !correction;
}

// The text as given comes first; when it parses as a date, the ISO, dotted (zero-padded and
// unpadded day and month) and slashed layouts of its local calendar date follow, with duplicates
// left out.
std::vector<std::string> dateValueVariants(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  std::optional<base::Time> t = parser::TryParseDate(text);
  if (!t) return out;
  const base::Civil c = t->Local();
  const std::string y = fourDigits(c.year), m = twoDigits(c.month), d = twoDigits(c.day);
  const std::string layouts[] = {
      y + "-" + m + "-" + d,
      d + "." + m + "." + y,
      std::to_string(c.day) + "." + std::to_string(c.month) + "." + y,
      d + "/" + m + "/" + y,
      y + "/" + m + "/" + d,
  };
  for (const std::string& v : layouts) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// Booleans give "true" or "false", and text cells their text or date layouts; any other cell gives
// no sequences, and variants that tokenize to nothing are dropped, so callers skip such cells.
std::vector<std::vector<std::string>> valueTokenSeqs(parser::Type type, const parser::Cell& cell) {
  std::vector<std::string> variants;
  if (cell.IsBool()) {
    variants.emplace_back(cell.Bool() ? "true" : "false");
  } else if (cell.IsText()) {
    if (type == parser::Type::kDate) {
      variants = dateValueVariants(cell.Text());
    } else {
      variants.emplace_back(cell.Text());
    }
  }
  std::vector<std::vector<std::string>> out;
  for (const std::string& v : variants) {
    std::vector<std::string> seq = lowerTokens(v);
    if (!seq.empty()) out.push_back(std::move(seq));
  }
  return out;
}

}  // namespace orvinta::llm::internal
