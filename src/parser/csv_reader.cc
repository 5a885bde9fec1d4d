// The CSV reader: delimiter choice, the plain record reader, and the fast
// reader that builds typed columns straight from the decoded input, a large
// input in chunks on every core.

#include "parser/csv_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/big_alloc.h"
#include "base/parallel.h"
#include "base/utf8.h"
#include "parser/internal/build.h"
#include "parser/internal/csv.h"
#include "parser/internal/detect.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

base::Error fieldCountError(int64_t line) {
  return base::Error("record on line " + std::to_string(line) + ": wrong number of fields");
}

// The text after a leading byte order mark.
std::string_view withoutBOM(std::string_view text) {
  return text.starts_with(kBOM) ? text.substr(kBOM.size()) : text;
}

// The delimiter is chosen from the first 64 KiB of the text, a leading byte
// order mark counted in them: after a mark only 65,533 bytes are sampled.
std::string_view delimiterSample(std::string_view text) {
  size_t start = text.starts_with(kBOM) ? kBOM.size() : 0;
  return text.substr(start, kSampleBytes - start);
}

// ---- The plain record reader ----

// Lines as the record reader sees them: each with its "\n" (a "\r" before it
// dropped), the last one without; a "\r" at the very end is dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool next(std::string& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      line.assign(text_.substr(pos_));
      pos_ = text_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line.assign(text_.substr(pos_, nl + 1 - pos_));
      pos_ = nl + 1;
      if (line.size() >= 2 && line[line.size() - 2] == '\r') line.erase(line.size() - 2, 1);
    }
    ++lines_;
    return true;
  }
  int64_t lines() const { return lines_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int64_t lines_ = 0;
};

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Reads one record; false at the end of the input.
bool readRecord(LineReader& in, char delim, CSVRecord& rec) {
  std::string buf;
  std::string_view line;
  for (;;) {
    if (!in.next(buf)) return false;
    if (buf.size() != lengthNL(buf)) break;  // an empty line is no record
  }
  rec.fields.clear();
  rec.line = in.lines();
  line = buf;
  std::string next;  // the following line of a quoted field
  for (;;) {
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(delim);
      if (i != std::string_view::npos) {
        rec.fields.emplace_back(line.substr(0, i));
        line.remove_prefix(i + 1);
        continue;
      }
      rec.fields.emplace_back(line.substr(0, line.size() - lengthNL(line)));
      return true;
    }
    line.remove_prefix(1);
    std::string field;
    for (;;) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        field.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        if (!line.empty() && line[0] == '"') {
          field.push_back('"');
          line.remove_prefix(1);
        } else if (!line.empty() && line[0] == delim) {
          line.remove_prefix(1);
          rec.fields.push_back(std::move(field));
          break;
        } else if (line.size() == lengthNL(line)) {
          rec.fields.push_back(std::move(field));
          return true;
        } else {
          field.push_back('"');
        }
      } else if (!line.empty()) {
        field.append(line);
        if (!in.next(next)) {
          rec.fields.push_back(std::move(field));
          return true;
        }
        buf.swap(next);
        line = buf;
      } else {
        rec.fields.push_back(std::move(field));  // never closed: runs to the end
        return true;
      }
    }
  }
}

// ---- The fast splitter ----

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// High bit set in each byte of w equal to the byte of pattern (the lowest
// such bit is exact; higher ones may be false after a match).
inline uint64_t bytesEqual(uint64_t w, uint64_t pattern) {
  uint64_t x = w ^ pattern;
  return (x - kOnes) & ~x & kHighs;
}

// The first byte in [p, end) that is the delimiter or a line feed, or end.
inline const char* findFieldEnd(const char* p, const char* end, char delim) {
  const uint64_t d = kOnes * static_cast<unsigned char>(delim);
  const uint64_t nl = kOnes * static_cast<unsigned char>('\n');
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t m = bytesEqual(w, d) | bytesEqual(w, nl);
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < end && *p != delim && *p != '\n') ++p;
  return p;
}

// How a run of the splitter ended.
enum class SplitEnd : uint8_t {
  kLimit,    // at a record start at or past the limit, or at the end of the text
  kStopped,  // onRecord asked to stop
  kAborted,  // a quoted field was still open at the bound
};

// Splits text into records and fields by the same rules as readRecord without
// copying: a field's value views the text, or, when it held a doubled quote
// or a line break written "\r\n", a scratch buffer valid until the next field.
// A splitter that stopped resumes at the record after the one it stopped on,
// and a copy of it resumes there too.
class Splitter {
 public:
  Splitter(std::string_view text, char delim)
      : Splitter(text.data(), text.data() + text.size(), delim, 1) {}
  // Reading the text that ends at end from begin, a record start (outside
  // quotes), which lies on line `line`.
  Splitter(const char* begin, const char* end, char delim, int64_t line)
      : p_(begin), end_(end), delim_(delim), line_(line) {}

