#include "base/big_alloc.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ORVINTA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVINTA_ASAN 1
#endif
#endif

namespace orvinta::base {

void* MapHuge(size_t bytes, bool noReserve) noexcept {
#if defined(__linux__)
  const size_t size = HugeRoundUp(bytes);
  if (size == 0 || size + kHugePage < size) return nullptr;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (noReserve ? MAP_NORESERVE : 0);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // Over-map by one huge page, then trim both ends to an aligned range.
  char* base = static_cast<char*>(raw);
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) &
                                          ~(uintptr_t{kHugePage} - 1));
  if (aligned > base) munmap(base, static_cast<size_t>(aligned - base));
  char* end = base + size + kHugePage;
  if (end > aligned + size) munmap(aligned + size, static_cast<size_t>(end - (aligned + size)));
#if defined(MADV_HUGEPAGE)
  madvise(aligned, size, MADV_HUGEPAGE);
#endif
  return aligned;
#else
  (void)bytes;
  (void)noReserve;
  return nullptr;
#endif
}

void UnmapHuge(void* p, size_t bytes) noexcept {
#if defined(__linux__)
  if (p != nullptr && bytes > 0) munmap(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

size_t PageSize() noexcept {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    // Without an answer, a size that is a multiple of every page keeps each
    // range inside the one asked for.
    return n > 0 ? static_cast<size_t>(n) : kHugePage;
  }();
  return page;
}

PageRange WholePagesIn(uintptr_t begin, size_t bytes, size_t page) noexcept {
  const uintptr_t mask = page - 1;
  if (begin > UINTPTR_MAX - mask || bytes > UINTPTR_MAX - begin) return {};
  const uintptr_t start = (begin + mask) & ~mask;
  const uintptr_t end = (begin + bytes) & ~mask;
  if (end <= start) return {};
  return {start, end - start};
}

#if defined(__linux__)
namespace {

// The advice for the whole pages inside [p, p + bytes).
void adviseWholePages(const void* p, size_t bytes, int advice) noexcept {
  const PageRange r = WholePagesIn(reinterpret_cast<uintptr_t>(p), bytes, PageSize());
  if (r.bytes > 0) madvise(reinterpret_cast<void*>(r.begin), r.bytes, advice);
}

}  // namespace
#endif

void AdviseHugePages(const void* p, size_t bytes, size_t minBytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= minBytes) adviseWholePages(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
  (void)minBytes;
#endif
}

void AdviseSmallPages(const void* p, size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  adviseWholePages(p, bytes, MADV_NOHUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void ReleasePages(const void* p, size_t bytes) noexcept {
#if defined(__linux__)
  adviseWholePages(p, bytes, MADV_DONTNEED);
#else
  (void)p;
  (void)bytes;
#endif
}

namespace {

// Set while a ScopedBigAllocFailure lives, with the big blocks it still
// gives out.
std::atomic<bool> failBig{false};
std::atomic<int64_t> bigLeft{0};

}  // namespace

ScopedBigAllocFailure::ScopedBigAllocFailure(size_t after) {
  bigLeft.store(static_cast<int64_t>(after));
  failBig.store(true);
}

ScopedBigAllocFailure::~ScopedBigAllocFailure() { failBig.store(false); }

void* BigAllocate(size_t bytes) {
  if (bytes >= kBigBlock) {
    if (failBig.load(std::memory_order_relaxed) && bigLeft.fetch_sub(1) <= 0) [[unlikely]] {
      throw std::bad_alloc();
    }
    // A refused mapping is an allocation failure: BigFree tells the two kinds
    // of block apart by their size alone.
    if (void* p = MapHuge(bytes)) return p;
    throw std::bad_alloc();
  }
  return ::operator new(bytes);
}

void BigFree(void* p, size_t bytes) noexcept {
  if (bytes >= kBigBlock) {
    UnmapHuge(p, HugeRoundUp(bytes));
    return;
  }
  ::operator delete(p, bytes);
}

void TrimFreedMemory() noexcept {
#if defined(__linux__) && !defined(ORVINTA_ASAN)
  malloc_trim(0);
#endif
}

}  // namespace orvinta::base
