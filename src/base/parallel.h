#pragma once

// Work spread over the machine's cores.
//
// One process-wide pool of worker threads serves every caller. ParallelFor
// hands out the indices of one loop to the workers and to the calling thread,
// which always takes part: a loop therefore finishes even when every worker is
// busy with other loops (a nested loop, or another run of the MCP server), and
// a thread count of 1 runs the loop on the caller alone, in index order, with
// no other thread involved.
//
// Results must not depend on the thread count: give each index its own output
// slot and combine the slots in index order afterwards.
//
// A call that throws (an allocation that failed, say) fails its loop at any
// thread count: no further index is handed out, the calls already running
// finish, and the first exception is rethrown on the caller once no other
// thread works on the loop. Calls that wait for one another must therefore
// stop waiting when one of them throws.
//
//   std::vector<Profile> out(cols.size());
//   base::ParallelFor(cols.size(), [&](size_t i) { out[i] = Build(cols[i]); });

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace orvinta::base {

// The environment variable that sets the thread count.
inline constexpr std::string_view kThreadsEnv = "ORVINTA_THREADS";
// The largest count it may name.
inline constexpr size_t kMaxThreads = 256;

// Reads a thread count: a decimal integer from 1 to kMaxThreads, nothing else
// (no sign, no blanks). The error names the variable and the text.
Expected<size_t> ParseThreadCount(std::string_view text);

// The cores this process may run on: the online cores, fewer when the
// process's CPU affinity allows fewer. At least 1.
size_t AvailableCores() noexcept;

// The number of threads parallel work uses, the caller included: the value
// of ORVINTA_THREADS when it is valid, else AvailableCores(). Read once, on
// first use; a ScopedThreadCount in force takes precedence. Thread-safe.
size_t ThreadCount() noexcept;

// Sets the thread count of the whole process while it lives (tests and
// benchmarks compare counts in one process). Not to be nested across threads.
class ScopedThreadCount {
 public:
  explicit ScopedThreadCount(size_t count);
  ~ScopedThreadCount();
  ScopedThreadCount(const ScopedThreadCount&) = delete;
  ScopedThreadCount& operator=(const ScopedThreadCount&) = delete;

 private:
  size_t previous_;
};

// Makes every loop of two or more indices fail while it lives, as if the call
// of index 1 had run out of memory: that call throws std::bad_alloc in place
// of running (tests make a whole run fail inside a loop this way, at any
// thread count). Not to be nested across threads.
class ScopedLoopFailure {
 public:
  ScopedLoopFailure();
  ~ScopedLoopFailure();
  ScopedLoopFailure(const ScopedLoopFailure&) = delete;
  ScopedLoopFailure& operator=(const ScopedLoopFailure&) = delete;

 private:
  bool previous_;
};

// Calls fn(i) once for every i in [0, n) on up to ThreadCount() threads and
// returns when every call has returned. Calls run in no particular order and
// concurrently. n of 0 returns at once; n of 1, or a count of 1, runs every
// call on the calling thread in index order. When a call throws, the calls
// not yet begun are left out and the first exception is rethrown here once
// every call begun has returned.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// Cuts [0, n) into consecutive ranges of chunkSize items (the last may be
// shorter) and calls fn(chunk, begin, end) for each through ParallelFor.
// Chunk numbers run from 0 in range order; ChunkCount(n, chunkSize) says how
// many there are, so that a caller can size its output slots first. The cut
// depends on n and chunkSize alone, never on the thread count, so that work
// combined chunk by chunk gives the same result on any machine.
size_t ChunkCount(size_t n, size_t chunkSize) noexcept;
void ParallelChunks(size_t n, size_t chunkSize,
                    const std::function<void(size_t chunk, size_t begin, size_t end)>& fn);

}  // namespace orvinta::base