  // Where the next record starts (or empty lines before it), and its line.
  const char* pos() const { return p_; }
  int64_t line() const { return line_; }

  // Calls onField(index, value) for each field of each record and
  // onRecord(fieldCount, startLine) after each record, until a record would
  // start at or past limit (the end of the text without one) or onRecord
  // returns false. A quoted field still open at bound, short of the end of
  // the text, aborts the run inside its record (its earlier fields passed
  // on); at the end of the text a field that was never closed just ends.
  template <class OnField, class OnRecord>
  SplitEnd run(OnField&& onField, OnRecord&& onRecord, const char* limit = nullptr,
               const char* bound = nullptr) {
    const char* p = p_;
    const char* const end = end_;
    if (limit == nullptr) limit = end;
    if (bound == nullptr) bound = end;
    const char delim = delim_;
    int64_t line = line_;
    SplitEnd how = SplitEnd::kLimit;
    while (p < end && p < limit) {
      if (*p == '\n') {
        ++p;
        ++line;
        continue;
      }
      if (*p == '\r' && (p + 1 == end || p[1] == '\n')) {
        p = p + 1 == end ? end : p + 2;
        ++line;
        continue;
      }
      const int64_t recLine = line;
      size_t index = 0;
      for (;;) {
        if (p >= end || *p != '"') {
          const char* q = findFieldEnd(p, end, delim);
          if (q < end && *q == delim) {
            onField(index++, std::string_view(p, static_cast<size_t>(q - p)));
            p = q + 1;
            continue;
          }
          const char* fe = q;
          if (fe > p && fe[-1] == '\r') --fe;
          onField(index++, std::string_view(p, static_cast<size_t>(fe - p)));
          if (q < end) ++line;
          p = q < end ? q + 1 : end;
          break;
        }
        std::string_view value;
        const QuotedEnd qe = quoted(p, line, bound, value);
        if (qe == QuotedEnd::kOpen) {
          how = SplitEnd::kAborted;
          break;
        }
        onField(index++, value);
        if (qe == QuotedEnd::kRecord) break;
      }
      if (how == SplitEnd::kAborted) break;
      if (!onRecord(index, recLine)) {
        how = SplitEnd::kStopped;
        break;
      }
    }
    p_ = p;
    line_ = line;
    return how;
  }

 private:
  enum class QuotedEnd : uint8_t { kField, kRecord, kOpen };

  // The quoted field whose opening quote is at p: its value, and p after it
  // (past the delimiter or line end that closed it). kOpen when the field is
  // still open at bound short of the end of the text.
  inline QuotedEnd quoted(const char*& p, int64_t& line, const char* bound,
                          std::string_view& value) {
    const char* const end = end_;
    const char delim = delim_;
    const char* start = ++p;
    bool copy = false;
    QuotedEnd how = QuotedEnd::kField;
    const char* contentEnd = nullptr;
    for (;;) {
      while (p < bound && *p != '"' && *p != '\n' && *p != '\r') ++p;
      if (p >= bound) {
        if (bound < end) return QuotedEnd::kOpen;
        contentEnd = end;  // never closed
        if (contentEnd > start && contentEnd[-1] == '\r') copy = true;
        how = QuotedEnd::kRecord;
        break;
      }
      char c = *p;
      if (c == '\n') {
        ++line;
        ++p;
        continue;
      }
      if (c == '\r') {
        if (p + 1 < end && p[1] == '\n') copy = true;
        ++p;
        continue;
      }
      const char* n = p + 1;
      if (n < end && *n == '"') {
        copy = true;
        p = n + 1;
        continue;
      }
      if (n < end && *n == delim) {
        contentEnd = p;
        p = n + 1;
        break;
      }
      if (n == end || *n == '\n' || (*n == '\r' && (n + 1 == end || n[1] == '\n'))) {
        contentEnd = p;
        how = QuotedEnd::kRecord;
        if (n < end && *n == '\r') ++n;
        if (n < end) ++line;
        p = n < end ? n + 1 : end;
        break;
      }
      ++p;  // an ordinary quote
    }
    std::string_view content(start, static_cast<size_t>(contentEnd - start));
    value = copy ? unescape(content, contentEnd == end) : content;
    return how;
  }

  std::string_view unescape(std::string_view content, bool atEnd) {
    scratch_.clear();
    for (size_t i = 0; i < content.size(); ++i) {
      char c = content[i];
      if (c == '"' && i + 1 < content.size() && content[i + 1] == '"') {
        scratch_.push_back('"');
        ++i;
      } else if (c == '\r' && ((i + 1 < content.size() && content[i + 1] == '\n') ||
                               (atEnd && i + 1 == content.size()))) {
        // dropped, as at every line end
      } else {
        scratch_.push_back(c);
      }
    }
    return scratch_;
  }

