#include "runart/runart.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/number.h"
#include "base/parallel.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "transform/spec_json.h"

namespace orvinta::runart {

namespace {

// A stored table as read. The table reader takes the written form straight
// from the tokens into columns; whatever it declines stays a document, which
// the tree decoder turns into the table or the message once the checks of
// the artifact as a whole have passed.
struct tableDoc {
  std::optional<parser::Table> table;
  jsonx::Value doc;  // when table is absent
};

bool JSONDecodeTokens(jsonx::Tag<tableDoc>, jsonx::Tokenizer& tz, const jsonx::Token& first,
                      tableDoc& out) {
  parser::Table t;
  if (!parser::ReadTableTokens(tz, first, t)) return false;
  out.table = std::move(t);
  out.doc = jsonx::Value();
  return true;
}

base::Expected<void> JSONDecode(jsonx::Tag<tableDoc>, const jsonx::Value& v, tableDoc& out) {
  out.table.reset();
  out.doc = v;
  return {};
}

void JSONEncode(jsonx::Writer& w, const tableDoc& t) {
  if (t.table) {
    parser::JSONEncode(w, *t.table);
  } else {
    w.Tree(t.doc);
  }
}

// A dataset record as read.
struct datasetDoc {
  std::string Name;
  std::string Description;
  tableDoc Table;
  std::vector<semantics::ColumnSemantics> Semantics;
  std::string ObservationUnit;
};
constexpr auto JSONFields(jsonx::Tag<datasetDoc>) {
  return internal::DatasetRecordFields<datasetDoc>();
}

// The artifact as read: Artifact's members, with datasetDoc records.
struct artifactDoc {
  int64_t FormatVersion = 0;
  std::string CreatedAt;
  std::string Tool;
  std::string Version;
  std::string Commit;
  std::string Model;
  std::string BaseURL;
  std::string Track;
  std::string Lang;
  std::optional<std::map<std::string, std::string>> PromptVersions;
  InputInfo Input;
  std::string RegistrySHA256;
  std::vector<datasetDoc> Datasets;
  std::optional<plan::Page> Page;
  std::optional<render::RunMeta> RunMeta;
  std::optional<std::vector<results::Result>> Registry;
  std::string FindingsKind;
  std::vector<render::ProvenanceDataset> Provenance;
  std::string Title;
  std::optional<plan::Brief> Brief;
  std::vector<Phase> Phases;
  std::vector<Operation> Operations;
};
constexpr auto JSONFields(jsonx::Tag<artifactDoc>) {
  return internal::ArtifactFields<artifactDoc>();
}

// The last member of an object whose key is name, matched as the table
// reader matches it (exactly or without regard to letter case).
std::optional<jsonx::Value> member(const jsonx::Value& obj, std::string_view name) {
  std::optional<jsonx::Value> found;
  for (const jsonx::Member& m : obj.Members()) {
    if (base::EqualFold(m.key, name)) found = m.value;
  }
  return found;
}

// The first number cell of a stored table document that does not fit a
// 64-bit float, as the loader's message; nothing when there is none.
std::optional<base::Error> unfitNumber(std::string_view dataset, const jsonx::Value& doc) {
  if (!doc.IsObject()) return std::nullopt;
  std::vector<std::string_view> names;
  if (auto cols = member(doc, "columns"); cols && cols->IsArray()) {
    for (const jsonx::Value& c : cols->Elements()) {
      std::optional<jsonx::Value> name = c.IsObject() ? member(c, "name") : std::nullopt;
      names.push_back(name ? name->String() : std::string_view());
    }
  }
  if (auto rows = member(doc, "rows"); rows && rows->IsArray()) {
    size_t r = 0;
    for (const jsonx::Value& row : rows->Elements()) {
      ++r;
      size_t c = 0;
      for (const jsonx::Value& cell : row.Elements()) {
        if (c < names.size() && cell.IsNumber() && !jsonx::AsFloat(cell)) {
          return base::Error("runart: dataset " + base::Quote(dataset) + ": column " +
                             base::Quote(names[c]) + ", row " + std::to_string(r) + ": number " +
                             std::string(cell.NumberText()) + " does not fit a 64-bit float");
        }
        ++c;
      }
    }
  }
  return std::nullopt;
}

// Turns a stored table document into a table whose number cells are 64-bit
// floats. A number that does not convert is refused with the dataset, the
// column and the row (from 1) named: the table model has no place for it.
// A table that decodes holds no such number, so the documents are searched
// for one only when decoding fails.
base::Expected<parser::Table> normalizeTableCells(std::string_view dataset,
                                                  const jsonx::Value& doc) {
  parser::Table table;
  if (auto ok = parser::JSONDecode(jsonx::Tag<parser::Table>{}, doc, table); !ok) {
    if (std::optional<base::Error> unfit = unfitNumber(dataset, doc)) {
      return base::Unexpected(std::move(*unfit));
    }
    return base::Unexpected(
        base::WithPrefix("runart: dataset " + base::Quote(dataset) + ": table: ", ok.error()));
  }
  return table;
}

}  // namespace

plan::PageRules Artifact::PageRules() const {
  plan::PageRules rules;
  rules.Lang = Lang;
  rules.VisualizationOnly = Track != "analysis";
  if (Track != "analysis") return rules;
  rules.FindingsKind = FindingsKind;
  // The writer leaves an empty registry out, so a missing one is the empty
  // registry the run validated against: no fact can be backed.
  std::map<std::string, results::Result> evidence;
  if (Registry) {
    for (const results::Result& r : *Registry) evidence.insert_or_assign(r.ID, r);
  }
  rules.Evidence = std::move(evidence);
  return rules;
}

namespace {

constexpr jsonx::WriteOptions kLayout{.layout = jsonx::Layout::kIndent};

// The artifact as it is written: version 0 as 1, an empty registry as none.
// Copies only when something changes.
template <class F>
auto withWrittenForm(const Artifact& a, F&& encode) {
  if (a.FormatVersion != 0 && !(a.Registry && a.Registry->empty())) return encode(a);
  Artifact copy = a;
  if (copy.FormatVersion == 0) copy.FormatVersion = kFormatVersion;
  if (copy.Registry && copy.Registry->empty()) copy.Registry.reset();
  return encode(copy);
}

// The reference encoding into w.
void encodeReference(jsonx::Writer& w, const Artifact& artifact) {
  withWrittenForm(artifact, [&w](const Artifact& a) {
    jsonx::Encode(w, a);
    return 0;
  });
}

// The first error of the reference encoding, found without keeping its
// text.
base::Error referenceError(const Artifact& artifact) {
  jsonx::Writer w(kLayout, [](std::string_view) -> base::Expected<void> { return {}; });
  encodeReference(w, artifact);
  auto done = std::move(w).Finish();
  if (done) return base::Error("runart: marshal: the artifact's rows failed to encode");
  return base::WithPrefix("runart: marshal: ", done.error());
}

// How the indented writer lays out the rows of a table in the artifact: they
// stand at depth 5 (the document, "datasets", the record, "table", "rows"),
// each row on its own line and each cell on one line below it.
constexpr std::string_view kFirstRow = "\n          [";
constexpr std::string_view kNextRow = ",\n          [";
constexpr std::string_view kFirstCell = "\n            ";
constexpr std::string_view kNextCell = ",\n            ";
constexpr std::string_view kRowEnd = "\n          ]";
constexpr std::string_view kRowsEnd = "\n        ";  // the writer adds the "]"

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                             1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};

// Writes digits of u (at least minDigits, zero-padded on the left) ending at
// end; returns where they begin.
char* digitsBefore(char* end, uint64_t u, int minDigits) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
    --minDigits;
  } while (u != 0 || minDigits > 0);
  return p;
}

