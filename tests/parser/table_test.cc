#include "parser/table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvinta::parser {
namespace {

TEST(Cell, KindsAndValues) {
  EXPECT_TRUE(Cell().IsNull());
  EXPECT_EQ(Cell::Number(-0.0).Number(), 0.0);
  EXPECT_TRUE(std::signbit(Cell::Number(-0.0).Number()));
  EXPECT_TRUE(Cell::Bool(true).Bool());
  EXPECT_EQ(Cell::Text("abc").Text(), "abc");
  EXPECT_EQ(Cell::Text(""), Cell::Text(""));
  EXPECT_FALSE(Cell::Text("1") == Cell::Number(1));
  EXPECT_FALSE(Cell::Null() == Cell::Text(""));
}

// Every layout keeps every cell, also when a column receives kinds its type
// does not name.
TEST(ColumnBuilder, KeepsEveryCellInEveryLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Cell> cells = {Cell::Number(1.5), Cell::Null(),       Cell::Text("x"),
                             Cell::Bool(false), Cell::Number(-0.0), Cell::Text(""),
                             Cell::Number(nan), Cell::Bool(true)};
  for (Type t : {Type::kNumber, Type::kBoolean, Type::kString, Type::kDate}) {
    ColumnBuilder b(t);
    for (const Cell& c : cells) b.Append(c);
    ColumnPtr col = b.Finish();
    ASSERT_EQ(col->Size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      Cell got = col->At(i);
      ASSERT_EQ(got.Kind(), cells[i].Kind()) << TypeName(t) << " " << i;
      if (got.IsNumber() && std::isnan(cells[i].Number())) {
        EXPECT_TRUE(std::isnan(got.Number()));
      } else {
        EXPECT_EQ(got, cells[i]) << TypeName(t) << " " << i;
      }
    }
  }
}

TEST(ColumnBuilder, TypedLayoutsAndNullNumbers) {
  ColumnBuilder nums(Type::kNumber);
  nums.AppendNumber(2);
  nums.AppendNull();
  ColumnPtr n = nums.Finish();
  ASSERT_NE(n->Numbers(), nullptr);
  EXPECT_EQ(n->Numbers()[0], 2);
  EXPECT_TRUE(ColumnData::IsNullNumber(n->Numbers()[1]));
  EXPECT_TRUE(n->At(1).IsNull());

  ColumnBuilder mixed(Type::kNumber);
  mixed.AppendNumber(1);
  mixed.AppendText("x");
  EXPECT_EQ(mixed.Finish()->Numbers(), nullptr);
}

TEST(ColumnBuilder, SharedHeapTextsAreReferencedNotCopied) {
  auto heap = base::ShareString("alpha,beta");
  ColumnBuilder b(Type::kString, heap);
  b.AppendText(std::string_view(*heap).substr(0, 5));
  std::string outside = "gamma";
  b.AppendText(outside);
  outside = "xxxxx";  // the column copied it
  ColumnPtr col = b.Finish();
  EXPECT_EQ(col->At(0).Text().data(), heap->data());
  EXPECT_EQ(col->At(0).Text(), "alpha");
  EXPECT_EQ(col->At(1).Text(), "gamma");
}

// Interned texts are copied once per distinct value, and a column none of
// whose cells lies in the shared heap lets that heap go; past the bound of
// distinct texts the column references the heap again. The cells are the
// same either way.
TEST(ColumnBuilder, InternedTextsLetTheSharedHeapGo) {
  struct Case {
    const char* name;
    Type type;
    bool intern;
    size_t distinct;
    bool keepsHeap;
  };
  const Case cases[] = {
      {"few distinct texts", Type::kString, true, 3, false},
      {"dates", Type::kDate, true, 2, false},
      {"distinct texts beyond the bound", Type::kString, true, ColumnBuilder::kMaxInternedTexts + 1,
       true},
      {"texts not interned", Type::kString, false, 3, true},
      {"a number column", Type::kNumber, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> at;  // offset, length
    for (size_t i = 0; i < c.distinct; ++i) {
      std::string v = "v" + std::to_string(i);
      at.emplace_back(bytes.size(), v.size());
      bytes += v + ",";
    }
    auto heap = base::ShareString(bytes);
    std::vector<std::string_view> texts;
    for (auto [off, len] : at) texts.push_back(std::string_view(*heap).substr(off, len));
    ColumnBuilder b(c.type, heap);
    if (c.intern) b.InternTexts();
    for (int round = 0; round < 2; ++round) {
      for (std::string_view t : texts) b.AppendText(t);
    }
    b.AppendText("");
    b.AppendNull();
    if (c.type == Type::kNumber) b.AppendNumber(7);
    ColumnPtr col = b.Finish();
    EXPECT_EQ(heap.use_count() > 1, c.keepsHeap);
    const size_t n = texts.size();
    for (size_t i = 0; i < 2 * n; ++i) ASSERT_EQ(col->At(i), Cell::Text(texts[i % n])) << i;
    EXPECT_EQ(col->At(2 * n), Cell::Text(""));
    EXPECT_TRUE(col->At(2 * n + 1).IsNull());
    if (c.intern && !c.keepsHeap) {
      for (size_t i = 0; i < n; ++i) {
        EXPECT_NE(col->At(i).Text().data(), texts[i].data());
        EXPECT_EQ(col->At(i).Text().data(), col->At(i + n).Text().data());
      }
    }
    heap.reset();  // the column's own copies outlive the heap
    if (c.intern && !c.keepsHeap) {
      EXPECT_EQ(col->At(n).Text(), "v0");
    }
  }
}

// The intern table tells texts apart by their keys, or by hash and then by
// their bytes (short texts by their words): texts of every length up to past two words that
// share prefixes and suffixes, and texts whose hashes are the same, each get
// a copy of their own, and each repeat the copy of its first.
TEST(ColumnBuilder, InternedTextsThatLookAlikeStayApart) {
  std::vector<std::string> distinct;
  auto add = [&](std::string t) {
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) {
      distinct.push_back(std::move(t));
    }
  };
  for (size_t len = 1; len <= 40; ++len) {
    const std::string base(len, 'x');
    add(base);
    for (size_t at :
         {size_t{0}, len / 2, len - 1, len >= 8 ? len - 8 : 0, std::min<size_t>(8, len - 1)}) {
      std::string t = base;
      t[at] = 'y';
      add(t);
    }
    add(std::string(len, 'y'));
  }
  // Short texts of one key that only their lengths tell apart.
  ASSERT_EQ(internal::InternKey("a"), internal::InternKey("aaa"));
  ASSERT_EQ(internal::InternKey("ab"), internal::InternKey("abb"));
  for (const char* t : {"a", "aa", "aaa", "ab", "abb"}) add(t);
  // Texts of 9 to 16 bytes whose first word cancels the hash's constant:
  // one hash for all of them.
  std::string cancel(8, '\0');
  const uint64_t word = 0xE7037ED1A0B428DBULL;
  std::memcpy(cancel.data(), &word, 8);
  std::vector<std::string> colliding;
  for (const char* tail : {"a", "b", "ab", "ba", "abcdefgh", "abcdefgx"})
    colliding.push_back(cancel + tail);
  for (const std::string& t : colliding) {
    ASSERT_EQ(internal::InternHash(base::WordsOf(t), t.size()),
              internal::InternHash(base::WordsOf(colliding[0]), colliding[0].size()));
    add(t);
  }
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> at;
  for (const std::string& t : distinct) {
    at.emplace_back(bytes.size(), t.size());
    bytes += t + ",";
  }
  auto heap = base::ShareString(bytes);
  std::vector<std::string_view> texts;
  for (auto [off, len] : at) texts.push_back(std::string_view(*heap).substr(off, len));
  ColumnBuilder b(Type::kString, heap);
  b.InternTexts();
  for (int round = 0; round < 3; ++round) {
    for (std::string_view t : texts) b.AppendText(t);
  }
  ColumnPtr col = b.Finish();
  EXPECT_EQ(heap.use_count(), 1);  // every text was copied
  const size_t n = texts.size();
  ASSERT_EQ(col->Size(), 3 * n);
  for (size_t i = 0; i < 3 * n; ++i) {
    ASSERT_EQ(col->At(i), Cell::Text(distinct[i % n])) << i;
    ASSERT_EQ(col->At(i).Text().data(), col->At(i % n).Text().data()) << i;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      ASSERT_NE(col->At(i).Text().data(), col->At(j).Text().data())
          << distinct[i] << " " << distinct[j];
    }
  }
}

