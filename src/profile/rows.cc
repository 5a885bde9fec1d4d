#include "profile/internal/rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/hash.h"
#include "base/parallel.h"
#include "profile/internal/hash_groups.h"
#include "transform/transform.h"

namespace orvinta::profile::internal {

namespace {

// Rows per chunk of the passes that only read or count.
constexpr size_t kChunkRows = size_t{1} << 16;

// Repeated rows are looked for in partitions of rows by hash, so that equal
// rows meet in one partition and each partition's table stays in the
// caches: about this many rows per partition, at most 2^kMaxPartitionBits
// partitions. The partition bits lie above the slot bits and below the tag
// bits of a HashGroups table.
constexpr size_t kRowsPerPartition = size_t{1} << 12;
constexpr int kMaxPartitionBits = 8;
constexpr int kPartitionShift = 40;

// Chunks of the missing-value patterns: about kMaskChunks of them, each a
// multiple of 64 rows whose row masks take at most kMaskChunkWords words.
constexpr size_t kMaskChunks = 64;
constexpr size_t kMaskChunkWords = size_t{1} << 16;

}  // namespace

NullBits::NullBits(size_t rows, size_t cols) : words_((rows + 63) / 64) {
  if (rows == 0 || cols == 0) return;
  data_ = buffer_.Get(words_ * cols);
  has_.assign(cols, 0);
}

int64_t countFullDuplicates(const parser::Table& table, uint64_t* hashes) {
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  base::ParallelChunks(rows, kChunkRows, [&](size_t, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) hashes[r] = base::Mix64(hashes[r]);
  });
  auto sameRow = [&](size_t a, size_t b) {
    for (size_t c = 0; c < cols; ++c) {
      if (!transform::SameKeyCell(table.At(a, c), table.At(b, c))) return false;
    }
    return true;
  };
  // The rows of one partition in row order: a row repeats when its group
  // already has a first row. The i-th row is rowAt(i), its hash h[i].
  auto duplicatesIn = [&](size_t n, const uint64_t* h, auto&& rowAt) -> int64_t {
    HashGroups groups(n);
    std::vector<size_t> first;
    int64_t dups = 0;
    constexpr size_t kBlock = 16;
    for (size_t start = 0; start < n; start += kBlock) {
      const size_t end = std::min(n, start + kBlock);
      for (size_t i = start; i < end; ++i) groups.Prefetch(h[i]);
      for (size_t i = start; i < end; ++i) {
        const size_t r = rowAt(i);
        bool isNew = false;
        groups.Find(
            h[i], [&](size_t g) { return sameRow(first[g], r); }, isNew);
        if (isNew) {
          first.push_back(r);
        } else {
          ++dups;
        }
      }
    }
    return dups;
  };

  int bits = 0;
  while (bits < kMaxPartitionBits && (rows >> bits) > kRowsPerPartition) ++bits;
  if (bits == 0 || rows > std::numeric_limits<uint32_t>::max()) {
    return duplicatesIn(rows, hashes, [](size_t i) { return i; });
  }
  const size_t parts = size_t{1} << bits;
  auto partOf = [&](size_t r) {
    return static_cast<size_t>(hashes[r] >> kPartitionShift) & (parts - 1);
  };
  // The rows of every partition, in row order: counted per chunk, then
  // placed chunk after chunk.
  const size_t chunks = base::ChunkCount(rows, kChunkRows);
  std::vector<uint32_t> at(chunks * parts, 0);
  base::ParallelChunks(rows, kChunkRows, [&](size_t k, size_t begin, size_t end) {
    uint32_t* n = &at[k * parts];
    for (size_t r = begin; r < end; ++r) ++n[partOf(r)];
  });
  std::vector<size_t> start(parts + 1, 0);
  size_t placed = 0;
  for (size_t p = 0; p < parts; ++p) {
    start[p] = placed;
    for (size_t k = 0; k < chunks; ++k) {
      const uint32_t n = at[k * parts + p];
      at[k * parts + p] = static_cast<uint32_t>(placed);
      placed += n;
    }
  }
  start[parts] = placed;
  base::BigBuffer<uint32_t> rowBuffer;
  base::BigBuffer<uint64_t> hashBuffer;
  uint32_t* partRows = rowBuffer.Get(rows);
  uint64_t* partHashes = hashBuffer.Get(rows);
  base::ParallelChunks(rows, kChunkRows, [&](size_t k, size_t begin, size_t end) {
    uint32_t* next = &at[k * parts];
    for (size_t r = begin; r < end; ++r) {
      const uint32_t i = next[partOf(r)]++;
      partRows[i] = static_cast<uint32_t>(r);
      partHashes[i] = hashes[r];
    }
  });
  std::vector<int64_t> dups(parts, 0);
  base::ParallelFor(parts, [&](size_t p) {
    const uint32_t* in = partRows + start[p];
    dups[p] = duplicatesIn(start[p + 1] - start[p], partHashes + start[p],
                           [in](size_t i) { return size_t{in[i]}; });
  });
  return std::accumulate(dups.begin(), dups.end(), int64_t{0});
}