// The fraction digits tried before the general formatter takes over: data
// with more of them is rare, and each try costs a division.
constexpr int kMaxFractionDigits = 8;

// The shortest text of a finite, non-integer v that has at most
// kMaxFractionDigits digits after the point, written at p; nullptr when v
// is not such a number (or lies where the test is not exact), for the
// general formatter to take. For k fraction digits in turn, m = v * 10^k
// rounded is the only candidate, and m / 10^k == v tells exactly whether
// its decimal reads back as v (both operands are exact, and the division
// rounds correctly). The candidate is the right one while v * 10^k stays
// below 2^50 and v's spacing times 10^k at most 1/2: then at most one
// decimal of k fraction digits reads back as v, and the product's rounding
// error cannot move the candidate off it. The first k that passes gives
// the fewest digits, so its decimal is the shortest form the general
// formatter finds, laid out the same plain way.
char* writeFewDecimals(char* p, double v) {
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 0x1p50)) return nullptr;
  // The next double up: a is positive and finite here.
  const double spacing = std::bit_cast<double>(std::bit_cast<uint64_t>(a) + 1) - a;
  for (int k = 1; k <= kMaxFractionDigits; ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 0x1p50 || spacing * kPow10[k] > 0.5) return nullptr;
    const double m = std::nearbyint(scaled);
    if (m / kPow10[k] != a) continue;
    const auto digits = static_cast<uint64_t>(m);
    const auto unit = static_cast<uint64_t>(kPow10[k]);
    if (digits % 10 == 0) return nullptr;  // a shorter k would have passed
    char buf[40];
    char* end = buf + sizeof buf;
    char* frac = digitsBefore(end, digits % unit, k);
    char* start = digitsBefore(frac, digits / unit, 1);
    if (std::signbit(v)) *p++ = '-';
    const size_t whole = static_cast<size_t>(frac - start);
    std::memcpy(p, start, whole);
    p += whole;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(k));
    return p + k;
  }
  return nullptr;
}

