#pragma once

// Large buffers on transparent huge pages.
//
// Fresh memory is paid for when it is first touched, one fault per page; on
// the machines this program runs on a fault of a small page costs
// microseconds, so the faults of a few hundred megabytes of columns, tree
// nodes or hash tables can cost more than the work done in them. Buffers of
// at least kBigBlock bytes are therefore mapped on their own, aligned to
// kHugePage and marked for huge pages where the system offers them (a hint
// only). Every range handed to the system for advice or release is cut to
// whole pages of the system's own size (PageSize), never of a fixed one: on a
// system of 16 or 64 KiB pages the system would round a length of 4 KiB
// pages up and reach memory past the range. Everything here is thread-safe;
// allocation failure throws std::bad_alloc like operator new.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvinta::base {

// The unit of MapHuge's layout: the huge page of x86-64 (and of arm64 with
// 4 KiB pages), not necessarily the system's. It is a multiple of every page
// size the system may have (up to 64 KiB), so mappings laid out by it start
// and end on whole pages anywhere; where the system's huge pages are larger
// (32 MiB or 512 MiB with 16 or 64 KiB pages), blocks just get fewer of
// them. Nothing is rounded by it that must match the system.
inline constexpr size_t kHugePage = size_t{2} << 20;
// The size from which a buffer has a mapping of its own: a threshold only.
inline constexpr size_t kBigBlock = size_t{1} << 20;

// The system's page size (sysconf), read once.
size_t PageSize() noexcept;

// A range of whole pages.
struct PageRange {
  uintptr_t begin = 0;
  size_t bytes = 0;
  friend bool operator==(const PageRange&, const PageRange&) = default;
};

// The whole pages of page bytes (a power of two) inside [begin, begin +
// bytes): from the first page boundary at or after begin to the last one at
// or before the end; empty (bytes 0) when no whole page fits.
PageRange WholePagesIn(uintptr_t begin, size_t bytes, size_t page) noexcept;

// bytes rounded up to whole huge pages.
inline size_t HugeRoundUp(size_t bytes) noexcept {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A private anonymous mapping of HugeRoundUp(bytes) bytes aligned to
// kHugePage and advised for huge pages; nullptr when the system refuses.
// noReserve maps address space without committing swap for it (for buffers
// reserved at their largest size and shrunk later). Free with UnmapHuge.
void* MapHuge(size_t bytes, bool noReserve = false) noexcept;
// Returns [p, p + bytes) of a MapHuge mapping to the system; bytes is what
// was mapped, or the tail to drop when p points inside the mapping.
void UnmapHuge(void* p, size_t bytes) noexcept;

// Advises the whole pages inside [p, p + bytes) for huge pages when the range
// spans at least minBytes; a hint for buffers allocated elsewhere.
void AdviseHugePages(const void* p, size_t bytes, size_t minBytes = size_t{4} << 20) noexcept;
// Withdraws the huge-page advice from the whole pages inside [p, p + bytes),
// for the part of a mapping that may be filled only in part.
void AdviseSmallPages(const void* p, size_t bytes) noexcept;
// Hands the whole pages inside [p, p + bytes) back to the system; they read
// as zeros afterwards. For a buffer about to be freed whose allocator would
// keep it resident for reuse; the allocator's bookkeeping lies outside them.
void ReleasePages(const void* p, size_t bytes) noexcept;

// operator new for small blocks, MapHuge for blocks of kBigBlock bytes or more.
void* BigAllocate(size_t bytes);
void BigFree(void* p, size_t bytes) noexcept;

// While it lives, BigAllocate gives out the next `after` blocks of
// kBigBlock bytes or more and fails every later one with std::bad_alloc, as
// when the system refuses the mapping: tests run out of memory this way
// wherever a big block is taken. Not to be nested across threads.
class ScopedBigAllocFailure {
 public:
  explicit ScopedBigAllocFailure(size_t after);
  ~ScopedBigAllocFailure();
  ScopedBigAllocFailure(const ScopedBigAllocFailure&) = delete;
  ScopedBigAllocFailure& operator=(const ScopedBigAllocFailure&) = delete;
};

// Hands the allocator's freed memory back to the system. Nothing under the
// address sanitizer: its allocator replaces the C library's, whose trim then
// walks arenas that were never set up and may crash when called from
// several threads.
void TrimFreedMemory() noexcept;

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(BigAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { BigFree(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const BigAllocator&, const BigAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// Uninitialised room for trivially copyable values, kept between uses.
template <class T>
class BigBuffer {
 public:
  BigBuffer() = default;
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;
  ~BigBuffer() {
    if (data_ != nullptr) BigFree(data_, capacity_ * sizeof(T));
  }

  // Gives the room back to the system.
  void Release() noexcept {
    if (data_ != nullptr) BigFree(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    capacity_ = 0;
  }

  // Room for n values, whose contents are unspecified.
  T* Get(size_t n) {
    if (n > capacity_) {
      if (data_ != nullptr) BigFree(data_, capacity_ * sizeof(T));
      data_ = nullptr;
      capacity_ = 0;
      data_ = static_cast<T*>(BigAllocate(n * sizeof(T)));
      capacity_ = n;
    }
    return data_;
  }

 private:
  T* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace orvinta::base