// A column joined from parts that referenced the shared heap copies those
// texts once they fit the bounds as a whole, and lets the heap go; past a
// bound, or while someone else holds the column, it keeps referencing the
// heap. The cells never change.
TEST(ColumnBuilder, InternAfterTheJoin) {
  struct Case {
    const char* name;
    size_t maxTexts;
    bool heldElsewhere;
    bool keepsHeap;
  };
  const Case cases[] = {
      {"texts within the bounds", ColumnBuilder::kMaxInternedTexts, false, false},
      {"more distinct texts than the bound", 2, false, true},
      {"a column held elsewhere", ColumnBuilder::kMaxInternedTexts, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto heap = base::ShareString("red,green,blue,red,plum");
    const std::string_view all = *heap;
    ColumnBuilder first(Type::kString, heap);
    first.InternTexts();
    first.AppendText(all.substr(0, 3));
    first.AppendNull();
    first.AppendText(all.substr(4, 5));
    ColumnBuilder second(Type::kString, heap);
    second.AppendText(all.substr(10, 4));
    second.AppendText(all.substr(15, 3));
    second.AppendText(std::string("outside"));
    second.AppendText(all.substr(19, 4));
    std::vector<ColumnPtr> parts = {first.Finish(), second.Finish()};
    ColumnPtr joined = ColumnBuilder::Concat(parts);
    ColumnPtr other = c.heldElsewhere ? joined : nullptr;
    ColumnPtr col = ColumnBuilder::Intern(std::move(joined), c.maxTexts);
    EXPECT_EQ(heap.use_count() > 1, c.keepsHeap);
    heap.reset();  // cells in the column's own copies outlive it
    const char* want[] = {"red", nullptr, "green", "blue", "red", "outside", "plum"};
    ASSERT_EQ(col->Size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
      if (want[i] == nullptr) {
        EXPECT_TRUE(col->At(i).IsNull()) << i;
      } else {
        EXPECT_EQ(col->At(i), Cell::Text(want[i])) << i;
      }
    }
  }
}

// Parts built in ranges of one block join where they lie when each lies
// past the cells before it; a part elsewhere is copied into the room below
// the next one. Any other arrangement is copied into fresh memory. The cells
// are the same every way, and the joined column keeps the block alive.
TEST(ColumnBuilder, ConcatOfPartsInOneBlock) {
  struct Part {
    int slot;  // -1: on the heap
    int cells;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    bool inPlace;
    int held = -1;  // a part that someone else still holds
  };
  const Case cases[] = {
      {"side by side", {{0, 3}, {3, 2}, {5, 4}}, true},
      {"gaps between the parts", {{1, 2}, {6, 3}, {11, 2}}, true},
      {"a heap part with room below the next", {{0, 2}, {-1, 2}, {6, 3}}, true},
      {"a heap part without room below the next", {{0, 2}, {-1, 4}, {4, 3}}, false},
      {"a heap part last", {{0, 2}, {4, 3}, {-1, 4}}, true},
      {"parts out of order", {{6, 2}, {0, 3}}, false},
      {"the first part on the heap", {{-1, 2}, {2, 3}}, false},
      {"a part held elsewhere", {{0, 2}, {4, 3}}, false, 1},
  };
  constexpr size_t kSlots = 16;
  auto heap = base::ShareString("north,south,east");
  const std::string_view shared = *heap;
  // The cell of the i-th row of the joined column.
  auto want = [&](Type type, int i) -> Cell {
    if (i % 5 == 4) return Cell::Null();
    switch (type) {
      case Type::kNumber:
        return Cell::Number(1.5 * i);
      case Type::kBoolean:
        return Cell::Bool(i % 3 == 0);
      default:
        break;
    }
    // Texts in the shared heap, own copies of texts outside it, and interned
    // ones, whose offsets shift in the join.
    static const std::string outside[] = {"w0", "w1", "w2", "w3"};
    return i % 3 == 0   ? Cell::Text(shared.substr(static_cast<size_t>(i % 2) * 6, 5))
           : i % 3 == 1 ? Cell::Text(outside[i % 4])
                        : Cell::Text("common");
  };
  for (Type type : {Type::kNumber, Type::kBoolean, Type::kString}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(TypeName(type)) + ": " + c.name);
      auto block = internal::SlotBlock::Make(kSlots * ColumnBuilder::CellBytes(type));
      ASSERT_NE(block, nullptr);
      std::vector<ColumnPtr> parts;
      std::vector<int> firstRows;
      int row = 0;
      for (const Part& p : c.parts) {
        firstRows.push_back(row);
        ColumnBuilder b(type, heap);
        if (p.slot >= 0) {
          b.ReserveIn(block, static_cast<size_t>(p.slot), static_cast<size_t>(p.cells));
        }
        if (type == Type::kString && parts.size() % 2 == 0) b.InternTexts();
        for (int k = 0; k < p.cells; ++k) b.Append(want(type, row++));
        parts.push_back(b.Finish());
      }
      const double* first = type == Type::kNumber && c.parts[0].slot >= 0
                                ? reinterpret_cast<const double*>(block->Data()) + c.parts[0].slot
                                : nullptr;
      const ColumnPtr held = c.held >= 0 ? parts[static_cast<size_t>(c.held)] : nullptr;
      ColumnPtr joined = ColumnBuilder::Concat(parts);
      block.reset();
      parts.clear();
      ASSERT_EQ(joined->Size(), static_cast<size_t>(row));
      for (int i = 0; i < row; ++i) EXPECT_EQ(joined->At(i), want(type, i)) << i;
      if (type == Type::kNumber) {
        EXPECT_EQ(joined->Numbers() == first, c.inPlace);
      }
      if (held != nullptr) {
        const int from = firstRows[static_cast<size_t>(c.held)];
        for (size_t i = 0; i < held->Size(); ++i) {
          EXPECT_EQ(held->At(i), want(type, from + static_cast<int>(i))) << "held part, " << i;
        }
      }
    }
  }
}