  const char* p_;
  const char* end_;
  char delim_;
  int64_t line_;  // the line p_ lies on
  std::string scratch_;
};

// The line feeds in [p, end) plus one: at least the records there, and seldom
// more, so that column buffers are reserved once and never copied, and end
// where their last row ends.
size_t estimateRows(const char* p, const char* end) {
  size_t lines = 0;
  size_t n = static_cast<size_t>(end - p);
  // A byte-wide counter per block of fewer than 256 bytes, a multiple of 16,
  // lets the compiler count 16 bytes in three instructions.
  constexpr size_t kBlock = 240;
  while (n >= kBlock) {
    uint8_t c = 0;
    for (size_t i = 0; i < kBlock; ++i) c += p[i] == '\n';
    lines += c;
    p += kBlock;
    n -= kBlock;
  }
  for (size_t i = 0; i < n; ++i) lines += p[i] == '\n';
  return lines + 1;
}

// ---- Slices of the body ----
//
// The body (the records after the header) is read in slices, each from a
// record start to the first record start at or past a limit, typed and
// stored column by column as if it were the whole body; the slices are then
// joined in order. A large body is cut into chunks at line starts and the
// chunks are read at once, each on the guess that it starts outside quotes;
// the guesses are checked in order, and the body is read on from the first
// wrong one as one more slice.

// One column of a slice. A column is built speculatively in the type of its
// first value; when a value of another kind turns up it is deferred, and its
// cells and diagnostic are made in a second pass once the type over the whole
// body is known. The builders live apart, so that a wide table's columns cost
// little until they hold a value.
struct ColumnState {
  enum class Mode : uint8_t { kPending, kTyped, kDeferred };
  Mode mode = Mode::kPending;
  KindStats stats;
  size_t pendingNulls = 0;
  std::unique_ptr<ColumnBuilder> builder;
  std::unique_ptr<DiagBuilder> diag;  // while the column is text throughout
  // The builder's column, finished as soon as its slice is read, so that its
  // table of interned texts goes while the other slices are still read.
  ColumnPtr part;

  void finish() {
    if (builder == nullptr) return;
    part = builder->Finish();
    builder.reset();
  }
};

struct Slice {
  const char* begin = nullptr;
  const char* resume = nullptr;  // the record start where reading stopped
  int64_t lines = 0;             // lines from begin to resume
  size_t rows = 0;
  // The line, counted from begin's as 0, of the first record with the wrong
  // number of fields; reading stopped there.
  std::optional<int64_t> badLine;
  bool aborted = false;  // a quoted field ran past the bound: nothing here counts
  std::vector<ColumnState> cols;
};

// The blocks of one column that the slices of a body fill side by side, one
// for each cell size, mapped when a slice first needs it.
struct ColumnSlots {
  std::once_flag wideOnce, narrowOnce;
  std::shared_ptr<internal::SlotBlock> wide, narrow;
};

// What every slice of one body shares.
struct Body {
  TextHeap heap;
  const char* textBegin = nullptr;  // the text after a byte order mark
  const char* textEnd = nullptr;
  char delim = ',';
  size_t width = 0;
  // The interning bounds of a slice's text columns. The bytes are a body's
  // share of a column's, so that its chunks together copy about as much as
  // one column. The count is a whole column's: a chunk that gave up at a
  // share of it would leave a column of a few thousand distinct dates or
  // codes to be interned again after the join, cell by cell on one thread,
  // which cost more than reading all the chunks.
  size_t internTexts = ColumnBuilder::kMaxInternedTexts;
  size_t internBytes = ColumnBuilder::kMaxInternedBytes;
  // A body read in chunks lays each column out in blocks of slotRows cells:
  // a slice from the record start after the body's n-th line feed fills the
  // cells from n on, one for each of its records, so that the slices lie in
  // order and the join leaves them where they are. Null for a body read in
  // one piece.
  std::unique_ptr<ColumnSlots[]> slots;
  size_t slotRows = 0;

  // The block of column col for cells of type; null without slots or when
  // the system refuses the mapping (the slice's cells go to the heap then).
  std::shared_ptr<internal::SlotBlock> slotBlock(size_t col, Type type) const {
    if (slots == nullptr) return nullptr;
    ColumnSlots& c = slots[col];
    const size_t cell = ColumnBuilder::CellBytes(type);
    std::once_flag& once = cell == 1 ? c.narrowOnce : c.wideOnce;
    std::shared_ptr<internal::SlotBlock>& block = cell == 1 ? c.narrow : c.wide;
    std::call_once(once, [&] { block = internal::SlotBlock::Make(slotRows * cell); });
    return block;
  }

