// What a table's width and a document's merges cost: memory held during a
// read, counted through the global allocation functions below, so that the
// checks do not depend on how fast the machine is.
//
// A header whose names fail is refused before any column or row is built;
// a wide header costs a few bytes per column; a merge that would expand past
// the cell bound is refused before the expansion is held in memory.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "parser/csv_reader.h"
#include "parser/json_reader.h"
#include "parser/md_reader.h"
#include "parser/parser.h"
#include "parser/yaml_reader.h"

namespace {

// Bytes held by operator new, and the most held since the last reset.
std::atomic<size_t> heldBytes{0};
std::atomic<size_t> peakBytes{0};

void* countedAlloc(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  size_t now =
      heldBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  heldBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// Replacements of the global allocation functions that track the bytes held.
// GCC cannot see that the pair matches once both are its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }
#pragma GCC diagnostic pop

namespace orvinta::parser {
namespace {

using Read = std::function<base::Expected<Table>(std::string)>;

// The most bytes held at once while read(input) ran, above what was held
// before, and its result. The input is handed over as a reader's caller
// hands it, so its own buffer is not counted.
struct Measured {
  base::Expected<Table> table;
  size_t peak = 0;
};
Measured measure(const Read& read, std::string input) {
  const size_t before = heldBytes.load();
  peakBytes.store(before);
  Measured m{read(std::move(input)), 0};
  m.peak = peakBytes.load() - before;
  return m;
}

// Names c0, c1, ... of which the last repeats c5.
std::vector<std::string> namesWithRepeat(size_t width) {
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < width; ++i) names.push_back("c" + std::to_string(i));
  names.push_back("c5");
  return names;
}

std::string join(const std::vector<std::string>& cells, std::string_view open, std::string_view sep,
                 std::string_view close) {
  std::string out(open);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += sep;
    out += cells[i];
  }
  return out += close;
}

// A header of the given names in each reader's form, and one data row of
// as many numbers.
struct headerForm {
  const char* name;
  Read read;
  std::function<std::string(const std::vector<std::string>&)> header;
  std::function<std::string(size_t width)> row;
  std::string prefix;  // of the reader's messages
};

std::vector<headerForm> headerForms() {
  auto numbers = [](size_t width) { return std::vector<std::string>(width, "7"); };
  return {
      {"csv", [](std::string s) { return parseCSV(std::move(s)); },
       [](const std::vector<std::string>& n) { return join(n, "", ",", "\n"); },
       [numbers](size_t w) { return join(numbers(w), "", ",", "\n"); }, "parser: csv: "},
      {"md", [](std::string s) { return parseMD(std::move(s)); },
       [](const std::vector<std::string>& n) {
         return join(n, "| ", " | ", " |\n") +
                join(std::vector<std::string>(n.size(), "---"), "|", "|", "|\n");
       },
       [numbers](size_t w) { return join(numbers(w), "| ", " | ", " |\n"); }, "parser: md: "},
      {"json rows", [](std::string s) { return parseJSON(std::move(s)); },
       [](const std::vector<std::string>& n) {
         std::vector<std::string> quoted;
         for (const std::string& s : n) quoted.push_back("\"" + s + "\"");
         return "[" + join(quoted, "[", ",", "]") + ",null";
       },
       [numbers](size_t w) { return join(numbers(w), ",[", ",", "]"); }, "parser: json: "},
  };
}

std::string withRows(const headerForm& f, const std::vector<std::string>& names, size_t rows) {
  std::string text = f.header(names);
  for (size_t r = 0; r < rows; ++r) text += f.row(names.size());
  if (std::string_view(f.name) == "json rows") text += "]";
  return text;
}

// A repeated name in a wide header is refused with its message, holding no
// more than the names and their index: nothing per row below the header,
// and nothing of the columns it names.
TEST(WideHeader, RepeatedNameIsRefusedBeforeColumnWork) {
  constexpr size_t kWidth = 20000;
  // The names as texts, a list of them, an index of their positions and one
  // row of raw values.
  constexpr size_t kBytesPerName = 256;
  const std::vector<std::string> names = namesWithRepeat(kWidth);
  for (const headerForm& f : headerForms()) {
    SCOPED_TRACE(f.name);
    Measured few = measure(f.read, withRows(f, names, 1));
    Measured many = measure(f.read, withRows(f, names, 16));
    for (const Measured* m : {&few, &many}) {
      ASSERT_FALSE(m->table);
      EXPECT_EQ(m->table.error().Message(),
                f.prefix +
                    "duplicate column name \"c5\" (columns 6 and 20000) — rename one of "
                    "the columns in the source data");
    }
    EXPECT_LE(few.peak, kBytesPerName * kWidth);
    // A row of the table would take at least a value per column.
    EXPECT_LT(many.peak, few.peak + kWidth) << "rows under a failing header are kept";
  }
}

// The faults of the rows are still reported before those of the names, as
// the readers find them in reading all records first.
TEST(WideHeader, RowFaultsStillComeFirst) {
  const std::vector<std::string> names = namesWithRepeat(40);
  struct Case {
    const char* form;
    std::string tail;
    std::string want;
  } cases[] = {
      {"csv", "1,2\n", "parser: csv: record on line 3: wrong number of fields"},
      {"md", "| 1 | 2 |\n", "parser: md: row has 2 cells, want 40"},
      {"json rows", ",[1,2]",
       "parser: json: ragged rows: first non-null row has 40 fields, "
       "another row has 2"},
      {"json rows", ",[[1]]",
       "parser: json: element 3, column 1: array value is not "
       "supported — flatten the data first"},
  };
  for (const Case& c : cases) {
    for (const headerForm& f : headerForms()) {
      if (std::string_view(f.name) != c.form) continue;
      std::string text = f.header(names) + f.row(names.size()) + c.tail;
      if (std::string_view(f.name) == "json rows") text += "]";
      auto t = f.read(text);
      ASSERT_FALSE(t) << c.form;
      EXPECT_EQ(t.error().Message(), c.want) << c.form;
    }
  }
}

// A header-only CSV of many columns: every column is there, text and
// empty, and each costs a bounded number of bytes while it is read and in
// the table.
TEST(WideHeader, EachColumnCostsLittle) {
  constexpr size_t kWidth = 100000;
  // A column's name, its entry in the table and its state while read.
  constexpr size_t kBytesPerColumn = 256;
  std::vector<std::string> names;
  for (size_t i = 0; i < kWidth; ++i) names.push_back("c" + std::to_string(i));
  for (size_t rows : {0, 2}) {
    SCOPED_TRACE(rows);
    std::string text = join(names, "", ",", "\n");
    for (size_t r = 0; r < rows; ++r) text += std::string(kWidth - 1, ',') + "\n";
    Measured m = measure([](std::string s) { return parseCSV(std::move(s)); }, std::move(text));
    ASSERT_TRUE(m.table) << m.table.error().Message();
    ASSERT_EQ(m.table->ColumnCount(), kWidth);
    EXPECT_EQ(m.table->RowCount(), rows);
    EXPECT_EQ(m.table->Columns()[kWidth - 1].Name, "c99999");
    for (size_t c : {size_t{0}, kWidth / 2, kWidth - 1}) {
      EXPECT_EQ(m.table->Columns()[c].Type, Type::kString);
      for (size_t r = 0; r < rows; ++r) EXPECT_TRUE(m.table->At(r, c).IsNull());
    }
    EXPECT_TRUE(m.table->Inference().empty());
    EXPECT_LE(m.peak, kBytesPerColumn * kWidth);
  }
}

// Copies of a wide table share its column list instead of copying it.
TEST(WideHeader, CopiesCostNothingPerColumn) {
  std::vector<std::string> names;
  for (size_t i = 0; i < 20000; ++i) names.push_back("c" + std::to_string(i));
  auto t = parseCSV(join(names, "", ",", "\n") + std::string(names.size() - 1, ',') + "\n");
  ASSERT_TRUE(t) << t.error().Message();
  const size_t before = heldBytes.load();
  peakBytes.store(before);
  std::vector<Table> copies(8, *t);
  Table plain = t->WithoutInference();
  EXPECT_LE(peakBytes.load() - before, size_t{4096});
  EXPECT_TRUE(copies[7] == *t);
  EXPECT_TRUE(plain == *t);
}

// Records that each merge one large anchor: every merged key is a column of
// every row, so the table would be records x keys cells. The merge is
// refused as it expands, holding little more than the document's tree.
TEST(YamlMerge, ExpansionIsRefusedAtTheCellBound) {
  constexpr size_t kKeys = 500;
  constexpr size_t kRecords = 20000;
  std::string doc = "- &a\n";
  for (size_t k = 0; k < kKeys; ++k) doc += "  key" + std::to_string(k) + ": " + "1\n";
  for (size_t r = 1; r < kRecords; ++r) doc += "- id: r" + std::to_string(r) + "\n  <<: *a\n";
  const size_t size = doc.size();
  Measured m = measure([](std::string s) { return parseYAML(s); }, std::move(doc));
  ASSERT_FALSE(m.table);
  EXPECT_EQ(m.table.error().Message(),
            "parser: yaml: table too large: more than 4194304 cells — the records have too few "
            "keys in common");
  // The tree keeps a few dozen bytes per input byte at most; an expansion
  // to the bound would hold 48 bytes for each of its 4,194,304 cells.
  EXPECT_LE(m.peak, 32 * size);
}

// Merges within the bound expand as before: every record gets every key of
// its source after its own, and its own value wins.
TEST(YamlMerge, WithinTheBoundEveryRecordHasEveryKey) {
  constexpr size_t kKeys = 100;
  constexpr size_t kRecords = 1000;
  std::string doc = "- &a\n";
  for (size_t k = 0; k < kKeys; ++k) doc += "  key" + std::to_string(k) + ": " + "1\n";
  for (size_t r = 1; r < kRecords; ++r) {
    doc += "- id: " + std::to_string(r) + "\n  <<: *a\n  key7: 2\n";
  }
  auto t = parseYAML(doc);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->ColumnCount(), kKeys + 1);
  ASSERT_EQ(t->RowCount(), kRecords);
  EXPECT_EQ(t->Columns()[kKeys].Name, "id");
  EXPECT_EQ(t->At(0, 7), Cell::Number(1));
  EXPECT_TRUE(t->At(0, kKeys).IsNull());
  EXPECT_EQ(t->At(kRecords - 1, 0), Cell::Number(1));
  EXPECT_EQ(t->At(kRecords - 1, 7), Cell::Number(2));
  EXPECT_EQ(t->At(kRecords - 1, kKeys), Cell::Number(static_cast<double>(kRecords - 1)));
}

}  // namespace
}  // namespace orvinta::parser
