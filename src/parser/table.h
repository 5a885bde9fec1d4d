#pragma once

// The table model: named, typed columns and rows of cells.
//
// Storage is columnar and typed, because large files are the normal case:
// a number cell costs 8 bytes, a boolean 1, a text 8 (an offset and length
// into a text heap that the column shares, usually the decoded input itself).
// The row API of the model sits on top: Table::At and Table::Row give Cell
// values, which are cheap 16-byte views.
//
// A Table is immutable once built and cheap to copy: its column list, its
// columns and its diagnostics are shared, so a copy costs the same however
// wide the table, and a derived table (one more column, one column replaced)
// costs no copy of the data. Text views taken from a Table stay valid while
// any Table or column sharing that column's storage is alive.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/big_alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"

namespace orvinta::jsonx {
class Value;
class Writer;
template <class T>
struct Tag;
}  // namespace orvinta::jsonx

namespace orvinta::parser {

// A column type.
enum class Type : uint8_t { kString, kNumber, kBoolean, kDate };

// "string", "number", "boolean", "date".
std::string_view TypeName(Type t) noexcept;
// The type spelled exactly as TypeName gives it; false for any other text.
bool ParseType(std::string_view name, Type& out) noexcept;

enum class CellKind : uint8_t { kNull, kNumber, kBool, kText };

// One cell: null, a 64-bit float, a boolean or a text. A text cell is a view;
// the memory belongs to whoever made the cell (a Table column, a builder, a
// caller's string).
class Cell {
 public:
  constexpr Cell() noexcept : num_(0), meta_(0) {}
  static constexpr Cell Null() noexcept { return Cell(); }
  static Cell Number(double v) noexcept {
    Cell c;
    c.num_ = v;
    c.meta_ = tag(CellKind::kNumber);
    return c;
  }
  static Cell Bool(bool v) noexcept {
    Cell c;
    c.num_ = v ? 1 : 0;
    c.meta_ = tag(CellKind::kBool);
    return c;
  }
  static Cell Text(std::string_view s) noexcept {
    Cell c;
    c.ptr_ = s.data();
    c.meta_ = tag(CellKind::kText) | static_cast<uint64_t>(s.size());
    return c;
  }

  CellKind Kind() const noexcept { return static_cast<CellKind>(meta_ >> 56); }
  bool IsNull() const noexcept { return Kind() == CellKind::kNull; }
  bool IsNumber() const noexcept { return Kind() == CellKind::kNumber; }
  bool IsBool() const noexcept { return Kind() == CellKind::kBool; }
  bool IsText() const noexcept { return Kind() == CellKind::kText; }

  // Each requires the matching kind.
  double Number() const noexcept { return num_; }
  bool Bool() const noexcept { return num_ != 0; }
  std::string_view Text() const noexcept {
    return std::string_view(ptr_, static_cast<size_t>(meta_ & kLenMask));
  }

  // Same kind and value: numbers by ==, texts by bytes. (Grouping keys, where
  // -0 equals 0 and NaN equals itself, are the engine's business.)
  friend bool operator==(const Cell& a, const Cell& b) noexcept;

 private:
  static constexpr uint64_t kLenMask = (uint64_t{1} << 56) - 1;
  static constexpr uint64_t tag(CellKind k) noexcept { return static_cast<uint64_t>(k) << 56; }