  std::unique_ptr<ColumnBuilder> textBuilder(size_t rows) const {
    auto b = std::make_unique<ColumnBuilder>(Type::kString, heap);
    b->Reserve(rows);
    b->InternTexts(internTexts, internBytes);
    return b;
  }
};

class SliceReader {
 public:
  SliceReader(const Body& body, Slice& slice) : body_(body), slice_(slice) {}

  // Reads from begin to the first record start at or past limit; a quoted
  // field open at bound aborts the slice. rows is at least the records
  // starting before limit; with the body's slots, the slice's cells start at
  // slot and take no more than rows.
  void read(const char* begin, const char* limit, const char* bound, size_t rows, size_t slot) {
    slot_ = slot;
    read(begin, limit, bound, rows);
  }
  void read(const char* begin, const char* limit, const char* bound) {
    read(begin, limit, bound, estimateRows(begin, limit));
  }

 private:
  void read(const char* begin, const char* limit, const char* bound, size_t reserve) {
    Slice& s = slice_;
    s.begin = begin;
    s.cols.resize(body_.width);
    reserve_ = reserve;
    size_t rows = 0;
    std::vector<ColumnState>& cols = s.cols;
    const size_t width = body_.width;
    Splitter split(begin, body_.textEnd, body_.delim, 0);
    const SplitEnd how = split.run(
        // Inline at each of the splitter's calls: a call per field cost more
        // than the value's own work.
        [&](size_t i, std::string_view v) __attribute__((always_inline)) {
          if (i < width) addValue(i, cols[i], rows + 1, v);
        },
        [&](size_t count, int64_t line) {
          if (count != width) {
            s.badLine = line;
            return false;
          }
          ++rows;
          return true;
        },
        limit, bound);
    s.aborted = how == SplitEnd::kAborted;
    s.rows = rows;
    s.resume = split.pos();
    s.lines = split.line();
    for (ColumnState& c : cols) c.finish();
  }

  void startBuilder(size_t col, ColumnState& c, Type type) {
    c.builder = std::make_unique<ColumnBuilder>(type, body_.heap);
    c.builder->ReserveIn(body_.slotBlock(col, type), slot_, reserve_);
    // Texts of few distinct values are copied once each, so that the table
    // need not keep the whole input alive.
    if (type == Type::kString || type == Type::kDate) {
      c.builder->InternTexts(body_.internTexts, body_.internBytes);
    }
    for (size_t k = 0; k < c.pendingNulls; ++k) c.builder->AppendNull();
  }

  [[gnu::always_inline]] void addValue(size_t col, ColumnState& c, size_t row,
                                       std::string_view raw) {
    std::string_view v = trimSpace(raw);
    if (v.empty()) {
      if (c.mode == ColumnState::Mode::kTyped) {
        c.builder->AppendNull();
      } else if (c.mode == ColumnState::Mode::kPending) {
        ++c.pendingNulls;
      }
      return;
    }
    // A column of numbers so far most likely continues with a plain number,
    // read in one scan (the input may be loaded past the value's end).
    double number = 0;
    bool quick = false;
    if (c.mode == ColumnState::Mode::kTyped && c.stats.first == Type::kNumber) {
      const char* limit =
          v.data() >= body_.textBegin && v.data() <= body_.textEnd ? body_.textEnd : nullptr;
      quick = quickNumber(v, number, limit);
    }
    Type kind = quick ? Type::kNumber : textKindInline(v);
    c.stats.add(KindOf{kind, true});
    if (c.mode == ColumnState::Mode::kDeferred) return;
    if (c.mode == ColumnState::Mode::kPending) {
      c.mode = ColumnState::Mode::kTyped;
      startBuilder(col, c, kind);
      if (kind == Type::kString) c.diag = std::make_unique<DiagBuilder>(std::nullopt);
    } else if (kind != c.stats.first) {
      c.mode = ColumnState::Mode::kDeferred;
      c.builder.reset();
      c.diag.reset();
      return;
    }
    switch (kind) {
      case Type::kNumber:
        c.builder->AppendNumber(quick ? number : *parseNumberText(v));
        break;
      case Type::kBoolean:
        c.builder->AppendBool(v[0] == 't');
        break;
      case Type::kDate:
        c.builder->AppendText(v);
        break;
      case Type::kString:
        c.builder->AppendText(v);
        c.diag->observeText(static_cast<int64_t>(row), v);
        break;
    }
  }

  const Body& body_;
  Slice& slice_;
  size_t reserve_ = 0;
  size_t slot_ = 0;
};