namespace {

// Distinct row masks in order of first appearance, with their row counts.
class patternSet {
 public:
  explicit patternSet(size_t words) : words_(words) {}

  size_t Size() const noexcept { return counts_.size(); }
  const uint64_t* Mask(size_t k) const noexcept { return masks_.data() + k * words_; }
  uint64_t Hash(size_t k) const noexcept { return hashes_[k]; }
  int64_t Count(size_t k) const noexcept { return counts_[k]; }

  void Add(const uint64_t* mask, uint64_t hash, int64_t rows) {
    bool isNew = false;
    const size_t g = groups_.Find(
        hash, [&](size_t k) { return std::memcmp(Mask(k), mask, words_ * sizeof(uint64_t)) == 0; },
        isNew);
    if (isNew) {
      masks_.insert(masks_.end(), mask, mask + words_);
      hashes_.push_back(hash);
      counts_.push_back(0);
    }
    counts_[g] += rows;
  }

 private:
  size_t words_;
  HashGroups groups_;
  base::BigVector<uint64_t> masks_;
  std::vector<uint64_t> hashes_;
  std::vector<int64_t> counts_;
};

}  // namespace

void missingPatterns(const parser::Table& table, const NullBits& nulls, Profile& out) {
  const size_t rows = table.RowCount();
  const size_t cols = table.ColumnCount();
  if (rows == 0 || cols == 0) return;
  std::vector<size_t> nullCols;
  for (size_t c = 0; c < cols; ++c) {
    if (nulls.Any(c)) nullCols.push_back(c);
  }
  if (nullCols.empty()) return;

  const size_t words = (cols + 63) / 64;
  const size_t byWords = std::max<size_t>(64, kMaskChunkWords / words / 64 * 64);
  const size_t bySize = std::max<size_t>(64, (rows / kMaskChunks + 63) / 64 * 64);
  const size_t chunkRows = std::min(byWords, bySize);
  const size_t chunks = base::ChunkCount(rows, chunkRows);
  std::vector<patternSet> found;
  found.reserve(chunks);
  for (size_t k = 0; k < chunks; ++k) found.emplace_back(words);
  base::ParallelChunks(rows, chunkRows, [&](size_t k, size_t begin, size_t end) {
    // The chunk's row masks, gathered from the columns' bits; a chunk
    // starts on a word of every column.
    const size_t n = end - begin;
    base::BigVector<uint64_t> masks(n * words, 0);
    for (size_t c : nullCols) {
      const uint64_t* bits = nulls.Column(c);
      const size_t word = c / 64;
      const uint64_t bit = uint64_t{1} << (c % 64);
      for (size_t w = begin / 64; w < (end + 63) / 64; ++w) {
        for (uint64_t x = bits[w]; x != 0; x &= x - 1) {
          masks[(w * 64 + static_cast<size_t>(std::countr_zero(x)) - begin) * words + word] |= bit;
        }
      }
    }
    patternSet& set = found[k];
    for (size_t r = 0; r < n; ++r) {
      const uint64_t* m = masks.data() + r * words;
      uint64_t h = base::kHashSeed;
      bool any = false;
      for (size_t i = 0; i < words; ++i) {
        any |= m[i] != 0;
        h = combineHash(h, m[i]);
      }
      if (any) set.Add(m, base::Mix64(h), 1);
    }
  });
  // Chunk after chunk, each in its order of first appearance: the order of
  // first appearance over all rows.
  patternSet all(words);
  for (const patternSet& set : found) {
    for (size_t k = 0; k < set.Size(); ++k) all.Add(set.Mask(k), set.Hash(k), set.Count(k));
  }
  found.clear();

  std::vector<size_t> order(all.Size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return all.Count(a) > all.Count(b); });
  std::vector<size_t> byName(cols);
  std::iota(byName.begin(), byName.end(), size_t{0});
  std::stable_sort(byName.begin(), byName.end(), [&](size_t a, size_t b) {
    return table.Columns()[a].Name < table.Columns()[b].Name;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t g = order[i];
    if (i >= kMaxMissingPatterns) {
      out.MissingPatternsOther += all.Count(g);
      continue;
    }
    const uint64_t* m = all.Mask(g);
    MissingPattern pat;
    pat.Rows = all.Count(g);
    for (size_t c : byName) {
      if ((m[c / 64] >> (c % 64)) & 1) pat.Columns.push_back(table.Columns()[c].Name);
    }
    out.MissingPatterns.push_back(std::move(pat));
  }
}

}  // namespace orvinta::profile::internal
