#pragma once

// A stable least-significant-digit radix sort on 64-bit keys, for the
// orderings of the executors over large columns (ranks, dated rows).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "base/big_alloc.h"

namespace orvinta::results::internal {

// A key whose unsigned order is the order of the finite doubles, -0 and 0
// sharing one key (they compare equal, so a stable sort keeps their order).
inline uint64_t orderKey(double v) noexcept {
  if (v == 0) v = 0;
  auto b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

// Sorts data stably by key(element), ascending; scratch is working room.
// Passes over byte positions in which all keys agree are skipped.
template <class T, class Key>
void radixSort(std::span<T> data, base::BigBuffer<T>& scratch, Key key) {
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr size_t kBytes = 8;
  constexpr size_t kBuckets = 256;
  size_t n = data.size();
  if (n < 2) return;
  std::array<std::array<size_t, kBuckets>, kBytes> counts{};
  for (const T& e : data) {
    uint64_t k = key(e);
    for (size_t b = 0; b < kBytes; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
  }
  T* src = data.data();
  T* dst = scratch.Get(n);
  for (size_t b = 0; b < kBytes; ++b) {
    std::array<size_t, kBuckets>& c = counts[b];
    uint64_t first = (key(src[0]) >> (8 * b)) & 0xFF;
    if (c[first] == n) continue;
    size_t pos = 0;
    for (size_t& v : c) pos += std::exchange(v, pos);
    for (size_t i = 0; i < n; ++i) {
      const T& e = src[i];
      dst[c[(key(e) >> (8 * b)) & 0xFF]++] = e;
    }
    std::swap(src, dst);
  }
  if (src != data.data()) std::memcpy(data.data(), src, n * sizeof(T));
}

}  // namespace orvinta::results::internal