// The second pass over one slice for the columns that are text over the
// whole body although some of their values are of another kind: their text
// cells, and the diagnostic of their values under the column's candidate.
void retypeSlice(const Body& body, Slice& s, std::span<const size_t> columns,
                 std::span<const std::optional<Type>> candidates) {
  std::vector<ColumnState*> byIndex(body.width, nullptr);
  for (size_t k = 0; k < columns.size(); ++k) {
    ColumnState& c = s.cols[columns[k]];
    c.part.reset();
    c.builder = body.textBuilder(s.rows);
    c.diag = std::make_unique<DiagBuilder>(candidates[k]);
    byIndex[columns[k]] = &c;
  }
  struct finishAll {
    std::span<ColumnState*> cols;
    ~finishAll() {
      for (ColumnState* c : cols) {
        if (c != nullptr) c->finish();
      }
    }
  } finished{byIndex};
  if (s.rows == 0) return;
  size_t row = 0;
  Splitter split(s.begin, body.textEnd, body.delim, 0);
  split.run(
      [&](size_t i, std::string_view raw) {
        if (i >= byIndex.size() || byIndex[i] == nullptr) return;
        ColumnState& c = *byIndex[i];
        std::string_view v = trimSpace(raw);
        if (v.empty()) {
          c.builder->AppendNull();
          return;
        }
        c.builder->AppendText(v);
        c.diag->observeText(static_cast<int64_t>(row + 1), v);
      },
      [&](size_t, int64_t) { return ++row < s.rows; });
}

// A column of n missing cells in the layout of type.
ColumnPtr missingCells(Type type, size_t n) {
  ColumnBuilder b(type);
  b.Reserve(n);
  for (size_t k = 0; k < n; ++k) b.AppendNull();
  return b.Finish();
}

// The table of the header's names over the body's slices, joined in order.
// The second pass reads the input again, which may have changed in between
// (a mapped file that someone writes into): each column part must have a
// cell for every record that the first pass found in its slice, or the table
// is refused.
base::Expected<Table> joinSlices(const Body& body, std::vector<Slice>& slices,
                                 std::vector<std::string>& names,
                                 const std::function<void()>& betweenPasses) {
  const size_t width = body.width;
  std::vector<int64_t> rowsBefore(slices.size() + 1, 0);
  for (size_t j = 0; j < slices.size(); ++j) {
    rowsBefore[j + 1] = rowsBefore[j] + static_cast<int64_t>(slices[j].rows);
  }
  const auto rows = static_cast<size_t>(rowsBefore.back());

  // The kinds over the whole body decide each column's type; a text column
  // with a candidate kind takes its cells and diagnostic from a second pass.
  // The first slice's stats take in the others', and a body without records
  // has no stats: a wide table's columns cost little here.
  static const KindStats kNoValues;
  auto statsOf = [&](size_t i) -> const KindStats& {
    return slices.empty() ? kNoValues : slices[0].cols[i].stats;
  };
  std::vector<size_t> mixed;
  std::vector<std::optional<Type>> candidates;
  bool anyMissing = false;
  for (size_t i = 0; i < width; ++i) {
    for (size_t j = 1; j < slices.size(); ++j)
      slices[0].cols[i].stats.merge(slices[j].cols[i].stats);
    const KindStats& st = statsOf(i);
    if (st.total == 0) anyMissing = true;
    if (st.type() != Type::kString) continue;
    if (std::optional<Type> candidate = st.candidate()) {
      mixed.push_back(i);
      candidates.push_back(candidate);
    }
  }
  std::vector<bool> isMixed(width, false);
  for (size_t i : mixed) isMixed[i] = true;
  if (betweenPasses) betweenPasses();
  if (!mixed.empty()) {
    base::ParallelFor(slices.size(),
                      [&](size_t j) { retypeSlice(body, slices[j], mixed, candidates); });
  }

  // Columns without any value are alike: one text column of nulls serves
  // them all.
  ColumnPtr allMissing = anyMissing ? missingCells(Type::kString, rows) : nullptr;
  std::vector<ColumnPtr> data(width);
  std::vector<std::unique_ptr<ColumnDiag>> diags(width);
  std::atomic<bool> uneven = false;
  base::ParallelFor(width, [&](size_t i) {
    const KindStats& st = statsOf(i);
    if (st.total == 0) {
      data[i] = allMissing;
      return;
    }
    const Type type = st.type();
    std::vector<ColumnPtr> parts;
    parts.reserve(slices.size());
    std::optional<DiagBuilder> diag;
    if (type == Type::kString) diag.emplace(st.candidate());
    for (size_t j = 0; j < slices.size(); ++j) {
      ColumnState& c = slices[j].cols[i];
      parts.push_back(c.part ? std::move(c.part) : missingCells(type, slices[j].rows));
      if (parts.back()->Size() != slices[j].rows) {
        uneven.store(true, std::memory_order_relaxed);
        return;
      }
      if (diag && c.diag) diag->append(*c.diag, rowsBefore[j]);
      c.diag.reset();
    }
    data[i] = ColumnBuilder::Concat(parts);
    // Each slice interned its texts within its share of the bounds of a
    // column; the column's texts as a whole may still fit them, and then the
    // table need not keep the input alive.
    if (slices.size() > 1 && (type == Type::kString || type == Type::kDate)) {
      data[i] = ColumnBuilder::Intern(std::move(data[i]));
    }
    // The slices' buffers on the heap are many and mid-sized, so the
    // allocator keeps them once freed; handed back now, they do not sit
    // beside the joined columns for the rest of the run. Cells in the
    // body's blocks need no such care: the joined column keeps their memory.
    if (slices.size() > 1 && (body.slotRows == 0 || isMixed[i])) base::TrimFreedMemory();
    if (diag) {
      if (std::optional<ColumnDiag> d = diag->finish(names[i], st)) {
        diags[i] = std::make_unique<ColumnDiag>(std::move(*d));
      }
    }
  });

  std::vector<Column> columns;
  std::vector<ColumnDiag> inference;
  columns.reserve(width);
  for (size_t i = 0; i < width; ++i) {
    columns.push_back(Column{std::move(names[i]), statsOf(i).type()});
    if (diags[i]) inference.push_back(std::move(*diags[i]));
  }
  if (uneven.load(std::memory_order_relaxed)) return base::Unexpected(ErrInputChanged());
  return Table::Make(std::move(columns), std::move(data), std::move(inference), rows);
}

