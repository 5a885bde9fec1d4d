#pragma once

// Hashing of cells and an open-addressing table of groups, the package's
// replacement for text keys: equal keys must hash equally, and every group
// found by hash is confirmed by the caller's exact equality test, so the
// results equal those of the text keys whatever the hash quality.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/big_alloc.h"
#include "base/hash.h"

namespace orvinta::profile::internal {

// One step of a sequence hash (row keys, missing-value masks).
inline uint64_t combineHash(uint64_t h, uint64_t v) noexcept {
  return (std::rotl(h, 23) ^ v) * 0x9E3779B97F4A7C15ULL;
}

// Groups keys by hash plus an exact test. Groups are numbered from 0 in the
// order in which they were first found. Clear keeps the memory, so that one
// table serves many columns; a table holds fewer than 2^40 groups.
class HashGroups {
 public:
  explicit HashGroups(size_t expected = 16) { Reserve(expected); }

  size_t Size() const noexcept { return hashes_.size(); }
  uint64_t Hash(size_t g) const noexcept { return hashes_[g]; }

  // Forgets every group in constant time (the slots are wiped only once in
  // 255 calls).
  void Clear() {
    hashes_.clear();
    if (++gen_ == kGenerations) {
      std::fill(slots_.begin(), slots_.end(), 0);
      gen_ = 1;
    }
  }

  // Room for expected groups without growing.
  void Reserve(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    if (cap > slots_.size()) rebuild(cap);
    hashes_.reserve(expected);
  }

  void Prefetch(uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The group in the home slot of hash when its tag matches, else kNone: a
  // likely match whose data the caller may prefetch before Find.
  size_t Peek(uint64_t hash) const noexcept {
    const uint64_t s = slots_[hash & mask_];
    if (((s >> kIndexBits) & kGenMask) != gen_ || (s >> kTagShift) != (hash >> kTagShift)) {
      return kNone;
    }
    return static_cast<size_t>(s & kIndexMask);
  }

  // The group of a key with this hash: the first group g with that hash for
  // which same(g) holds, or a new group (then isNew is set).
  template <class Same>
  size_t Find(uint64_t hash, Same&& same, bool& isNew) {
    const uint64_t tag = hash >> kTagShift;
    size_t i = hash & mask_;
    for (;;) {
      const uint64_t s = slots_[i];
      if (((s >> kIndexBits) & kGenMask) != gen_) break;
      // The 16-bit tag screens out nearly every other key; same decides.
      if ((s >> kTagShift) == tag) {
        const size_t g = static_cast<size_t>(s & kIndexMask);
        if (same(g)) {
          isNew = false;
          return g;
        }
      }
      i = (i + 1) & mask_;
    }
    const size_t g = hashes_.size();
    hashes_.push_back(hash);
    slots_[i] = slotOf(hash, g);
    isNew = true;
    if (hashes_.size() * 2 > slots_.size()) rebuild(slots_.size() * 2);
    return g;
  }

 private:
  static constexpr int kIndexBits = 40;
  static constexpr int kTagShift = 48;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  static constexpr uint64_t kGenMask = 0xFF;
  static constexpr uint64_t kGenerations = 256;

  uint64_t slotOf(uint64_t hash, size_t g) const noexcept {
    return (hash >> kTagShift) << kTagShift | gen_ << kIndexBits | static_cast<uint64_t>(g);
  }

  void rebuild(size_t cap) {
    base::BigVector<uint64_t> next(cap, 0);
    const size_t mask = cap - 1;
    for (size_t g = 0; g < hashes_.size(); ++g) {
      size_t i = hashes_[g] & mask;
      while (((next[i] >> kIndexBits) & kGenMask) == gen_) i = (i + 1) & mask;
      next[i] = slotOf(hashes_[g], g);
    }
    slots_ = std::move(next);
    mask_ = mask;
  }

  // tag (16 bits) | generation (8 bits) | group (40 bits); a slot of another
  // generation is empty.
  base::BigVector<uint64_t> slots_;
  base::BigVector<uint64_t> hashes_;  // per group
  size_t mask_ = 0;
  uint64_t gen_ = 1;
};

}  // namespace orvinta::profile::internal
