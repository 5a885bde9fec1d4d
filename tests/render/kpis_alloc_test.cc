// buildKPIs reads date cells without allocating per cell: the allocations of
// one call do not grow with the number of date cells.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "plan/plan.h"
#include "render/internal/kpis.h"

namespace {

std::atomic<size_t> allocations{0};

void* countedAlloc(size_t n) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

// Replacements of the global allocation functions that count allocations.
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvinta::render {
namespace {

std::vector<plan::NamedTable> datedTables(size_t rows) {
  parser::TableBuilder b({{"day", parser::Type::kDate}, {"at", parser::Type::kDate}});
  b.Reserve(rows);
  std::vector<std::string> texts;
  for (size_t r = 0; r < rows; ++r) {
    texts.push_back("2024-01-" + std::to_string(10 + r % 20));
    texts.push_back("2024-02-0" + std::to_string(1 + r % 9) + "T12:30:00+03:00");
  }
  for (size_t r = 0; r < rows; ++r) {
    parser::Cell row[] = {parser::Cell::Text(texts[2 * r]), parser::Cell::Text(texts[2 * r + 1])};
    b.AppendRow(row);
  }
  std::vector<plan::NamedTable> tables(1);
  tables[0].Table = b.Finish();
  return tables;
}

size_t allocationsOf(const std::vector<plan::NamedTable>& tables) {
  const size_t before = allocations.load();
  std::vector<kpiData> tiles = buildKPIs(tables, englishLabels());
  const size_t used = allocations.load() - before;
  EXPECT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[2].Value, "2024-01-10 — 2024-02-09");
  return used;
}

TEST(BuildKPIs, NoAllocationPerDateCell) {
  const std::vector<plan::NamedTable> small = datedTables(20);
  const std::vector<plan::NamedTable> large = datedTables(20000);
  EXPECT_EQ(allocationsOf(small), allocationsOf(large));
}

}  // namespace
}  // namespace orvinta::render