// The most bytes a number cell takes ("-2.2250738585072014e-308" is 24).
constexpr size_t kMaxNumberBytes = 32;

// Writes a number cell at p as the writer gives it; nullptr for a NaN or an
// infinity. Integers of up to 53 bits have their own digits as their
// shortest form, and numbers of a few decimals are found exactly without
// the general formatter; both are the most common cells. scratch holds the
// general formatter's text.
char* writeNumber(char* p, double v, std::string& scratch) {
  if (!std::isfinite(v)) return nullptr;
  if (std::fabs(v) < 0x1p53 && v == std::trunc(v)) {
    if (v == 0) {
      if (std::signbit(v)) *p++ = '-';
      *p++ = '0';
      return p;
    }
    return std::to_chars(p, p + kMaxNumberBytes, static_cast<int64_t>(v)).ptr;
  }
  if (char* end = writeFewDecimals(p, v)) return end;
  scratch.clear();
  base::AppendJSONFloat(scratch, v);
  std::memcpy(p, scratch.data(), scratch.size());
  return p + scratch.size();
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The cells a block of rows is gathered into before it is written.
constexpr size_t kBlockCells = 2048;

// Appends the text of rows [begin, end) of t with the separators the writer
// puts before them; last adds what stands between the last row and the
// closing bracket. False at the first cell the writer refuses (the text is
// then incomplete). The rows are read a block at a time column by column,
// which the columnar storage serves far faster than cell by cell along a
// row; each row is laid out into room made for its longest possible text.
bool appendRows(std::string& out, const parser::Table& t, size_t begin, size_t end, bool last) {
  const size_t cols = t.ColumnCount();
  const size_t blockRows = std::max<size_t>(1, kBlockCells / std::max<size_t>(1, cols));
  std::vector<parser::Cell> block(blockRows * cols);
  std::string scratch;
  const size_t fixedRowBytes = kNextRow.size() + kRowEnd.size() + 1 +
                               cols * (kNextCell.size() + std::max<size_t>(kMaxNumberBytes, 5));
  for (size_t b = begin; b < end; b += blockRows) {
    const size_t n = std::min(blockRows, end - b);
    for (size_t c = 0; c < cols; ++c) {
      const parser::ColumnData& data = t.Data(c);
      for (size_t i = 0; i < n; ++i) block[i * cols + c] = data.At(b + i);
    }
    for (size_t i = 0; i < n; ++i) {
      const parser::Cell* row = block.data() + i * cols;
      size_t room = fixedRowBytes;
      for (size_t c = 0; c < cols; ++c) {
        if (row[c].IsText()) room += jsonx::MaxStringBytes(row[c].Text().size());
      }
      bool ok = true;
      const size_t old = out.size();
      out.resize_and_overwrite(old + room, [&](char* buf, size_t) {
        char* p = put(buf + old, b + i == 0 ? kFirstRow : kNextRow);
        if (cols == 0) {
          *p++ = ']';
          return static_cast<size_t>(p - buf);
        }
        for (size_t c = 0; c < cols; ++c) {
          p = put(p, c == 0 ? kFirstCell : kNextCell);
          const parser::Cell& cell = row[c];
          switch (cell.Kind()) {
            case parser::CellKind::kNull:
              p = put(p, "null");
              break;
            case parser::CellKind::kNumber:
              if (char* e = writeNumber(p, cell.Number(), scratch)) {
                p = e;
              } else {
                ok = false;
                return static_cast<size_t>(p - buf);
              }
              break;
            case parser::CellKind::kBool:
              p = put(p, cell.Bool() ? "true" : "false");
              break;
            case parser::CellKind::kText:
              p = jsonx::WriteString(p, cell.Text());
              break;
          }
        }
        p = put(p, kRowEnd);
        return static_cast<size_t>(p - buf);
      });
      if (!ok) return false;
    }
  }
  if (last) out += kRowsEnd;
  return true;
}

// Row chunks in flight per thread: enough that no thread waits for the
// writer while it keeps up, few enough that memory stays at a few chunks.
constexpr size_t kChunksPerThread = 3;

// Encodes the rows of t in chunks on the pool and hands them to out in
// order. Whichever thread finishes the chunk that is next in line writes it,
// and any finished chunks after it, while the other threads encode; a thread
// does not start a chunk more than the window ahead of the next one to be
// written, so finished text waiting for its turn stays bounded. With one
// thread this is encode, write, encode, write on the caller.
class rowStream {
 public:
  rowStream(const parser::Table& t, size_t chunkCells, const jsonx::Sink& out)
      : table_(t),
        rowsPerChunk_(std::max<size_t>(1, chunkCells / std::max<size_t>(1, t.ColumnCount()))),
        chunks_(base::ChunkCount(t.RowCount(), rowsPerChunk_)),
        window_(std::max<size_t>(1, kChunksPerThread * base::ThreadCount())),
        out_(out),
        slots_(window_) {}

  // The sink's error; encoded is false when a cell failed to encode.
  base::Expected<void> Run(bool& encoded) {
    base::ParallelFor(chunks_, [this](size_t i) { chunk(i); });
    encoded = !encodeFailed_;
    if (sinkError_) return base::Unexpected(*sinkError_);
    return {};
  }

 private:
  struct slot {
    std::string text;
    bool ready = false;
  };

  // A chunk that throws (an allocation or the sink) fails the stream, so that
  // no other chunk waits for it to be written.
  void chunk(size_t i) {
    try {
      encodeChunk(i);
    } catch (...) {
      std::lock_guard lock(mu_);
      thrown_ = true;
      room_.notify_all();
      throw;
    }
  }

  void encodeChunk(size_t i) {
    std::string text;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return failed() || i < next_ + window_; });
      if (failed()) return;
      if (!spare_.empty()) {
        text = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    text.clear();
    const size_t begin = i * rowsPerChunk_;
    const size_t end = std::min(table_.RowCount(), begin + rowsPerChunk_);
    const bool ok = appendRows(text, table_, begin, end, i + 1 == chunks_);

    std::unique_lock lock(mu_);
    if (!ok) {
      encodeFailed_ = true;
      room_.notify_all();
      return;
    }
    slot& s = slots_[i % window_];
    s.text = std::move(text);
    s.ready = true;
    if (writing_) return;  // the writer at work takes it in turn
    writing_ = true;
    while (!failed() && slots_[next_ % window_].ready) {
      slot& head = slots_[next_ % window_];
      std::string piece = std::move(head.text);
      head.ready = false;
      lock.unlock();
      auto written = out_(piece);
      lock.lock();
      if (!written) sinkError_ = written.error();
      piece.clear();
      spare_.push_back(std::move(piece));
      ++next_;
      room_.notify_all();
    }
    writing_ = false;
  }

  bool failed() const { return encodeFailed_ || thrown_ || sinkError_.has_value(); }

  const parser::Table& table_;
  const size_t rowsPerChunk_;
  const size_t chunks_;
  const size_t window_;
  const jsonx::Sink& out_;

  std::mutex mu_;
  std::condition_variable room_;  // next_ moved, or the stream failed
  std::vector<slot> slots_;       // chunk i waits in slot i % window_
  std::vector<std::string> spare_;
  size_t next_ = 0;  // the next chunk to be written
  bool writing_ = false;
  bool encodeFailed_ = false;
  bool thrown_ = false;
  std::optional<base::Error> sinkError_;
};

