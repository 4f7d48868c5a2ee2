#include "result_memory.h"

#include <R_ext/Rallocators.h>

#include <cstddef>
#include <cstdlib>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include "huge_pages.h"

namespace tavu {

namespace {

// Results of this many values come from recycled blocks (8 bytes a value:
// 32 to 128 MB); the others from R's own allocator. Smaller blocks the C
// heap keeps for reuse by itself once one has been freed.
const R_xlen_t kRecycledMin = R_xlen_t(1) << 22;
const R_xlen_t kRecycledMax = kKeptValuesMax;

// Whether R may be handed blocks whose free function lives here.
bool recycling = false;

// A block starts with its capacity, in a header that keeps what follows
// aligned as malloc aligns.
const std::size_t kHeader = 64;

// The last block R freed, with its pages lent to the kernel. Only R's main
// thread allocates and collects vectors.
void* idle = nullptr;

std::size_t capacityOf(void* block) {
  return *static_cast<std::size_t*>(block);
}

void* blockAlloc(R_allocator_t*, std::size_t bytes) {
  if (idle && capacityOf(idle) >= bytes && capacityOf(idle) / 2 <= bytes) {
    void* block = idle;
    idle = nullptr;
    return static_cast<char*>(block) + kHeader;
  }
  std::free(idle);
  idle = nullptr;
  void* block = nullptr;
  const std::size_t total = kHeader + bytes;
#if defined(__linux__)
  // Whole huge pages, marked for them while nothing is written.
  if (posix_memalign(&block, kHugePage, total) != 0) return nullptr;
  adviseHugePages(block, total);
#else
  block = std::malloc(total);
  if (!block) return nullptr;
#endif
  *static_cast<std::size_t*>(block) = bytes;
  return static_cast<char*>(block) + kHeader;
}

void blockFree(R_allocator_t*, void* p) {
  void* block = static_cast<char*>(p) - kHeader;
  std::free(idle);
  idle = block;
  // The header's page is not lent: it starts the block.
  lendPages(p, capacityOf(block));
}

R_allocator_t recycled = {blockAlloc, blockFree, nullptr, nullptr};

}  // namespace

SEXP allocateDoubles(R_xlen_t n) {
  if (!recycling || n < kRecycledMin || n > kRecycledMax)
    return Rf_allocVector(REALSXP, n);
  return Rf_allocVector3(REALSXP, n, &recycled);
}

void keepLibraryLoaded() {
#if defined(__linux__) && defined(RTLD_NODELETE) && defined(RTLD_NOLOAD)
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&keepLibraryLoaded), &info) &&
      info.dli_fname &&
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
    recycling = true;
#endif
}

}  // namespace tavu