// The automatic chunk size of a body: about a 64th of it, so that every
// core gets several chunks to read, but at least kMinChunkBytes and
// kChunkBytesPerColumn for each column, so that a chunk's column states stay
// small beside its records.
constexpr size_t kMinChunkBytes = size_t{1} << 20;
constexpr size_t kChunkBytesPerColumn = 512;
constexpr size_t kChunksPerBody = 64;

class FastReader {
 public:
  // chunkBytes 0 reads the body in one piece.
  FastReader(TextHeap heap, size_t start, char delim, size_t chunkBytes,
             std::function<void()> betweenPasses = {})
      : text_(std::string_view(*heap).substr(start)),
        chunkBytes_(chunkBytes),
        betweenPasses_(std::move(betweenPasses)) {
    body_.heap = std::move(heap);
    body_.textBegin = text_.data();
    body_.textEnd = text_.data() + text_.size();
    body_.delim = delim;
  }

  base::Expected<Table> read() {
    Splitter header(text_, body_.delim);
    if (!readHeader(header)) {
      return base::Unexpected(base::WithPrefix("parser: csv: ", ErrEmptyInput()));
    }
    if (auto ok = ValidateColumnNames(names_); !ok) {
      // The records are read before the names are judged, so a record with
      // the wrong field count further on is still the error; all that is
      // left to do for it is counting fields.
      if (auto bad = fieldCountFault(header)) {
        return base::Unexpected(base::WithPrefix("parser: csv: ", *bad));
      }
      return base::Unexpected(base::WithPrefix("parser: csv: ", ok.error()));
    }
    std::vector<Slice> slices;
    if (auto bad = readBody(header.pos(), header.line(), slices)) {
      return base::Unexpected(base::WithPrefix("parser: csv: ", *bad));
    }
    // The slots held the blocks for the slices to come; from now on only the
    // cells in them do, so that a block no column keeps goes with its parts.
    body_.slots.reset();
    auto table = joinSlices(body_, slices, names_, betweenPasses_);
    if (!table) return base::Unexpected(base::WithPrefix("parser: csv: ", table.error()));
    return table;
  }

 private:
  // The first record: the column names, trimmed, and the width every record
  // must have. Leaves split at the record after it; false when there is none.
  bool readHeader(Splitter& split) {
    names_.reserve(headerFieldsHint());
    bool found = false;
    split.run([&](size_t, std::string_view v) { names_.emplace_back(trimSpace(v)); },
              [&](size_t count, int64_t) {
                found = true;
                body_.width = count;
                return false;
              });
    return found;
  }

  // The fields of the first line that holds anything, counted outside
  // quotes: the header's width unless a quoted name spans lines.
  size_t headerFieldsHint() const {
    size_t from = text_.find_first_not_of("\r\n");
    if (from == std::string_view::npos) return 0;
    size_t to = text_.find('\n', from);
    bool quoted = false;
    return countOutside(text_.substr(from, to == std::string_view::npos ? to : to - from),
                        body_.delim, quoted) +
           1;
  }

  // The first record after the header with another field count, if any.
  std::optional<base::Error> fieldCountFault(Splitter split) {
    std::optional<base::Error> failure;
    split.run([](size_t, std::string_view) {},
              [&](size_t count, int64_t line) {
                if (count == body_.width) return true;
                failure = fieldCountError(line);
                return false;
              });
    return failure;
  }

