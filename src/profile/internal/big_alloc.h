#pragma once

// An allocator for the large working buffers of a profile (row hashes, sort
// keys, hash tables of a million entries).
//
// Fresh memory is paid for when it is first touched, one fault per page;
// with 4 KiB pages the faults of a profile's hundred megabytes cost more than
// the whole computation. Blocks of at least kBigBlock bytes are therefore
// mapped on their own, aligned to 2 MiB and marked for transparent huge pages
// where the system offers them; smaller blocks come from operator new. The
// memory is returned to the system when the block is freed.

#include <cstddef>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvinta::profile::internal {

inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kBigBlock = size_t{1} << 20;

inline size_t bigMappedSize(size_t bytes) noexcept {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

inline void* bigAllocate(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kBigBlock) {
    const size_t size = bigMappedSize(bytes);
    void* raw =
        mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    char* base = static_cast<char*>(raw);
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) &
                                            ~(uintptr_t{kHugePage} - 1));
    if (aligned > base) munmap(base, static_cast<size_t>(aligned - base));
    char* end = base + size + kHugePage;
    if (end > aligned + size) munmap(aligned + size, static_cast<size_t>(end - (aligned + size)));
    madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
  }
#endif
  return ::operator new(bytes);
}

inline void bigFree(void* p, size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kBigBlock) {
    munmap(p, bigMappedSize(bytes));
    return;
  }
#endif
  ::operator delete(p, bytes);
}

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(bigAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { bigFree(p, n * sizeof(T)); }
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
    if (data_ != nullptr) bigFree(data_, capacity_ * sizeof(T));
  }

  // Room for n values, whose contents are unspecified.
  T* Get(size_t n) {
    if (n > capacity_) {
      if (data_ != nullptr) bigFree(data_, capacity_ * sizeof(T));
      data_ = nullptr;
      data_ = static_cast<T*>(bigAllocate(n * sizeof(T)));
      capacity_ = n;
    }
    return data_;
  }

 private:
  T* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace orvinta::profile::internal