  union {
    double num_;
    const char* ptr_;
  };
  uint64_t meta_;
};
static_assert(sizeof(Cell) == 16);

// A column: name (not blank, unique in its table) and type.
struct Column {
  std::string Name;
  ::orvinta::parser::Type Type = ::orvinta::parser::Type::kString;
  friend bool operator==(const Column&, const Column&) = default;
};

// A cell that explains a column diagnostic.
struct CellRef {
  int64_t Row = 0;  // 1-based data row
  std::string Value;
  friend bool operator==(const CellRef&, const CellRef&) = default;
};

// Why a column stayed text.
struct ColumnDiag {
  std::string Name;
  ::orvinta::parser::Type Type = ::orvinta::parser::Type::kString;  // always kString
  std::string Candidate;  // "boolean", "date", "number" or empty
  int64_t Recognized = 0;
  int64_t Total = 0;
  int64_t Unresolved = 0;
  std::vector<std::string> Reasons;
  std::vector<CellRef> Samples;
  friend bool operator==(const ColumnDiag&, const ColumnDiag&) = default;
};

// Bytes that text cells point into: an input kept whole (a string, a mapped
// file), or a heap of copied texts. Immutable once shared.
using TextHeap = base::SharedBytes;

namespace internal {
// Text refs: bit 63 selects the heap (0 shared, 1 own), bits 24-62 hold the
// offset, bits 0-23 the length. Length kTextRefLongLen sends the lookup to
// the long table (offset = pair index); kTextRefNull is a null cell.
inline constexpr uint64_t kTextRefOwnBit = uint64_t{1} << 63;
inline constexpr uint64_t kTextRefLenBits = 24;
inline constexpr uint64_t kTextRefLenMask = (uint64_t{1} << kTextRefLenBits) - 1;
inline constexpr uint64_t kTextRefLongLen = kTextRefLenMask - 1;
inline constexpr uint64_t kTextRefMaxOffset = (uint64_t{1} << 39) - 1;
inline constexpr uint64_t kTextRefNull = ~uint64_t{0};

// How a builder interns its texts. A text of at most kInternKeyBytes is
// known by its key, its bytes in one word (which with its length determine
// it), and hashed from that; a longer one by a hash, of its words
// (base::WordsOf) when it has at most base::kWordBytes. Texts whose key or
// first word cancels the constant share one hash; the table tells them
// apart by their keys or words.
inline constexpr size_t kInternKeyBytes = 8;
inline uint64_t InternKey(std::string_view s) noexcept {
  if (s.size() == 8) return base::Load64(s.data());
  const base::TextWords w = base::WordsOf(s);
  return w.w[0] | w.w[1] << 32;
}
inline uint64_t InternKeyHash(uint64_t key, size_t n) noexcept {
  return base::FoldedMultiply(key ^ 0xE7037ED1A0B428DBULL, 0x8EBC6AF09C88C6E3ULL + n);
}
inline uint64_t InternHash(const base::TextWords& words, size_t n) noexcept {
  return base::FoldedMultiply(words.w[0] ^ 0xE7037ED1A0B428DBULL,
                              words.w[1] ^ (0x8EBC6AF09C88C6E3ULL + n));
}

// One mapping that several builders of one column fill at once, each in a
// range of its own, so that the joined column can keep the memory where the
// cells already lie instead of copying them out. Unmapped with its last user.
class SlotBlock {
 public:
  // A block of bytes of address space, committed as it is touched; null when
  // the system refuses it.
  static std::shared_ptr<SlotBlock> Make(size_t bytes);
  ~SlotBlock();
  SlotBlock(const SlotBlock&) = delete;
  SlotBlock& operator=(const SlotBlock&) = delete;

  char* Data() const noexcept { return data_; }
  size_t Bytes() const noexcept { return bytes_; }

 private:
  SlotBlock(char* data, size_t bytes) noexcept : data_(data), bytes_(bytes) {}
  char* data_;
  size_t bytes_;
};

// The cells of one layout: a growable array of trivially copyable values in
// its own heap memory, or in a range of a SlotBlock that it does not free.
// Outgrowing that range moves the values to the heap.
template <class T>
class CellStore {
  static_assert(std::is_trivially_copyable_v<T>, "cells are moved with memcpy");

