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

}  // namespace
}  // namespace orvinta::base
