#pragma once

// Descriptive statistics of the finite numbers of one column.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/big_alloc.h"

namespace orvinta::profile::internal {

struct Descriptives {
  std::optional<double> Mean, Median, Q1, Q3, StdDev, IQR, MAD;
  // Distinct values by bit pattern (so 0 and -0 are two), which for finite
  // numbers is distinctness of their shortest decimal texts.
  int64_t Distinct = 0;
};

// The turn of the large sorts of one profile's threads: a sort of at least
// kTurnValues numbers takes it, and gives its buffers back before letting
// go, so that the threads together hold the room of one large sort only. A
// thread waiting for the turn helps the sort that holds it.
class SortTurn {
 public:
  // Returns once the turn is the caller's; meanwhile runs the shared work of
  // the holder.
  void Take();
  void Give();
  // Runs what is left of the holder's shared work, if any, and returns: for
  // a thread between two pieces of work of its own.
  void Help();
  // The holder's work fn(i) for i in [0, n), run by the holder, by the
  // threads that wait for the turn and by idle workers; returns once every
  // call has returned. A call that throws ends the work (no call begins
  // after it) and its exception reaches the holder alone, here.
  void Share(size_t n, const std::function<void(size_t)>& fn);

  // The holder's keys, kept from sort to sort: the room of one large sort,
  // paid for once.
  base::BigBuffer<uint64_t> keys;

 private:
  struct Work {
    size_t n = 0;
    const std::function<void(size_t)>* fn = nullptr;
    std::atomic<size_t> next{0};
    size_t helpers = 0;  // guarded by mu_
    // The first exception of a call, for the holder once no one helps.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    void Run() noexcept {
      try {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) (*fn)(i);
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
        next.store(n);
      }
    }
  };
  // Whether the posted work has calls left to hand out; with mu_ held.
  bool workLeft() const;
  // Runs calls of the posted work with mu_ released meanwhile; with mu_
  // held on entry and on return.
  void helpLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  Work* work_ = nullptr;
  std::atomic<bool> posted_{false};  // work_ is set
};

// Buffers of the sort, kept between columns.
struct SortScratch {
  base::BigBuffer<uint64_t> keys;
  // Shared by the threads of one profile, when set.
  SortTurn* turn = nullptr;
};

inline constexpr size_t kTurnValues = size_t{1} << 16;

// The statistics of values (finite numbers, in row order). When they must be
// sorted they are copied into work first, unless they lie there already;
// work is left in an unspecified order. No value at all gives only
// Distinct 0.
Descriptives applyDescriptives(std::span<const double> values, base::BigVector<double>& work,
                               SortScratch& scratch);

// Sorts finite numbers ascending (-0 before 0) in linear time.
void sortFinite(base::BigVector<double>& values, SortScratch& scratch);

}  // namespace orvinta::profile::internal
