// The CSV reader: delimiter choice, the plain record reader, and the fast
// two-pass reader that builds typed columns straight from the decoded input.

#include "parser/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/utf8.h"
#include "parser/internal/build.h"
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

// Splits text into records and fields by the same rules as readRecord without
// copying: a field's value views the text, or, when it held a doubled quote
// or a line break written "\r\n", a scratch buffer valid until the next field.
// A splitter that stopped resumes at the record after the one it stopped on,
// and a copy of it resumes there too.
class Splitter {
 public:
  Splitter(std::string_view text, char delim)
      : p_(text.data()), end_(text.data() + text.size()), delim_(delim) {}

  // Calls onField(index, value) for each field of each record and
  // onRecord(fieldCount, startLine) after each record; stops when onRecord
  // returns false.
  template <class OnField, class OnRecord>
  void run(OnField&& onField, OnRecord&& onRecord) {
    const char* p = p_;
    const char* const end = end_;
    const char delim = delim_;
    int64_t line = line_;
    while (p < end) {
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
        // A quoted field.
        const char* start = ++p;
        bool copy = false;
        bool endsRecord = false;
        const char* contentEnd = nullptr;
        for (;;) {
          while (p < end && *p != '"' && *p != '\n' && *p != '\r') ++p;
          if (p >= end) {
            contentEnd = end;  // never closed
            if (contentEnd > start && contentEnd[-1] == '\r') copy = true;
            endsRecord = true;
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
            endsRecord = true;
            if (n < end && *n == '\r') ++n;
            if (n < end) ++line;
            p = n < end ? n + 1 : end;
            break;
          }
          ++p;  // an ordinary quote
        }
        std::string_view content(start, static_cast<size_t>(contentEnd - start));
        onField(index++, copy ? unescape(content, contentEnd == end) : content);
        if (endsRecord) break;
      }
      if (!onRecord(index, recLine)) break;
    }
    p_ = p;
    line_ = line;
  }

 private:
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
  int64_t line_ = 1;  // the line p_ lies on
  std::string scratch_;
};

// ---- The fast reader's column state ----

// One column while the records are split. A column is built speculatively in
// the type of its first value; when a value of another kind turns up it
// becomes text, and its cells and diagnostic are made in a second pass. The
// builders live apart, so that a wide table's columns cost little until they
// hold a value.
struct ColumnState {
  enum class Mode : uint8_t { kPending, kTyped, kDeferred };
  Mode mode = Mode::kPending;
  KindStats stats;
  size_t pendingNulls = 0;
  std::unique_ptr<ColumnBuilder> builder;
  std::unique_ptr<DiagBuilder> diag;  // while the column is text throughout
};

class FastReader {
 public:
  FastReader(TextHeap heap, size_t start, char delim)
      : heap_(std::move(heap)),
        text_(std::string_view(*heap_).substr(start)),
        textEnd_(text_.data() + text_.size()),
        delim_(delim),
        body_(text_, delim) {}

  base::Expected<Table> read() {
    if (!readHeader()) return base::Unexpected(base::WithPrefix("parser: csv: ", ErrEmptyInput()));
    if (auto ok = ValidateColumnNames(names_); !ok) {
      // The records are read before the names are judged, so a record with
      // the wrong field count further on is still the error; all that is
      // left to do for it is counting fields.
      if (auto bad = fieldCountFault()) {
        return base::Unexpected(base::WithPrefix("parser: csv: ", *bad));
      }
      return base::Unexpected(base::WithPrefix("parser: csv: ", ok.error()));
    }
    return readBody();
  }