// Stands between the writer and the sink. The writer leaves the rows of
// each table out (their array looks empty to it) and marks where they
// belong; when the writer's text reaches a mark, the rows are streamed to
// the sink at that place.
class splicer {
 public:
  splicer(const jsonx::Sink& out, size_t chunkCells) : out_(out), chunkCells_(chunkCells) {}

  // The rows of t belong after the writer's text so far, of which pending
  // bytes have not been handed over yet.
  void Mark(size_t pending, const parser::Table& t) {
    marks_.push_back(mark{handed_ + pending, &t});
  }

  base::Expected<void> Write(std::string_view text) {
    while (!marks_.empty() && marks_.front().at - handed_ <= text.size()) {
      const size_t cut = marks_.front().at - handed_;
      ORVINTA_RETURN_IF_ERROR(pass(text.substr(0, cut)));
      handed_ += cut;
      text.remove_prefix(cut);
      const parser::Table& t = *marks_.front().table;
      marks_.pop_front();
      bool encoded = true;
      auto ok = rowStream(t, chunkCells_, out_).Run(encoded);
      if (!ok) {
        sinkError_ = ok.error();
        return ok;
      }
      if (!encoded) {
        rowsFailed_ = true;
        return base::Unexpected("runart: a table cell failed to encode");
      }
    }
    handed_ += text.size();
    return pass(text);
  }

