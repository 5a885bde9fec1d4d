#pragma once

// Hashing of cells and an open-addressing table of groups, the package's
// replacement for text keys: equal keys must hash equally, and every group
// found by hash is confirmed by the caller's exact equality test, so the
// results equal those of the text keys whatever the hash quality.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace orvinta::profile::internal {

inline constexpr uint64_t kHashSeed = 0x243F6A8885A308D3ULL;

inline uint64_t mix64(uint64_t x) noexcept {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return x;
}

inline uint64_t hashBytes(std::string_view s) noexcept {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = kHashSeed ^ (static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 29;
  }
  return mix64(h);
}

// One step of a sequence hash (row keys, missing-value masks).
inline uint64_t combineHash(uint64_t h, uint64_t v) noexcept {
  return (std::rotl(h, 23) ^ v) * 0x9E3779B97F4A7C15ULL;
}

// Groups keys by hash plus an exact test. Groups are numbered from 0 in the
// order in which they were first found. A table holds fewer than 2^40 groups.
class HashGroups {
 public:
  explicit HashGroups(size_t expected = 16) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
  }

  size_t Size() const noexcept { return hashes_.size(); }

  void Prefetch(uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

  // The group of a key with this hash: the first group g with that hash for
  // which same(g) holds, or a new group (then isNew is set).
  template <class Same>
  size_t Find(uint64_t hash, Same&& same, bool& isNew) {
    const uint64_t tag = hash >> kIndexBits;
    size_t i = hash & mask_;
    for (;;) {
      uint64_t s = slots_[i];
      if (s == 0) break;
      if ((s >> kIndexBits) == tag) {
        size_t g = static_cast<size_t>(s & kIndexMask) - 1;
        if (hashes_[g] == hash && same(g)) {
          isNew = false;
          return g;
        }
      }
      i = (i + 1) & mask_;
    }
    size_t g = hashes_.size();
    hashes_.push_back(hash);
    slots_[i] = (tag << kIndexBits) | static_cast<uint64_t>(g + 1);
    isNew = true;
    if (hashes_.size() * 2 > slots_.size()) grow();
    return g;
  }

 private:
  static constexpr int kIndexBits = 40;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;

  void grow() {
    std::vector<uint64_t> next(slots_.size() * 2, 0);
    size_t mask = next.size() - 1;
    for (size_t g = 0; g < hashes_.size(); ++g) {
      uint64_t h = hashes_[g];
      size_t i = h & mask;
      while (next[i] != 0) i = (i + 1) & mask;
      next[i] = ((h >> kIndexBits) << kIndexBits) | static_cast<uint64_t>(g + 1);
    }
    slots_ = std::move(next);
    mask_ = mask;
  }

  std::vector<uint64_t> slots_;   // tag << 40 | group + 1; 0 is empty
  std::vector<uint64_t> hashes_;  // per group
  size_t mask_ = 0;
};

}  // namespace orvinta::profile::internal
