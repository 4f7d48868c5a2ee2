// Transparent huge pages for large buffers. The ranking writes all over its
// buffers, and with 4 KB pages most of those writes also miss the TLB, while
// a fresh buffer costs one page fault (and the zeroing of a page) per 4 KB
// on its first writes: about a third of the ranking's time at 1e7 values.
// A 2 MB page takes one fault. The hint is only a hint: where the kernel
// does not know it, or refuses it, the pages stay ordinary ones.

#ifndef TAVU_HUGE_PAGES_H
#define TAVU_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavu {

// The size of a huge page, and the least buffer worth the hint.
const std::size_t kHugePage = std::size_t(1) << 21;
const std::size_t kHugePageMinBytes = 2 * kHugePage;

// The most values whose memory is kept from one call for the next: the
// scratch of a ranking (stats.cpp, 256 MB) and the block of a result
// (result_memory.cpp, 128 MB).
const std::ptrdiff_t kKeptValuesMax = std::ptrdiff_t(1) << 24;

#if defined(__linux__)
// madvise(advice) on the whole pages of `page` bytes inside [p, p + bytes).
// Memory outside the buffer is never named, so the buffer may come from any
// allocator.
inline void adviseWholePages(void* p, std::size_t bytes, std::uintptr_t page,
                             int advice) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}
#endif

// Marks the whole huge pages inside [p, p + bytes) for huge pages.
inline void adviseHugePages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugePageMinBytes)
    adviseWholePages(p, bytes, kHugePage, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Gives the pages inside [p, p + bytes) back to the kernel lazily: they stay
// mapped, the kernel takes them only when it runs short of memory (then they
// read as zeros), and a write before that keeps the page with no fault. Memory
// freed outright goes back to the kernel at once, and on a virtual machine
// that reports free pages to its host, to the host: writing it again then
// costs several times the fault of a page the kernel still has.
inline void lendPages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_FREE)
  adviseWholePages(p, bytes, 4096, MADV_FREE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace tavu

#endif  // TAVU_HUGE_PAGES_H
