#include "base/big_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace orvinta::base {
namespace {

TEST(BigAlloc, MappingsAreAlignedAndUsable) {
  void* p = MapHuge(3 * kHugePage + 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u);
  std::memset(p, 0xAB, 4 * kHugePage);  // the size is rounded up to whole huge pages
  UnmapHuge(p, HugeRoundUp(3 * kHugePage + 1));
  EXPECT_EQ(HugeRoundUp(1), kHugePage);
  EXPECT_EQ(HugeRoundUp(kHugePage), kHugePage);
}

TEST(BigAlloc, VectorsAcrossTheBigBlockSize) {
  // Growth moves the contents from heap blocks to mappings and between mappings.
  BigVector<uint64_t> v;
  for (uint64_t i = 0; i < 3 * kBigBlock / sizeof(uint64_t); ++i) v.push_back(i * 7);
  for (uint64_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], i * 7);
  v.clear();
  v.shrink_to_fit();

  BigBuffer<double> b;
  double* small = b.Get(10);
  small[9] = 1.5;
  double* big = b.Get(kBigBlock);  // replaces the block; contents unspecified
  big[kBigBlock - 1] = 2.5;
  EXPECT_EQ(b.Get(5), big);  // kept between uses
  std::vector<char> heap(8 << 20);
  AdviseHugePages(heap.data(), heap.size());  // a hint: only must not fail
}

// The rounding of every range handed to the system, at the page sizes of
// x86-64 and arm64 or ppc64el kernels: never a byte outside the range, and
// every whole page inside it.
TEST(WholePagesIn, EveryPageSize) {
  constexpr uintptr_t K = 1024;
  constexpr uintptr_t at = 1024 * K;  // a boundary of every page size
  struct Case {
    uintptr_t begin;
    size_t bytes;
    size_t page;
    PageRange want;
  };
  const Case cases[] = {
      // A range of 4 KiB pages that starts on a 64 KiB boundary: on a
      // system of 16 or 64 KiB pages only its whole pages, fewer or none.
      {at, 12 * K, 4 * K, {at, 12 * K}},
      {at, 12 * K, 16 * K, {}},
      {at, 60 * K, 16 * K, {at, 48 * K}},
      {at, 60 * K, 64 * K, {}},
      {at, 128 * K + 4 * K, 64 * K, {at, 128 * K}},
      // A start inside a page moves up to the next boundary.
      {at + 1, 8 * K, 4 * K, {at + 4 * K, 4 * K}},
      {at + 1, 64 * K, 16 * K, {at + 16 * K, 48 * K}},
      {at + 1, 192 * K, 64 * K, {at + 64 * K, 128 * K}},
      {at - 4 * K, 136 * K, 64 * K, {at, 128 * K}},
      // Exactly whole pages.
      {at, 64 * K, 64 * K, {at, 64 * K}},
      {at, 16 * K, 16 * K, {at, 16 * K}},
      // Nothing to hand over.
      {at, 0, 4 * K, {}},
      {at + 1, 4 * K, 4 * K, {}},
      {UINTPTR_MAX - 10, 5, 4 * K, {}},
  };
  for (const Case& c : cases) {
    const PageRange got = WholePagesIn(c.begin, c.bytes, c.page);
    EXPECT_EQ(got, c.want) << c.begin - at << " + " << c.bytes << " at pages of " << c.page;
    if (got.bytes > 0) {
      EXPECT_GE(got.begin, c.begin);
      EXPECT_LE(got.begin + got.bytes, c.begin + c.bytes);
      EXPECT_EQ(got.begin % c.page, 0u);
      EXPECT_EQ(got.bytes % c.page, 0u);
    }
  }
}

// On this system: the pages handed back are those of its own size, and the
// bytes around them are kept.
TEST(ReleasePages, OnlyTheWholePagesOfTheSystemInside) {
  const size_t page = PageSize();
  ASSERT_EQ(page & (page - 1), 0u);
  EXPECT_EQ(kHugePage % page, 0u);
  char* p = static_cast<char*>(MapHuge(4 * page));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 4 * page);
  // From inside the first page to inside the fourth: the second and third
  // read as zeros afterwards.
  ReleasePages(p + 1, 3 * page);
  for (size_t i = 0; i < 4 * page; ++i) {
    const bool released = i >= page && i < 3 * page;
    ASSERT_EQ(static_cast<unsigned char>(p[i]), released ? 0 : 0xAB) << i;
  }
  UnmapHuge(p, HugeRoundUp(4 * page));
}

}  // namespace
}  // namespace orvinta::base
