#pragma once

// Fast non-cryptographic hashing for in-memory hash tables (group keys,
// distinct values, duplicate rows). Not stable across versions; never store
// these hashes or use them where an adversary could profit from collisions
// beyond a slower lookup.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvinta::base {

inline constexpr uint64_t kHashSeed = 0x243F6A8885A308D3ULL;

// A bijective finaliser: every input bit affects every output bit.
inline uint64_t Mix64(uint64_t x) noexcept {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return x;
}

// The 128-bit product of a and b folded to 64 bits.
inline uint64_t FoldedMultiply(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Unaligned little-endian loads of 8 and 4 bytes at p.
inline uint64_t Load64(const char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Load32(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Two words that, with its length, determine a text of at most kWordBytes
// bytes, so that such texts compare without touching their bytes again:
// overlapping reads of its first and last 8 bytes, 4 bytes, or its first,
// middle and last byte.
inline constexpr size_t kWordBytes = 16;
struct TextWords {
  uint64_t w[2] = {0, 0};
  friend bool operator==(const TextWords&, const TextWords&) = default;
};
inline TextWords WordsOf(std::string_view s) noexcept {
  TextWords t;
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    t.w[0] = Load64(p);
    t.w[1] = Load64(p + n - 8);
  } else if (n >= 4) {
    t.w[0] = Load32(p);
    t.w[1] = Load32(p + n - 4);
  } else if (n > 0) {
    t.w[0] = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
             (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
             static_cast<unsigned char>(p[n - 1]);
  }
  return t;
}

// A hash of bytes in the manner of wyhash: 16 bytes per folded product, fixed
// overlapping loads at the tail. The result is well mixed.
inline uint64_t HashBytes(std::string_view s) noexcept {
  constexpr uint64_t k0 = 0xA0761D6478BD642FULL, k1 = 0xE7037ED1A0B428DBULL,
                     k2 = 0x8EBC6AF09C88C6E3ULL;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t seed = kHashSeed ^ FoldedMultiply(n ^ k0, k1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = Load64(p);
      b = Load64(p + n - 8);
    } else if (n >= 4) {
      a = Load32(p);
      b = Load32(p + n - 4);
    } else if (n > 0) {
      a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    size_t i = 0;
    for (; i + 16 < n; i += 16) {
      seed = FoldedMultiply(Load64(p + i) ^ k1, Load64(p + i + 8) ^ seed);
    }
    a = Load64(p + n - 16);
    b = Load64(p + n - 8);
  }
  return FoldedMultiply(k1 ^ n, FoldedMultiply(a ^ k1, b ^ seed) ^ k2);
}

}  // namespace orvinta::base
