#include "base/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace orvinta::base {
namespace {

// 0: no override; the environment or the cores decide.
std::atomic<size_t> overrideCount{0};
// Set while a ScopedLoopFailure lives.
std::atomic<bool> failLoops{false};

size_t configuredCount() noexcept {
  static const size_t count = [] {
    const char* env = std::getenv(std::string(kThreadsEnv).c_str());
    if (env != nullptr) {
      if (auto n = ParseThreadCount(env)) return *n;
    }
    return AvailableCores();
  }();
  return count;
}

// One loop in progress. It lives on its caller's stack; the caller unlists it
// and then waits until no worker holds it any more.
struct Job {
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;
  size_t maxHelpers = 0;  // workers that may join besides the caller
  std::atomic<size_t> next{0};
  size_t helpers = 0;  // workers holding the job; guarded by the pool's lock
  // The first exception of a call, written by the thread that set failed
  // and read by the caller once no worker holds the job.
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  // The try block costs the calls nothing until one throws.
  void run() noexcept {
    try {
      for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        (*fn)(i);
      }
    } catch (...) {
      if (!failed.exchange(true, std::memory_order_relaxed)) error = std::current_exception();
      // Hands out no further index, and lets no further worker join.
      next.store(n, std::memory_order_relaxed);
    }
  }
};

class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: workers may still sleep on the lock at exit.
    static Pool* pool = new Pool();
    return *pool;
  }

  void Run(Job& job) {
    {
      std::lock_guard lock(mu_);
      grow(job.maxHelpers);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
    job.run();
    {
      std::unique_lock lock(mu_);
      std::erase(jobs_, &job);
      idle_.wait(lock, [&job] { return job.helpers == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // Starts workers until there are at least count; they live as long as the
  // process.
  void grow(size_t count) {
    while (workers_ < count) {
      std::thread([this] { work(); }).detach();
      ++workers_;
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] {
        for (Job* j : jobs_) {
          if (j->helpers < j->maxHelpers && j->next.load(std::memory_order_relaxed) < j->n) {
            job = j;
            return true;
          }
        }
        return false;
      });
      ++job->helpers;
      lock.unlock();
      job->run();
      lock.lock();
      if (--job->helpers == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a job was listed
  std::condition_variable idle_;  // a job lost its last worker
  std::deque<Job*> jobs_;
  size_t workers_ = 0;
};

}  // namespace

Expected<size_t> ParseThreadCount(std::string_view text) {
  size_t n = 0;
  bool ok = !text.empty() && text.size() <= 3;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (!ok || n < 1 || n > kMaxThreads) {
    return Unexpected(std::string(kThreadsEnv) + "=" + Quote(text) +
                      " is not a thread count — give a whole number from 1 to " +
                      std::to_string(kMaxThreads));
  }
  return n;
}

size_t AvailableCores() noexcept {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  size_t cores = online > 0 ? static_cast<size_t>(online) : 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) cores = std::min(cores, static_cast<size_t>(allowed));
  }
  return std::clamp<size_t>(cores, 1, kMaxThreads);
}

size_t ThreadCount() noexcept {
  const size_t forced = overrideCount.load(std::memory_order_relaxed);
  return forced != 0 ? forced : configuredCount();
}

ScopedThreadCount::ScopedThreadCount(size_t count)
    : previous_(overrideCount.exchange(std::clamp<size_t>(count, 1, kMaxThreads))) {}

ScopedThreadCount::~ScopedThreadCount() { overrideCount.store(previous_); }

ScopedLoopFailure::ScopedLoopFailure() : previous_(failLoops.exchange(true)) {}

ScopedLoopFailure::~ScopedLoopFailure() { failLoops.store(previous_); }

namespace {

void runLoop(size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = std::min(ThreadCount(), n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Job job;
  job.n = n;
  job.fn = &fn;
  job.maxHelpers = threads - 1;
  Pool::Get().Run(job);
}

}  // namespace

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n >= 2 && failLoops.load(std::memory_order_relaxed)) [[unlikely]] {
    return runLoop(n, [&fn](size_t i) {
      if (i == 1) throw std::bad_alloc();
      fn(i);
    });
  }
  runLoop(n, fn);
}

size_t ChunkCount(size_t n, size_t chunkSize) noexcept {
  if (chunkSize == 0) chunkSize = 1;
  return n / chunkSize + (n % chunkSize != 0 ? 1 : 0);
}

void ParallelChunks(size_t n, size_t chunkSize,
                    const std::function<void(size_t chunk, size_t begin, size_t end)>& fn) {
  if (chunkSize == 0) chunkSize = 1;
  ParallelFor(ChunkCount(n, chunkSize), [&](size_t c) {
    const size_t begin = c * chunkSize;
    fn(c, begin, std::min(n, begin + chunkSize));
  });
}

}  // namespace orvinta::base