  // The body from begin, which lies on line `line`, as slices in order, or
  // the first record with the wrong number of fields.
  std::optional<base::Error> readBody(const char* begin, int64_t line, std::vector<Slice>& out) {
    const char* const end = body_.textEnd;
    const size_t bytes = static_cast<size_t>(end - begin);
    size_t chunk = chunkBytes_;
    if (chunk == kAutoChunk) {
      chunk = base::ThreadCount() <= 1 ? 0
                                       : std::max({bytes / kChunksPerBody + 1, kMinChunkBytes,
                                                   body_.width * kChunkBytesPerColumn});
    }
    // Chunks start after a line feed, about chunk bytes apart.
    std::vector<const char*> starts = {begin};
    if (chunk > 0) {
      for (size_t at = chunk; at < bytes; at += chunk) {
        const char* from = std::max(begin + at, starts.back());
        const void* nl = std::memchr(from, '\n', static_cast<size_t>(end - from));
        if (nl == nullptr) break;
        const char* next = static_cast<const char*>(nl) + 1;
        if (next >= end) break;
        if (next > starts.back()) starts.push_back(next);
      }
    }
    const size_t n = starts.size();
    if (n > 1) {
      body_.internBytes = std::max(ColumnBuilder::kMaxInternedBytes / n, kMinInternedBytes);
    }
    auto startAt = [&](size_t k) { return k < n ? starts[k] : end; };
    // The line feeds before each chunk start: a slice from there has no more
    // records than the chunk has line feeds (one more at the end of the
    // body), and its cells start at that many slots.
    std::vector<size_t> feedsBefore(n + 1, 0);
    if (n > 1 && body_.width <= kMaxSlotColumns) {
      base::ParallelFor(
          n, [&](size_t k) { feedsBefore[k + 1] = estimateRows(starts[k], startAt(k + 1)) - 1; });
      for (size_t k = 0; k < n; ++k) feedsBefore[k + 1] += feedsBefore[k];
      body_.slotRows = feedsBefore[n] + 1;
      body_.slots = std::make_unique<ColumnSlots[]>(body_.width);
    }
    // The slots of a slice from the record start at p to the first one at or
    // past limit: the line feeds before p, and room for its records (its line
    // feeds, one more at the body's end). A slice of one whole chunk has its
    // line feeds counted already.
    auto readSlice = [&](Slice& s, const char* p, const char* limit, const char* bound) {
      if (body_.slots == nullptr) {
        SliceReader(body_, s).read(p, limit, bound);
        return;
      }
      const size_t c =
          static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) -
          1;
      const size_t slot = feedsBefore[c] + (estimateRows(starts[c], p) - 1);
      const size_t feeds = p == starts[c] && limit == startAt(c + 1)
                               ? feedsBefore[c + 1] - feedsBefore[c]
                               : estimateRows(p, limit) - 1;
      SliceReader(body_, s).read(p, limit, bound, feeds + (limit == end ? 1 : 0), slot);
    };
    std::vector<Slice> guessed(n);
    if (n > 1) {
      // A chunk's quoted field may run on through the next chunk at most: a
      // longer one (or a wrong guess that reads as one) is left to the
      // reading in order.
      base::ParallelFor(
          n, [&](size_t k) { readSlice(guessed[k], starts[k], startAt(k + 1), startAt(k + 2)); });
    }
    // Each guess holds when the slice before it stopped exactly where it
    // starts; from a wrong one the body is read in order to the next chunk
    // start, with no bound on its quoted fields.
    const char* pos = begin;
    size_t k = 0;
    while (pos < end) {
      while (k < n && starts[k] < pos) ++k;
      Slice s;
      if (n > 1 && k < n && starts[k] == pos && !guessed[k].aborted) {
        s = std::move(guessed[k]);
        ++k;
      } else {
        if (k < n && starts[k] == pos) ++k;
        readSlice(s, pos, startAt(k), end);
      }
      if (s.badLine) return fieldCountError(line + *s.badLine);
      line += s.lines;
      pos = s.resume;
      out.push_back(std::move(s));
      // What the wrong guesses read is of no further use.
      for (size_t j = k; j < n && starts[j] < pos; ++j) guessed[j] = Slice();
    }
    return std::nullopt;
  }

 public:
  static constexpr size_t kAutoChunk = SIZE_MAX;

 private:
  static constexpr size_t kMinInternedBytes = size_t{64} << 10;
  // Wider bodies keep their slices' cells on the heap: two mappings for each
  // column would cost more than they save, and could run into the system's
  // limit on mappings.
  static constexpr size_t kMaxSlotColumns = 1024;

  std::string_view text_;
  size_t chunkBytes_;
  std::function<void()> betweenPasses_;
  Body body_;
  std::vector<std::string> names_;
};

}  // namespace

