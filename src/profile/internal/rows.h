#pragma once

// The whole-table passes of a profile: rows that repeat an earlier row, and
// the patterns in which cells are missing together. Both cut the rows into
// chunks that run in parallel and combine what the chunks found in row
// order, so that their results are those of one pass over the rows on any
// number of threads. The cuts depend on the table's size alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/big_alloc.h"
#include "parser/table.h"
#include "profile/profile.h"

namespace orvinta::profile::internal {

// The null cells of every column, one bit per row, the words of one column
// after those of the column before. A column's scan writes only its own
// words, so that columns scanned at the same time never write the same word;
// a column's words are cleared at its first null.
class NullBits {
 public:
  NullBits(size_t rows, size_t cols);

  // Marks row r of column c null. Calls for different columns may run at
  // the same time.
  void Mark(size_t c, size_t r) noexcept {
    uint64_t* w = data_ + c * words_;
    if (has_[c] == 0) {
      std::fill(w, w + words_, 0);
      has_[c] = 1;
    }
    w[r / 64] |= uint64_t{1} << (r % 64);
  }

  // A column whose rows several threads mark at once, each in ranges of
  // whole words: Prepare it before, mark with MarkPrepared, and Forget it
  // afterwards when no row was marked.
  void Prepare(size_t c) noexcept {
    uint64_t* w = data_ + c * words_;
    std::fill(w, w + words_, 0);
    has_[c] = 1;
  }
  void MarkPrepared(size_t c, size_t r) noexcept {
    data_[c * words_ + r / 64] |= uint64_t{1} << (r % 64);
  }
  void Forget(size_t c) noexcept { has_[c] = 0; }

  // Whether column c has a null; its bits, valid only then.
  bool Any(size_t c) const noexcept { return has_[c] != 0; }
  const uint64_t* Column(size_t c) const noexcept { return data_ + c * words_; }

 private:
  size_t words_;  // per column
  base::BigBuffer<uint64_t> buffer_;
  uint64_t* data_ = nullptr;
  std::vector<uint8_t> has_;  // per column; one byte each, so columns never share one
};

// countFullDuplicates: the rows whose whole-row key an earlier row already
// had. hashes holds one hash per row that equal rows share (it is mixed in
// place); every candidate is confirmed cell by cell. Needs two or more rows
// and one or more columns.
int64_t countFullDuplicates(const parser::Table& table, uint64_t* hashes);

// missingPatterns: the sets of null columns per row, counted and ordered by
// count descending, ties in order of first appearance, into
// out.MissingPatterns and out.MissingPatternsOther.
void missingPatterns(const parser::Table& table, const NullBits& nulls, Profile& out);

}  // namespace orvinta::profile::internal
