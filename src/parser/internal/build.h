#pragma once

// Building blocks that every table reader of the package shares: the cell
// kind rules, column typing with its diagnostics, and buildTable, the readers'
// common last step. Not for use outside src/parser.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "parser/parser.h"
#include "parser/raw.h"
#include "parser/table.h"

namespace orvinta::parser {

// Builds a table from column names and raw rows: validates the names (their
// error is returned unchanged), types every column over its non-missing
// values, fills Inference, and converts every value into its cell. Rows
// shorter than the names get missing cells; values beyond the last column are
// dropped. Text values that lie inside heap are referenced, not copied, so a
// reader that owns its decoded input hands it over as heap.
base::Expected<Table> buildTable(std::vector<std::string> names, const RawRows& rows,
                                 TextHeap heap = nullptr);

// Raw values for the texts of one record: each trimmed; an empty result is
// missing, anything else stays text (viewing the given texts).
void cellsToValues(std::span<const std::string_view> cells, RawRows& rows);

// TrimSpace with a fast exit for texts that start and end in visible ASCII.
[[gnu::always_inline]] inline std::string_view trimSpace(std::string_view s) noexcept {
  if (s.empty()) return s;
  auto f = static_cast<unsigned char>(s.front());
  auto l = static_cast<unsigned char>(s.back());
  if (f > ' ' && f < 0x80 && l > ' ' && l < 0x80) return s;
  return base::TrimSpace(s);
}

// ---- Cell kinds ----

struct KindOf {
  Type type = Type::kString;
  bool ok = false;
};

KindOf valueKind(const RawValue& v);
// The kind of a text already trimmed (always ok).
Type textKind(std::string_view trimmed);
// textKind, inline for a text whose first byte starts no other kind than
// kString: no digit, sign, point or the first letter of a boolean.
inline Type textKindInline(std::string_view trimmed) {
  if (!trimmed.empty()) {
    const char c = trimmed[0];
    if (!base::IsASCIIDigit(c) && c != '+' && c != '-' && c != '.' && c != 't' && c != 'f') {
      return Type::kString;
    }
  }
  return textKind(trimmed);
}

// A decimal floating-point literal (optional sign, digits with an optional
// ".", leading and trailing dots allowed, optional exponent) that reads to a
// finite double. Hexadecimal forms, underscores and the words for infinity
// and NaN fail.
bool isNumericLiteral(std::string_view s);
// kNumber or kString for a number literal text (leading zeros, overflow,
// underflow to zero and integers a double cannot hold give kString).
Type numericLiteralKind(std::string_view s);
// True when the nearest double to n, printed in plain notation with its
// shortest digits, reads as n's own digits.
bool exactlyRepresentable(int64_t n);

// "YYYY-MM-DD" that exists in the Gregorian calendar and prints back the same.
bool isISODate(std::string_view s);
// A time value as a date cell: "YYYY-MM-DD" when its own clock reads midnight
// exactly, else RFC 3339 with the fraction's trailing zeros dropped.
std::string formatDate(const base::Time& t);

// The raw value's text form, viewing v's text or buf.
std::string_view textForm(const RawValue& v, std::string& buf);

// base::ParseFloat of a trimmed text, bit for bit; short literals take an
// exact fast path.
std::optional<double> parseNumberText(std::string_view s);

// A plain decimal (optional sign, digits with an optional fraction, at most
// 15 digits, no leading zeros, no exponent): then true, with its value in
// out. Such a text is always of kind number, and out equals parseNumberText
// of it; false says nothing about the text. Bytes from s up to limit (when
// given, at or beyond the end of s) may be loaded, never used.
inline bool quickNumber(std::string_view s, double& out, const char* limit = nullptr) noexcept;
// quickNumber without its inline path.
bool quickNumberSlow(std::string_view s, double& out, const char* limit) noexcept;

namespace quick {
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline constexpr uint64_t kZeros = 0x3030303030303030ULL;
inline constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
}  // namespace quick

// The common case inline: the text after its sign is at most 8 bytes and 8
// bytes can be loaded there, so that one word tells whether it is digits
// with at most one point and gives their value.
[[gnu::always_inline]] inline bool quickNumber(std::string_view s, double& out,
                                               const char* limit) noexcept {
  using namespace quick;
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const auto n = static_cast<size_t>(end - p);
  if (n == 0 || n > 8 || limit == nullptr || limit < end || limit - p < 8) {
    return quickNumberSlow(s, out, limit);
  }
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t keep = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
  // The first point among the n bytes (the lowest match is exact), turned
  // into a '0'; the bytes past the text count as '0' too.
  const uint64_t x = w ^ (kOnes * '.');
  const uint64_t point = (x - kOnes) & ~x & kHighs & keep;
  const unsigned at = point == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(point)) >> 3;
  const uint64_t pointByte = point == 0 ? 0 : uint64_t{0xFF} << (8 * at);
  const uint64_t d = (((w & ~pointByte) | (kZeros & pointByte)) & keep) | (kZeros & ~keep);
  // Any byte that is no digit sets a high bit (the lowest one exactly).
  if ((((d - kZeros) | (d + 0x4646464646464646ULL) | d) & kHighs) != 0) return false;
  const size_t digits = n - (point == 0 ? 0 : 1);
  if (digits == 0) return false;
  if (n >= 2 && p[0] == '0' && p[1] != '.') return false;  // a leading zero
  // The digits without the point, first byte lowest.
  const uint64_t below = point == 0 ? ~uint64_t{0} : (uint64_t{1} << (8 * at)) - 1;
  const uint64_t c = (w & below) | ((w >> 8) & ~below);
  uint64_t v = (c - kZeros) << (8 * (8 - digits));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  double value = static_cast<double>(v);
  const size_t scale = point == 0 ? 0 : n - 1 - at;
  if (scale > 0) value /= kPow10[scale];
  out = negative ? -value : value;
  return true;
}