  const std::optional<base::Error>& SinkError() const { return sinkError_; }
  bool RowsFailed() const { return rowsFailed_; }
  bool Pending() const { return !marks_.empty(); }

 private:
  struct mark {
    size_t at;
    const parser::Table* table;
  };

  base::Expected<void> pass(std::string_view text) {
    if (text.empty()) return {};
    auto ok = out_(text);
    if (!ok) sinkError_ = ok.error();
    return ok;
  }

  const jsonx::Sink& out_;
  const size_t chunkCells_;
  size_t handed_ = 0;  // bytes of the writer's text received so far
  std::deque<mark> marks_;
  std::optional<base::Error> sinkError_;
  bool rowsFailed_ = false;
};

// The writing form of the artifact: its members by reference, in the
// artifact's key table, with each table's rows handed to the splicer.
template <class T>
struct ref {
  const T* value = nullptr;
};

template <class T>
base::Expected<void> JSONDecode(jsonx::Tag<ref<T>>, const jsonx::Value&, ref<T>&) {
  return base::Unexpected("runart: the writing form is not read");
}

template <class T>
void JSONEncode(jsonx::Writer& w, const ref<T>& r) {
  jsonx::Encode(w, *r.value);
}

// Empty as the writer's kOmitEmpty judges the member itself.
template <class T>
bool JSONIsEmpty(const ref<T>& r) {
  const T& v = *r.value;
  if constexpr (requires(const T& x) { x.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires(const T& x) { x.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

struct tableOut {
  const parser::Table* table = nullptr;
  splicer* rows = nullptr;
};

base::Expected<void> JSONDecode(jsonx::Tag<tableOut>, const jsonx::Value&, tableOut&) {
  return base::Unexpected("runart: the writing form is not read");
}

// The table as parser::JSONEncode writes it, its rows left to the splicer.
void JSONEncode(jsonx::Writer& w, const tableOut& t) {
  const parser::Table& table = *t.table;
  w.BeginObject();
  w.Key("columns");
  jsonx::Encode(w, table.Columns());
  w.Key("rows");
  w.BeginArray();
  if (table.RowCount() > 0) t.rows->Mark(w.Text().size(), table);
  w.EndArray();
  if (!table.Inference().empty()) {
    w.Key("inference");
    jsonx::Encode(w, table.Inference());
  }
  w.EndObject();
}

struct datasetOut {
  ref<std::string> Name;
  ref<std::string> Description;
  tableOut Table;
  ref<std::vector<semantics::ColumnSemantics>> Semantics;
  ref<std::string> ObservationUnit;
};
constexpr auto JSONFields(jsonx::Tag<datasetOut>) {
  return internal::DatasetRecordFields<datasetOut>();
}

struct artifactOut {
  ref<int64_t> FormatVersion;
  ref<std::string> CreatedAt;
  ref<std::string> Tool;
  ref<std::string> Version;
  ref<std::string> Commit;
  ref<std::string> Model;
  ref<std::string> BaseURL;
  ref<std::string> Track;
  ref<std::string> Lang;
  ref<std::optional<std::map<std::string, std::string>>> PromptVersions;
  ref<InputInfo> Input;
  ref<std::string> RegistrySHA256;
  std::vector<datasetOut> Datasets;
  ref<std::optional<plan::Page>> Page;
  ref<std::optional<render::RunMeta>> RunMeta;
  ref<std::optional<std::vector<results::Result>>> Registry;
  ref<std::string> FindingsKind;
  ref<std::vector<render::ProvenanceDataset>> Provenance;
  ref<std::string> Title;
  ref<std::optional<plan::Brief>> Brief;
  ref<std::vector<Phase>> Phases;
  ref<std::vector<Operation>> Operations;
};
constexpr auto JSONFields(jsonx::Tag<artifactOut>) {
  return internal::ArtifactFields<artifactOut>();
}

const int64_t kWrittenVersion = kFormatVersion;
const std::optional<std::vector<results::Result>> kNoRegistry;

artifactOut writingForm(const Artifact& a, splicer& rows) {
  artifactOut o;
  o.FormatVersion.value = a.FormatVersion == 0 ? &kWrittenVersion : &a.FormatVersion;
  o.CreatedAt.value = &a.CreatedAt;
  o.Tool.value = &a.Tool;
  o.Version.value = &a.Version;
  o.Commit.value = &a.Commit;
  o.Model.value = &a.Model;
  o.BaseURL.value = &a.BaseURL;
  o.Track.value = &a.Track;
  o.Lang.value = &a.Lang;
  o.PromptVersions.value = &a.PromptVersions;
  o.Input.value = &a.Input;
  o.RegistrySHA256.value = &a.RegistrySHA256;
  o.Datasets.reserve(a.Datasets.size());
  for (const DatasetRecord& d : a.Datasets) {
    o.Datasets.push_back(datasetOut{{&d.Name},
                                    {&d.Description},
                                    tableOut{&d.Table, &rows},
                                    {&d.Semantics},
                                    {&d.ObservationUnit}});
  }
  o.Page.value = &a.Page;
  o.RunMeta.value = &a.RunMeta;
  o.Registry.value = a.Registry && a.Registry->empty() ? &kNoRegistry : &a.Registry;
  o.FindingsKind.value = &a.FindingsKind;
  o.Provenance.value = &a.Provenance;
  o.Title.value = &a.Title;
  o.Brief.value = &a.Brief;
  o.Phases.value = &a.Phases;
  o.Operations.value = &a.Operations;
  return o;
}

}  // namespace

namespace internal {

base::Expected<void> EncodeChunked(const Artifact& artifact, const jsonx::Sink& sink,
                                   size_t chunkBytes, size_t rowChunkCells) {
  splicer rows(sink, rowChunkCells == 0 ? kRowChunkCells : rowChunkCells);
  const artifactOut form = writingForm(artifact, rows);
  jsonx::Writer w(
      kLayout, [&rows](std::string_view text) { return rows.Write(text); }, chunkBytes);
  jsonx::Encode(w, form);
  auto done = std::move(w).Finish();
  if (rows.SinkError()) return base::Unexpected(*rows.SinkError());
  // The first error in the document is the reference's: a refused cell may
  // lie before an error the writer met on its own, and the writer stops
  // handing text over, rows included, at its first error.
  if (!done || rows.RowsFailed()) return base::Unexpected(referenceError(artifact));
  if (rows.Pending()) return base::Unexpected("runart: marshal: rows left unwritten");
  return {};
}

base::Expected<std::string> MarshalReference(const Artifact& artifact) {
  jsonx::Writer w(kLayout);
  encodeReference(w, artifact);
  auto text = std::move(w).Finish();
  if (!text) return base::Unexpected(base::WithPrefix("runart: marshal: ", text.error()));
  return text;
}

base::Expected<void> EncodeReference(const Artifact& artifact, const jsonx::Sink& sink) {
  jsonx::Writer w(kLayout, sink);
  encodeReference(w, artifact);
  auto done = std::move(w).Finish();
  if (!done) return base::Unexpected(base::WithPrefix("runart: marshal: ", done.error()));
  return {};
}

}  // namespace internal

base::Expected<void> Encode(const Artifact& artifact, const jsonx::Sink& sink, size_t chunkBytes) {
  return internal::EncodeChunked(artifact, sink, chunkBytes, 0);
}

base::Expected<std::string> Marshal(const Artifact& artifact) {
  std::string text;
  ORVINTA_RETURN_IF_ERROR(Encode(artifact, [&text](std::string_view chunk) -> base::Expected<void> {
    text.append(chunk);
    return {};
  }));
  return text;
}

base::Expected<Artifact> Load(std::string_view data) {
  artifactDoc doc;
  if (auto ok = jsonx::Unmarshal(data, doc); !ok) {
    return base::Unexpected(base::WithPrefix("runart: ", ok.error()));
  }
  if (doc.FormatVersion != kFormatVersion) {
    return base::Unexpected("runart: unsupported format version " +
                            std::to_string(doc.FormatVersion) + " (this binary writes and reads " +
                            std::to_string(kFormatVersion) + ")");
  }
  if (!doc.Page && !doc.Brief) return base::Unexpected("runart: artifact has no page");
  if (doc.Datasets.empty()) return base::Unexpected("runart: artifact has no datasets");

  Artifact a;
  a.Datasets.reserve(doc.Datasets.size());
  for (datasetDoc& d : doc.Datasets) {
    parser::Table table;
    if (d.Table.table) {
      table = std::move(*d.Table.table);
    } else {
      ORVINTA_ASSIGN_OR_RETURN(table, normalizeTableCells(d.Name, d.Table.doc));
    }
    d.Table = tableDoc();  // a document's tree goes as soon as it is read
    a.Datasets.push_back(DatasetRecord{std::move(d.Name), std::move(d.Description),
                                       std::move(table), std::move(d.Semantics),
                                       std::move(d.ObservationUnit)});
  }
  a.FormatVersion = doc.FormatVersion;
  a.CreatedAt = std::move(doc.CreatedAt);
  a.Tool = std::move(doc.Tool);
  a.Version = std::move(doc.Version);
  a.Commit = std::move(doc.Commit);
  a.Model = std::move(doc.Model);
  a.BaseURL = std::move(doc.BaseURL);
  a.Track = std::move(doc.Track);
  a.Lang = std::move(doc.Lang);
  a.PromptVersions = std::move(doc.PromptVersions);
  a.Input = std::move(doc.Input);
  a.RegistrySHA256 = std::move(doc.RegistrySHA256);
  a.Page = std::move(doc.Page);
  a.RunMeta = std::move(doc.RunMeta);
  a.Registry = std::move(doc.Registry);
  a.FindingsKind = std::move(doc.FindingsKind);
  a.Provenance = std::move(doc.Provenance);
  a.Title = std::move(doc.Title);
  a.Brief = std::move(doc.Brief);
  a.Phases = std::move(doc.Phases);
  a.Operations = std::move(doc.Operations);
  return a;
}

}  // namespace orvinta::runart