// A column joined in its block gives back every page past its cells, the
// rest of a last huge page too, and keeps the pages its cells lie in: a
// block whose last huge page is nearly filled, and one whose is not.
TEST(ColumnBuilder, JoinInABlockGivesBackThePagesPastItsCells) {
  struct Case {
    const char* name;
    size_t slots;  // the block's room, in cells of 8 bytes
    size_t gap;    // cells each part leaves free at the end of its range
  };
  const Case cases[] = {
      {"last huge page nearly filled", 780'000, 7},
      {"last huge page filled in part", 600'000, 513},
      {"the cells end on a page's last byte", 786'432, 0},
  };
  constexpr size_t kParts = 6;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = internal::SlotBlock::Make(c.slots * sizeof(double));
    ASSERT_NE(block, nullptr);
    const size_t range = c.slots / kParts;
    std::vector<ColumnPtr> parts;
    size_t rows = 0;
    for (size_t k = 0; k < kParts; ++k) {
      ColumnBuilder b(Type::kNumber);
      const size_t cells = (k + 1 == kParts ? c.slots - k * range : range) - c.gap;
      b.ReserveIn(block, k * range, cells);
      for (size_t i = 0; i < cells; ++i) b.AppendNumber(static_cast<double>(rows++));
      parts.push_back(b.Finish());
    }
    const char* base = block->Data();
    const size_t mapped = base::HugeRoundUp(block->Bytes());
    block.reset();
    ColumnPtr joined = ColumnBuilder::Concat(parts);
    parts.clear();
    ASSERT_EQ(joined->Size(), rows);
    ASSERT_EQ(reinterpret_cast<const char*>(joined->Numbers()), base);
    for (size_t i = 0; i < rows; ++i) ASSERT_EQ(joined->Numbers()[i], static_cast<double>(i)) << i;
    std::vector<unsigned char> resident(mapped / static_cast<size_t>(page));
    ASSERT_EQ(::mincore(const_cast<char*>(base), mapped, resident.data()), 0);
    const size_t cellPages =
        (rows * sizeof(double) + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
    for (size_t p = 0; p < resident.size(); ++p) {
      EXPECT_EQ(resident[p] & 1, p < cellPages ? 1 : 0)
          << "page " << p << " of " << resident.size();
    }
  }
}

TEST(ColumnBuilder, LongTextsSurvive) {
  std::string big(20 * 1024 * 1024, 'z');  // beyond the packed length field
  big[0] = 'a';
  ColumnBuilder b(Type::kString);
  b.AppendText("short");
  b.AppendText(big);
  b.AppendNull();
  ColumnPtr col = b.Finish();
  EXPECT_EQ(col->At(0).Text(), "short");
  EXPECT_EQ(col->At(1).Text().size(), big.size());
  EXPECT_EQ(col->At(1).Text().substr(0, 2), "az");
  EXPECT_TRUE(col->At(2).IsNull());
}

TEST(Table, RowsAndDerivedTables) {
  TableBuilder b({{"a", Type::kNumber}, {"b", Type::kString}});
  Cell r1[] = {Cell::Number(1), Cell::Text("x")};
  Cell r2[] = {Cell::Number(2)};  // short row: null fills
  Cell r3[] = {Cell::Number(3), Cell::Text("y"), Cell::Text("dropped")};
  b.AppendRow(r1);
  b.AppendRow(r2);
  b.AppendRow(r3);
  Table t = b.Finish();
  ASSERT_EQ(t.RowCount(), 3u);
  ASSERT_EQ(t.ColumnCount(), 2u);
  EXPECT_TRUE(t.Row(1)[1].IsNull());
  EXPECT_EQ(t.Row(2)[1].Text(), "y");
  EXPECT_EQ(t.ColumnIndex("b"), 1);
  EXPECT_EQ(t.ColumnIndex("B"), -1);

  ColumnBuilder extra(Type::kBoolean);
  for (int i = 0; i < 3; ++i) extra.AppendBool(i % 2 == 0);
  Table wider = *t.WithColumn({"c", Type::kBoolean}, extra.Finish());
  EXPECT_EQ(wider.ColumnCount(), 3u);
  EXPECT_EQ(wider.DataPtr(0), t.DataPtr(0));  // shared, not copied
  EXPECT_TRUE(wider.At(2, 2).Bool());
  EXPECT_FALSE(wider == t);
  EXPECT_EQ(t.ColumnCount(), 2u) << "the original keeps its columns";

  ColumnBuilder other(Type::kNumber);
  for (int i = 0; i < 3; ++i) other.AppendNumber(10 + i);
  Table replaced = *wider.WithReplacedColumn(1, {"b2", Type::kNumber}, other.Finish());
  EXPECT_EQ(replaced.Columns()[1].Name, "b2");
  EXPECT_EQ(replaced.At(2, 1), Cell::Number(12));
  EXPECT_EQ(wider.Columns()[1].Name, "b");
  EXPECT_EQ(wider.At(2, 1).Text(), "y");

  Table diagnosed =
      *Table::Make(t.Columns(), {t.DataPtr(0), t.DataPtr(1)}, {ColumnDiag{.Name = "b"}});
  EXPECT_EQ(diagnosed.Inference().size(), 1u);
  EXPECT_TRUE(diagnosed.WithoutInference().Inference().empty());
  EXPECT_TRUE(diagnosed.WithoutInference() == t);

  Table empty;
  EXPECT_EQ(empty.ColumnCount(), 0u);
  EXPECT_TRUE(empty.Columns().empty());
  Table one = *empty.WithColumn({"c", Type::kBoolean}, wider.DataPtr(2));
  EXPECT_EQ(one.RowCount(), 3u);
  EXPECT_TRUE(one.At(0, 0).Bool());

  TableBuilder none({});
  none.AppendRow({});
  none.AppendRow({});
  EXPECT_EQ(none.Finish().RowCount(), 2u);
}

ColumnPtr numbers(size_t n) {
  ColumnBuilder b(Type::kNumber);
  for (size_t i = 0; i < n; ++i) b.AppendNumber(static_cast<double>(i));
  return b.Finish();
}

// The cell paths read a row of every column unchecked: a table whose columns
// differ in length is refused wherever it would be made.
TEST(Table, ColumnsOfUnequalLengthAreRefused) {
  const std::vector<Column> two = {{"a", Type::kNumber}, {"b", Type::kNumber}};
  struct Case {
    const char* name;
    base::Expected<Table> made;
    std::string error;  // empty: made
  } cases[] = {
      {"equal", Table::Make(two, {numbers(3), numbers(3)}), ""},
      {"later column shorter", Table::Make(two, {numbers(3), numbers(2)}),
       "parser: column 2 has 2 cells for 3 rows"},
      {"later column longer", Table::Make(two, {numbers(2), numbers(3)}),
       "parser: column 2 has 3 cells for 2 rows"},
      {"no cells", Table::Make(two, {numbers(1), nullptr}), "parser: column 2 has no cells"},
      {"fewer data columns", Table::Make(two, {numbers(1)}),
       "parser: 1 data columns for 2 columns"},
      {"rows of no cells", Table::Make({}, {}, {}, 4), ""},
      {"added column shorter",
       Table::Make(two, {numbers(3), numbers(3)})->WithColumn({"c", Type::kNumber}, numbers(1)),
       "parser: column 3 has 1 cells for 3 rows"},
      {"first added column", Table().WithColumn({"c", Type::kNumber}, numbers(5)), ""},
      {"replaced by a longer one",
       Table::Make(two, {numbers(3), numbers(3)})
           ->WithReplacedColumn(0, {"a", Type::kNumber}, numbers(4)),
       "parser: column 1 has 4 cells for 3 rows"},
      {"replaced past the end",
       Table::Make(two, {numbers(3), numbers(3)})
           ->WithReplacedColumn(2, {"c", Type::kNumber}, numbers(3)),
       "parser: no column 3 to replace in 2 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(c.made) << c.made.error().Message();
      for (size_t col = 0; col < c.made->ColumnCount(); ++col) {
        EXPECT_EQ(c.made->Data(col).Size(), c.made->RowCount());
      }
      continue;
    }
    ASSERT_FALSE(c.made);
    EXPECT_EQ(c.made.error().Message(), c.error);
  }
  EXPECT_EQ(Table::Make({}, {}, {}, 4)->RowCount(), 4u);
}

// Columns filled one by one that end short get nulls up to the longest, as
// a short row does, so the builder cannot make an uneven table either.
TEST(TableBuilder, ShortColumnsEndInNulls) {
  TableBuilder b({{"a", Type::kNumber}, {"b", Type::kString}, {"c", Type::kBoolean}});
  b.ColumnAt(0).AppendNumber(1);
  b.ColumnAt(0).AppendNumber(2);
  b.ColumnAt(1).AppendText("x");
  Table t = b.Finish();
  ASSERT_EQ(t.RowCount(), 2u);
  for (size_t col = 0; col < 3; ++col) EXPECT_EQ(t.Data(col).Size(), 2u) << col;
  EXPECT_EQ(t.At(1, 0), Cell::Number(2));
  EXPECT_EQ(t.At(0, 1).Text(), "x");
  EXPECT_TRUE(t.At(1, 1).IsNull());
  EXPECT_TRUE(t.At(0, 2).IsNull());
}

}  // namespace
}  // namespace orvinta::parser