 public:
  CellStore() = default;
  CellStore(const CellStore&) = delete;
  CellStore& operator=(const CellStore&) = delete;
  CellStore(CellStore&& o) noexcept { take(o); }
  CellStore& operator=(CellStore&& o) noexcept {
    if (this != &o) {
      freeOwn();
      take(o);
    }
    return *this;
  }
  ~CellStore() { freeOwn(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }

  void push_back(T v) {
    if (size_ == cap_) [[unlikely]]
      grow(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) grow(size_ + n);
    std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
  // Room for n values in heap memory of exactly that size, when there is
  // less.
  void reserve(size_t n) {
    if (n > cap_) relocate(n);
  }
  // Frees the values and the memory.
  void reset() noexcept {
    freeOwn();
    data_ = nullptr;
    size_ = cap_ = 0;
    block_.reset();
  }

  // An empty store placed in block at element at, with room for n values.
  void place(std::shared_ptr<SlotBlock> block, size_t at, size_t n) noexcept {
    reset();
    data_ = reinterpret_cast<T*>(block->Data()) + at;
    cap_ = n;
    block_ = std::move(block);
  }
  const std::shared_ptr<SlotBlock>& block() const noexcept { return block_; }
  // Sets the size of a store whose first n values (n at most its capacity)
  // were written through data().
  void setSize(size_t n) noexcept { size_ = n; }

 private:
  void take(CellStore& o) noexcept {
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    block_ = std::move(o.block_);
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  void freeOwn() noexcept {
    if (block_ == nullptr && data_ != nullptr) base::BigAllocator<T>().deallocate(data_, cap_);
  }
  // Out of line, so that push_back stays small enough to inline: the
  // readers reserve their cells up front.
  [[gnu::noinline]] void grow(size_t need) { relocate(std::max(need, cap_ * 2)); }
  void relocate(size_t n) {
    T* next = base::BigAllocator<T>().allocate(n);
    if (size_ > 0) std::memcpy(next, data_, size_ * sizeof(T));
    freeOwn();
    block_.reset();
    data_ = next;
    cap_ = n;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  std::shared_ptr<SlotBlock> block_;
};
}  // namespace internal

// The cells of one column, typed. A column usually stores exactly the kind its
// type names (plus nulls); one that holds other kinds falls back to a general
// layout, so no cell is ever lost.
class ColumnData {
 public:
  size_t Size() const noexcept { return size_; }
  Cell At(size_t row) const noexcept;  // inline below: the row API's hot path

  // Fast paths: non-null exactly when every cell is a number or null; then
  // Numbers()[i] is the value of row i, and IsNullNumber tells nulls apart.
  const double* Numbers() const noexcept {
    return layout_ == Layout::kNumber ? nums_.data() : nullptr;
  }
  static bool IsNullNumber(double v) noexcept {
    return std::bit_cast<uint64_t>(v) == kNullNumberBits;
  }

  // Bytes of storage held by this column (not counting a shared heap).
  size_t StorageBytes() const noexcept;

 private:
  friend class ColumnBuilder;
  enum class Layout : uint8_t { kNumber, kBool, kText, kGeneral };

  // Every case At does not handle inline: long texts, empty texts without a
  // heap, the general layout.
  Cell atSlow(size_t row) const noexcept;

  // A signalling-NaN pattern that arithmetic never produces marks a null in a
  // number column; a genuine NaN with this exact pattern is stored as the
  // canonical quiet NaN instead.
  static constexpr uint64_t kNullNumberBits = 0x7FF400000DEAD001ULL;

  Layout layout_ = Layout::kNumber;
  size_t size_ = 0;
  internal::CellStore<double> nums_;    // kNumber: null is a reserved NaN pattern
  internal::CellStore<uint8_t> bools_;  // kBool: 0, 1, 2 = null; kGeneral: the cell kinds
  internal::CellStore<uint64_t> refs_;  // kText: text refs; kGeneral: payloads
  std::vector<uint64_t> longs_;         // text refs too long for the packed form: offset, length
  TextHeap shared_;                     // texts that lie in a heap given by the caller
  std::shared_ptr<const std::string> own_;  // texts copied by the builder
  // The first bytes of the two heaps, or null without one.
  const char* sharedBase_ = nullptr;
  const char* ownBase_ = nullptr;
};

inline Cell ColumnData::At(size_t row) const noexcept {
  switch (layout_) {
    case Layout::kNumber: {
      double v = nums_[row];
      return IsNullNumber(v) ? Cell::Null() : Cell::Number(v);
    }
    case Layout::kBool: {
      uint8_t b = bools_[row];
      return b == 2 ? Cell::Null() : Cell::Bool(b == 1);
    }
    case Layout::kText: {
      uint64_t ref = refs_[row];
      uint64_t len = ref & internal::kTextRefLenMask;
      if (ref != internal::kTextRefNull && len < internal::kTextRefLongLen) {
        const char* heap = (ref & internal::kTextRefOwnBit) != 0 ? ownBase_ : sharedBase_;
        if (heap != nullptr) {
          uint64_t off = (ref & ~internal::kTextRefOwnBit) >> internal::kTextRefLenBits;
          return Cell::Text(std::string_view(heap + off, len));
        }
      }
      return atSlow(row);
    }
    case Layout::kGeneral:
      break;
  }
  return atSlow(row);
}

using ColumnPtr = std::shared_ptr<const ColumnData>;

// Builds one column, cell by cell.
class ColumnBuilder {
 public:
  // sharedHeap, when given, is memory that appended texts may already lie in;
  // such texts are referenced, not copied. Every other text is copied.
  explicit ColumnBuilder(Type type, TextHeap sharedHeap = nullptr);

  void Reserve(size_t rows);
  // Reserve in block, which holds cells of CellBytes(type) bytes: the rows
  // from cell at on, which no other builder writes. Concat then joins parts
  // that lie in order in one block where they lie. A null block reserves on
  // the heap.
  void ReserveIn(std::shared_ptr<internal::SlotBlock> block, size_t at, size_t rows);
  static size_t CellBytes(Type type) noexcept { return type == Type::kBoolean ? 1 : 8; }
  void AppendNull();
  // Inline for the common case of a value of the column's own layout.
  [[gnu::always_inline]] void AppendNumber(double v) {
    if (data_.layout_ == ColumnData::Layout::kNumber && !ColumnData::IsNullNumber(v)) {
      data_.nums_.push_back(v);
      ++data_.size_;
      return;
    }
    appendNumberSlow(v);
  }
  void AppendBool(bool v) {
    if (data_.layout_ == ColumnData::Layout::kBool) {
      data_.bools_.push_back(v ? 1 : 0);
      ++data_.size_;
      return;
    }
    appendBoolSlow(v);
  }
  void AppendText(std::string_view s) {
    // Straight to the table of a text column that interns, and inline for a
    // text that lies in the shared heap of a text column.
    if (data_.layout_ == ColumnData::Layout::kText && interning_) {
      appendInternedText(s);
      return;
    }
    const auto at = reinterpret_cast<uintptr_t>(s.data());
    if (data_.layout_ == ColumnData::Layout::kText && !s.empty() && at >= sharedBegin_ &&
        at + s.size() <= sharedEnd_ && s.size() < internal::kTextRefLongLen &&
        at - sharedBegin_ <= internal::kTextRefMaxOffset) {
      data_.refs_.push_back((at - sharedBegin_) << internal::kTextRefLenBits | s.size());
      ++data_.size_;
      sharedUsed_ = true;
      return;
    }
    appendTextSlow(s);
  }
  void Append(const Cell& c);

  // From now on each distinct text is copied into the column's own heap once
  // and its later cells refer to that copy, so that a column of few distinct
  // values does not keep the shared heap alive. Past maxTexts distinct texts
  // or maxBytes of them the column goes back to referencing the shared heap;
  // the cells are the same either way.
  void InternTexts(size_t maxTexts = kMaxInternedTexts, size_t maxBytes = kMaxInternedBytes);

  size_t Size() const noexcept { return data_.size_; }
  // Hands over the column; the builder is spent afterwards. A column none of
  // whose cells lies in the shared heap does not keep that heap.
  ColumnPtr Finish();

  // One column of the cells of parts in order: the pieces of a column that
  // were built apart. Parts of one layout over one shared heap (or none) are
  // joined as they lie, each part's storage copied once, or not at all where
  // the parts lie in order in one block (ReserveIn) and nobody else holds
  // them: the cells move down within it and the column keeps the block. Any
  // other mix is appended cell by cell. A single part comes back as it is.
  // Each part is let go as soon as it is copied, so that a part nobody else
  // holds is freed while the later ones are still being joined.
  static ColumnPtr Concat(std::span<ColumnPtr> parts);

  // The column with the texts it views in its shared heap copied into its
  // own heap, one copy per distinct text, as long as they come to at most
  // maxTexts distinct texts of maxBytes: for a column joined from parts
  // that each interned on a share of those bounds. The cells stay the same.
  // A column that someone else holds too comes back as it is.
  static ColumnPtr Intern(ColumnPtr column, size_t maxTexts = kMaxInternedTexts,
                          size_t maxBytes = kMaxInternedBytes);

  // The bounds of interning, per column.
  static constexpr size_t kMaxInternedTexts = size_t{1} << 16;
  static constexpr size_t kMaxInternedBytes = size_t{4} << 20;

 private:
  bool internText(std::string_view s, uint64_t& ref);
  void appendInternedText(std::string_view s);
  void stopInterning();
  void appendTextSlow(std::string_view s);
  void appendNumberSlow(double v);
  void appendBoolSlow(bool v);
  void toGeneral();
  uint64_t textRef(std::string_view s);

  ColumnData data_;
  uintptr_t sharedBegin_ = 0;  // the shared heap's bytes, [begin, end)
  uintptr_t sharedEnd_ = 0;
  std::string ownBuf_;
  // While interning: the shared heap's bounds are parked here (the inline
  // path above then never references the shared heap), and slots hold the
  // own refs of the distinct texts by hash (ref 0 is empty), each beside
  // its text's key or hash (internal::InternKey), so that a probe compares
  // bytes only on equal hashes, a short text's none at all.
  struct InternSlot {
    uint64_t ref = 0;
    uint64_t word = 0;
  };
  bool interning_ = false;
  bool sharedUsed_ = false;  // some cell lies in the shared heap
  size_t internMaxTexts_ = kMaxInternedTexts;
  size_t internMaxBytes_ = kMaxInternedBytes;
  uintptr_t parkedBegin_ = 0;
  uintptr_t parkedEnd_ = 0;
  std::vector<InternSlot> internSlots_;
  size_t interned_ = 0;
};

class Table;

// One row of a table: Cell values by column position.
class RowView {
 public:
  RowView(const Table* t, size_t row) noexcept : table_(t), row_(row) {}
  size_t size() const noexcept;
  Cell operator[](size_t col) const noexcept;
  size_t Index() const noexcept { return row_; }

 private:
  const Table* table_;
  size_t row_;
};

class Table {
 public:
  // An empty table: no columns, no rows.
  Table() = default;

  // The table of one data column per column, all of one size, which is its
  // row count; a table without columns still has one (rows of no cells).
  // Anything else is refused: every row of a table has a cell in every
  // column, and the cell paths read without bounds checks. Costs one
  // compare per column.
  static base::Expected<Table> Make(std::vector<Column> columns, std::vector<ColumnPtr> data,
                                    std::vector<ColumnDiag> inference = {},
                                    size_t rowsWithoutColumns = 0);

  const std::vector<Column>& Columns() const noexcept {
    return columns_ ? *columns_ : none<Column>();
  }
  const std::vector<ColumnDiag>& Inference() const noexcept {
    return inference_ ? *inference_ : none<ColumnDiag>();
  }
  size_t ColumnCount() const noexcept { return columns_ ? columns_->size() : 0; }
  size_t RowCount() const noexcept { return rows_; }

  Cell At(size_t row, size_t col) const noexcept { return cells_[col]->At(row); }
  RowView Row(size_t row) const noexcept { return RowView(this, row); }
  const ColumnData& Data(size_t col) const noexcept { return *cells_[col]; }
  const ColumnPtr& DataPtr(size_t col) const noexcept { return cells_[col]; }

  // Position of the first column with exactly this name, or -1.
  int ColumnIndex(std::string_view name) const noexcept;

  // Derived tables that share every other column; a column of another size
  // than the table's rows is refused as Make refuses it. The first column of
  // a table without columns sets the row count.
  base::Expected<Table> WithColumn(Column column, ColumnPtr data) const;
  base::Expected<Table> WithReplacedColumn(size_t col, Column column, ColumnPtr data) const;
  Table WithoutInference() const;

  // Same columns and cell by cell equal (Cell ==); inference included.
  friend bool operator==(const Table& a, const Table& b) noexcept;

 private:
  template <class T>
  static const std::vector<T>& none() noexcept {
    static const std::vector<T> empty;
    return empty;
  }
  // Columns of rows cells each, which the caller has made sure of.
  friend class TableBuilder;
  Table(std::vector<Column> columns, std::vector<ColumnPtr> data, std::vector<ColumnDiag> inference,
        size_t rows);
  void setData(std::vector<ColumnPtr> data);

  // Null where empty, so that an empty table costs no allocation.
  std::shared_ptr<const std::vector<Column>> columns_;
  std::shared_ptr<const std::vector<ColumnPtr>> data_;
  std::shared_ptr<const std::vector<ColumnDiag>> inference_;
  const ColumnPtr* cells_ = nullptr;  // data_'s elements, for the cell path
  size_t rows_ = 0;
};

// The JSON form of a table, for jsonx's readers and writer:
//   {"columns":[{"name":…,"type":…},…],"rows":[[cell,…],…],"inference":[…]}
// with "inference" left out when empty; cells are null, numbers, booleans
// and strings. Reading is strict (unknown keys fail) and keeps the model's
// invariants: unique non-blank names, no more cells in a row than there
// are columns (a shorter row gets nulls for its missing trailing cells), and
// every cell of its column's kind (a date cell a date).
// parser/table_json.h has the forms of the parts.
base::Expected<void> JSONDecode(jsonx::Tag<Table>, const jsonx::Value& v, Table& out);
void JSONEncode(jsonx::Writer& w, const Table& t);

inline size_t RowView::size() const noexcept { return table_->ColumnCount(); }
inline Cell RowView::operator[](size_t col) const noexcept { return table_->At(row_, col); }

// Builds a table row by row. Rows shorter than the columns get nulls; cells
// beyond the last column are dropped.
class TableBuilder {
 public:
  explicit TableBuilder(std::vector<Column> columns, TextHeap sharedHeap = nullptr);

  void Reserve(size_t rows);
  void AppendRow(std::span<const Cell> cells);
  // Column-wise filling for fast readers; a column that ends with fewer
  // cells than the longest gets nulls for its missing trailing cells, as a
  // short row does. Rows appended this way are not counted for a table
  // without columns.
  ColumnBuilder& ColumnAt(size_t col) { return builders_[col]; }
  // Hands over the table; the builder is spent afterwards.
  Table Finish(std::vector<ColumnDiag> inference = {});

 private:
  std::vector<Column> columns_;
  std::vector<ColumnBuilder> builders_;
  size_t rows_ = 0;
};

}  // namespace orvinta::parser