 private:
  // The first record: the column names, trimmed, and the width every record
  // must have. Leaves body_ at the record after it; false when there is none.
  bool readHeader() {
    names_.reserve(headerFieldsHint());
    bool found = false;
    body_.run([&](size_t, std::string_view v) { names_.emplace_back(trimSpace(v)); },
              [&](size_t count, int64_t) {
                found = true;
                width_ = count;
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
    return countOutside(text_.substr(from, to == std::string_view::npos ? to : to - from), delim_,
                        quoted) +
           1;
  }

  // The first record after the header with another field count, if any.
  std::optional<base::Error> fieldCountFault() {
    std::optional<base::Error> failure;
    Splitter split = body_;
    split.run([](size_t, std::string_view) {},
              [&](size_t count, int64_t line) {
                if (count == width_) return true;
                failure = fieldCountError(line);
                return false;
              });
    return failure;
  }

  base::Expected<Table> readBody() {
    size_t rows = 0;
    std::optional<base::Error> failure;
    reserve_ = estimateRows();
    cols_.resize(width_);
    Splitter split = body_;
    split.run(
        [&](size_t i, std::string_view v) {
          if (i < cols_.size()) addValue(cols_[i], rows + 1, v);
        },
        [&](size_t count, int64_t line) {
          if (count != width_) {
            failure = fieldCountError(line);
            return false;
          }
          ++rows;
          return true;
        });
    if (failure) return base::Unexpected(base::WithPrefix("parser: csv: ", *failure));
    rows_ = rows;
    return finish();
  }

  // The line feeds plus one: at least the record count, and seldom more, so
  // that column buffers are reserved once and never copied, and end where
  // their last row ends.
  size_t estimateRows() const {
    size_t lines = 0;
    const char* p = text_.data();
    size_t n = text_.size();
    while (n > 0) {
      // A narrow counter per block lets the compiler count many bytes at once.
      const size_t block = std::min<size_t>(n, 4096);
      uint32_t c = 0;
      for (size_t i = 0; i < block; ++i) c += p[i] == '\n';
      lines += c;
      p += block;
      n -= block;
    }
    return lines + 1;
  }

  void startBuilder(ColumnState& c, Type type) {
    c.builder = std::make_unique<ColumnBuilder>(type, heap_);
    c.builder->Reserve(reserve_);
    // Texts of few distinct values are copied once each, so that the table
    // need not keep the whole input alive.
    if (type == Type::kString || type == Type::kDate) c.builder->InternTexts();
    for (size_t k = 0; k < c.pendingNulls; ++k) c.builder->AppendNull();
  }

  void addValue(ColumnState& c, size_t row, std::string_view raw) {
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
      const char* limit = v.data() >= text_.data() && v.data() <= textEnd_ ? textEnd_ : nullptr;
      quick = quickNumber(v, number, limit);
    }
    Type kind = quick ? Type::kNumber : textKind(v);
    c.stats.add(KindOf{kind, true});
    if (c.mode == ColumnState::Mode::kDeferred) return;
    if (c.mode == ColumnState::Mode::kPending) {
      c.mode = ColumnState::Mode::kTyped;
      startBuilder(c, kind);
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

  // Text cells and diagnostics of the columns that turned text midway.
  void secondPass() {
    std::vector<size_t> deferred;
    for (size_t i = 0; i < cols_.size(); ++i) {
      ColumnState& c = cols_[i];
      if (c.mode != ColumnState::Mode::kDeferred) continue;
      deferred.push_back(i);
      c.builder = std::make_unique<ColumnBuilder>(Type::kString, heap_);
      c.builder->Reserve(rows_);
      c.builder->InternTexts();
      c.diag = std::make_unique<DiagBuilder>(c.stats.candidate());
    }
    if (deferred.empty()) return;
    std::vector<ColumnState*> byIndex(cols_.size(), nullptr);
    for (size_t i : deferred) byIndex[i] = &cols_[i];
    size_t row = 0;
    Splitter split = body_;
    split.run(
        [&](size_t i, std::string_view raw) {
          if (byIndex[i] == nullptr) return;
          ColumnState& c = *byIndex[i];
          std::string_view v = trimSpace(raw);
          if (v.empty()) {
            c.builder->AppendNull();
            return;
          }
          c.builder->AppendText(v);
          c.diag->observeText(static_cast<int64_t>(row + 1), v);
        },
        [&](size_t, int64_t) { return ++row < rows_; });
  }

  base::Expected<Table> finish() {
    secondPass();
    std::vector<Column> columns;
    std::vector<ColumnPtr> data;
    std::vector<ColumnDiag> inference;
    columns.reserve(width_);
    data.reserve(width_);
    // Columns without any value are alike: one text column of nulls serves
    // them all.
    ColumnPtr allMissing;
    for (size_t i = 0; i < width_; ++i) {
      ColumnState& c = cols_[i];
      Type type = c.stats.type();
      if (c.diag) {
        if (auto d = c.diag->finish(names_[i], c.stats)) inference.push_back(std::move(*d));
      }
      columns.push_back(Column{std::move(names_[i]), type});
      if (c.mode == ColumnState::Mode::kPending) {
        if (allMissing == nullptr) {
          startBuilder(c, Type::kString);
          allMissing = c.builder->Finish();
        }
        data.push_back(allMissing);
      } else {
        data.push_back(c.builder->Finish());
      }
      c.builder.reset();
      c.diag.reset();
    }
    return Table(std::move(columns), std::move(data), std::move(inference), rows_);
  }

  TextHeap heap_;
  std::string_view text_;
  const char* textEnd_;
  char delim_;
  Splitter body_;  // at the first record after the header
  std::vector<std::string> names_;
  std::vector<ColumnState> cols_;
  size_t width_ = 0;
  size_t rows_ = 0;
  size_t reserve_ = 0;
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

base::Expected<Table> parseCSV(std::string input) {
  return parseCSV(std::make_shared<const std::string>(DecodeLegacy(std::move(input))));
}

base::Expected<Table> parseCSV(TextHeap input) {
  if (!base::ValidUTF8(*input)) return parseCSV(std::string(*input));
  std::string_view text = *input;
  size_t start = text.starts_with(kBOM) ? kBOM.size() : 0;
  char delim = detectDelimiter(delimiterSample(text));
  FastReader reader(std::move(input), start, delim);
  return reader.read();
}

}  // namespace orvinta::parser