// ---- Column typing and diagnostics ----

// Hints of text cells: 0 for none, else 1 to 8 in the order they are tested.
int valueHint(std::string_view text);
std::string_view hintText(int hint);

// Kind counts over the non-missing values of one column, in row order.
struct KindStats {
  int64_t total = 0;
  int64_t counts[4] = {};  // by Type; values whose kind has ok
  bool uniform = true;     // every value so far has ok and the first one's kind
  Type first = Type::kString;

  void add(KindOf k) {
    if (total == 0) {
      first = k.type;
      uniform = k.ok;
    } else if (uniform && (!k.ok || k.type != first)) {
      uniform = false;
    }
    ++total;
    if (k.ok) ++counts[static_cast<int>(k.type)];
  }
  // Adds the counts of the values that follow these, as if they had been
  // added one by one.
  void merge(const KindStats& later) {
    if (later.total == 0) return;
    if (total == 0) {
      *this = later;
      return;
    }
    uniform = uniform && later.uniform && later.first == first;
    total += later.total;
    for (int k = 0; k < 4; ++k) counts[k] += later.counts[k];
  }
  // The column type: the shared kind, else kString.
  Type type() const { return total > 0 && uniform ? first : Type::kString; }
  // The non-text kind most values have (boolean, date, number; ties to the
  // earlier), or nothing.
  std::optional<Type> candidate() const;
};

// Collects the diagnostic of one text column from its non-missing values in
// row order; the candidate kind comes from the kind counts of all of them.
class DiagBuilder {
 public:
  explicit DiagBuilder(std::optional<Type> candidate) : candidate_(candidate) {}

  // One text value (untrimmed) of 1-based data row `row`. Inline for the
  // common text that no hint can start with, in a column without a
  // candidate: it changes nothing.
  void observeText(int64_t row, std::string_view text) {
    if (!candidate_ && !text.empty()) {
      const auto f = static_cast<unsigned char>(text[0]);
      if (f > ' ' && f < 0x80 && !base::IsASCIIDigit(static_cast<char>(f)) && f != '+' &&
          f != '-' && f != 'N' && f != 'n') {
        return;
      }
    }
    observeTextSlow(row, text);
  }
  void observeTextSlow(int64_t row, std::string_view text);
  // Any non-missing raw value.
  void observe(int64_t row, const RawValue& v, std::string& buf);

  // Takes in what a builder with the same candidate observed of the values
  // that follow these, its rows numbered from 1 after rowsBefore rows: the
  // result is what this builder would hold had it observed them itself.
  void append(const DiagBuilder& later, int64_t rowsBefore);

  // The diagnostic, when it has reasons or samples.
  std::optional<ColumnDiag> finish(std::string name, const KindStats& stats);

 private:
  std::optional<Type> candidate_;
  std::vector<CellRef> samples_;
  int64_t hintCounts_[9] = {};
  int hintOrder_[9] = {};
  int hintSeen_ = 0;
};

// The column type and diagnostic of column i over the raw rows.
std::pair<Type, std::optional<ColumnDiag>> inferDiag(const std::string& name, const RawRows& rows,
                                                     size_t i);

}  // namespace orvinta::parser