char detectDelimiter(std::string_view sample) {
  sample = sample.substr(0, kSampleBytes);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= sample.size() && lines.size() < kSampleLines) {
    size_t nl = sample.find('\n', pos);
    std::string_view line =
        sample.substr(pos, nl == std::string_view::npos ? sample.size() - pos : nl - pos);
    // "\r\n" is one line end; a "\r" before the "\n" belongs to no line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trimSpace(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() == 1) {
    char best = ',';
    size_t bestCount = 0;
    for (char d : kDelimiters) {
      bool quoted = false;
      size_t n = countOutside(lines[0], d, quoted);
      if (n > bestCount) {
        best = d;
        bestCount = n;
      }
    }
    return best;
  }
  char best = ',';
  std::optional<size_t> bestTotal;
  for (char d : kDelimiters) {
    bool quoted = false;
    size_t total = 0, hits = 0, considered = 0;
    for (std::string_view line : lines) {
      bool continuation = quoted;
      size_t n = countOutside(line, d, quoted);
      if (continuation) continue;
      ++considered;
      total += n;
      if (n > 0) ++hits;
    }
    bool eligible = hits >= 2 && 5 * hits >= 3 * considered;
    if (eligible && (!bestTotal || total > *bestTotal)) {
      best = d;
      bestTotal = total;
    }
  }
  return best;
}

base::Expected<std::vector<CSVRecord>> readCSVRecords(std::string_view text, char delimiter) {
  std::vector<CSVRecord> out;
  LineReader in(text);
  CSVRecord rec;
  while (readRecord(in, delimiter, rec)) {
    if (!out.empty() && rec.fields.size() != out[0].fields.size()) {
      return base::Unexpected(fieldCountError(rec.line));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

base::Expected<std::vector<CSVRecord>> splitCSVRecords(std::string_view text, char delimiter) {
  std::vector<CSVRecord> out;
  CSVRecord rec;
  std::optional<base::Error> failure;
  Splitter split(text, delimiter);
  split.run([&](size_t, std::string_view v) { rec.fields.emplace_back(v); },
            [&](size_t count, int64_t line) {
              if (!out.empty() && count != out[0].fields.size()) {
                failure = fieldCountError(line);
                return false;
              }
              rec.line = line;
              out.push_back(std::move(rec));
              rec = CSVRecord();
              return true;
            });
  if (failure) return base::Unexpected(*failure);
  return out;
}

base::Expected<Table> parseCSVPlain(std::string input) {
  std::string decoded = DecodeLegacy(std::move(input));
  std::string_view text = withoutBOM(decoded);
  char delim = detectDelimiter(delimiterSample(decoded));
  auto records = readCSVRecords(text, delim);
  if (!records) return base::Unexpected(base::WithPrefix("parser: csv: ", records.error()));
  if (records->empty()) {
    return base::Unexpected(base::WithPrefix("parser: csv: ", ErrEmptyInput()));
  }
  std::vector<std::string> names;
  for (const std::string& f : (*records)[0].fields) names.emplace_back(trimSpace(f));
  RawRows rows;
  std::vector<std::string_view> cells;
  for (size_t r = 1; r < records->size(); ++r) {
    cells.assign((*records)[r].fields.begin(), (*records)[r].fields.end());
    cellsToValues(cells, rows);
  }
  auto table = buildTable(std::move(names), rows);
  if (!table) return base::Unexpected(base::WithPrefix("parser: csv: ", table.error()));
  return table;
}

namespace {

// The reader over text that is valid UTF-8 already.
base::Expected<Table> readDecoded(TextHeap input, size_t chunkBytes,
                                  std::function<void()> betweenPasses = {}) {
  std::string_view text = *input;
  size_t start = text.starts_with(kBOM) ? kBOM.size() : 0;
  char delim = detectDelimiter(delimiterSample(text));
  FastReader reader(std::move(input), start, delim, chunkBytes, std::move(betweenPasses));
  return reader.read();
}

}  // namespace

base::Expected<Table> parseCSV(std::string input) {
  // DecodeLegacy leaves valid UTF-8: no second check of a large input.
  return readDecoded(base::ShareString(DecodeLegacy(std::move(input))), FastReader::kAutoChunk);
}

base::Expected<Table> parseCSV(TextHeap input) {
  return internal::parseCSVChunked(std::move(input), FastReader::kAutoChunk);
}

namespace internal {

base::Expected<Table> parseCSVChunked(TextHeap input, size_t chunkBytes,
                                      std::function<void()> betweenPasses) {
  if (!validUTF8(*input)) input = base::ShareString(DecodeLegacy(std::string(*input)));
  return readDecoded(std::move(input), chunkBytes, std::move(betweenPasses));
}

}  // namespace internal

}  // namespace orvinta::parser
