#include "result_memory.h"

#include <R_ext/Rallocators.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include "collections.h"
#include "huge_pages.h"

namespace tavu {

namespace {

// Results of this many values or more come from recycled blocks (8 bytes a
// value: 32 MB and up); the others from R's own allocator. Smaller blocks
// the C heap keeps for reuse by itself once one has been freed.
const R_xlen_t kRecycledMin = R_xlen_t(1) << 22;

// Whether R may be handed blocks whose free function lives here.
bool recycling = false;

// A block starts with its capacity in bytes and whether it is large, in a
// header that keeps what follows aligned as malloc aligns. A block for more
// values than kKeptValuesMax (128 MB) is large: once R has freed it, it is
// kept only until the collection after the one that freed it, so that an
// idle session does not hold its address space. R frees a result during a
// collection, often the one run just before the next result is made
// (collectForBlock), so the block must outlive that one for the next result
// to take it.
struct BlockHeader {
  std::size_t capacity;
  bool large;
};
const std::size_t kHeader = 64;
static_assert(sizeof(BlockHeader) <= kHeader, "the header fits");

// Only R's main thread allocates and collects vectors, so the state below
// needs no lock.

// The last block R freed, with its pages lent to the kernel; whether it is
// large and has been freed since the last collection seen; and how many
// blocks R holds.
void* idle = nullptr;
bool idleFresh = false;
std::size_t live = 0;

// What a collection before a result (allocateDoubles) costs and saves: the
// seconds of the last one run there, and the seconds per byte of the last
// fresh block, timed as its pages were first written.
double collectionSeconds = 0;
double freshSecondsPerByte = 0;

// The collections run there that gave back no block, in a row, and the
// blocks handed out since the last one. After k of them the next waits for
// 2^(k - 1) more results, so that a caller who keeps every result pays for
// few collections, while one who drops each result a call later (`r <-
// tiedRanks(x)` in a loop) has the next collection give a block back.
int futile = 0;
std::size_t madeSince = 0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

BlockHeader* headerOf(void* block) { return static_cast<BlockHeader*>(block); }
std::size_t capacityOf(void* block) { return headerOf(block)->capacity; }
bool isLarge(void* block) { return headerOf(block)->large; }

// Whether a block of `capacity` bytes serves a request of `bytes`.
bool fits(std::size_t capacity, std::size_t bytes) {
  return capacity >= bytes && capacity / 2 <= bytes;
}

void dropIdle() {
  std::free(idle);
  idle = nullptr;
}

// At a collection: a large idle block freed before the last one is freed
// for good, as is one freed by this one when no later collection will be
// seen. Collections are watched while R holds a block or a large one is
// idle: R may free the block at any of them.
bool idleAtCollection(bool last) {
  if (idle && isLarge(idle)) {
    if (idleFresh && !last)
      idleFresh = false;
    else
      dropIdle();
  }
  return live > 0 || (idle && isLarge(idle));
}

// The allocator of large results carries a tag in its data.
int largeTag;

void* handOut(void* block, const R_allocator_t* allocator) {
  headerOf(block)->large = allocator->data == &largeTag;
  ++live;
  ++madeSince;
  return static_cast<char*>(block) + kHeader;
}

void* blockAlloc(R_allocator_t* allocator, std::size_t bytes) {
  if (idle && fits(capacityOf(idle), bytes)) {
    void* block = idle;
    idle = nullptr;
    return handOut(block, allocator);
  }
  dropIdle();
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
  // The result's every value is written by its ranking, so writing one
  // byte a page now costs no more faults than the ranking would take, and
  // times them.
  const auto start = std::chrono::steady_clock::now();
  char* bytesOf = static_cast<char*>(block);
  for (std::size_t at = 0; at < total; at += 4096) bytesOf[at] = 0;
  freshSecondsPerByte = secondsSince(start) / double(total);
  headerOf(block)->capacity = bytes;
  return handOut(block, allocator);
}

void blockFree(R_allocator_t*, void* p) {
  void* block = static_cast<char*>(p) - kHeader;
  --live;
  futile = 0;
  // A large block that no collection will see idle is not kept.
  if (isLarge(block) && !collectionWatched()) {
    std::free(block);
    return;
  }
  std::free(idle);
  idle = block;
  idleFresh = true;
  // The header's page is not lent: it starts the block.
  lendPages(p, capacityOf(block));
}

R_allocator_t recycled = {blockAlloc, blockFree, nullptr, nullptr};
R_allocator_t recycledLarge = {blockAlloc, blockFree, nullptr, &largeTag};

bool idleServes(std::size_t bytes) {
  return idle && fits(capacityOf(idle), bytes);
}

// R collects when its heap is full, and it lets the heap grow by several
// results of this size before that: each one then comes from fresh memory,
// which costs a fault and the zeroing of a page per page, and on a virtual
// machine whose kernel has handed freed memory back to its host, several
// times that (a third of the ranking at 1e8 values). A result that R still
// holds may be garbage already (the last one, dropped by its caller), and a
// collection now gives its block back for this one. It is a full one:
// after a minor one (gc(full = FALSE)), R was seen to count the vector as
// free without handing its memory back to the allocator. A full collection
// scans every object of the session (tens of ms), so it runs when the last
// one cost less than the fresh memory it may save.
void collectForBlock(R_xlen_t n) {
  const std::size_t bytes = std::size_t(n) * sizeof(double);
  if (live == 0 || idleServes(bytes)) return;
  if (futile > 0 && madeSince < std::size_t(1) << std::min(futile - 1, 30))
    return;
  if (collectionSeconds > freshSecondsPerByte * double(bytes)) return;
  const auto start = std::chrono::steady_clock::now();
  R_gc();
  collectionSeconds = secondsSince(start);
  if (idleServes(bytes)) return;
  madeSince = 0;
  ++futile;
}

}  // namespace

SEXP allocateDoubles(R_xlen_t n) {
  if (!recycling || n < kRecycledMin) return Rf_allocVector(REALSXP, n);
  collectForBlock(n);
  SEXP out = PROTECT(Rf_allocVector3(
      REALSXP, n, n > kKeptValuesMax ? &recycledLarge : &recycled));
  atNextCollection(idleAtCollection);
  UNPROTECT(1);
  return out;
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
