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
// values than kKeptValuesMax (128 MB) is large.
struct BlockHeader {
  std::size_t capacity;
  bool large;
};
const std::size_t kHeader = 64;
static_assert(sizeof(BlockHeader) <= kHeader, "the header fits");

// Only R's main thread allocates and collects vectors, so the state below
// needs no lock.

// The blocks R has freed, oldest first, with their pages lent to the
// kernel, each with whether it was freed since the last collection seen;
// and how many blocks R holds. R frees many results at one collection when
// it has let them pile up, and the results after it take those blocks. The
// last small block freed is kept until a result takes it or another small
// one is freed; every other block only until the collection after the one
// that freed it, so that an idle session does not hold its address space.
// R frees a result during a collection, often the one run just before the
// next result is made (collectForBlock), so the block must outlive that one
// for the next result to take it.
struct Idle {
  void* block;
  bool fresh;
};
const int kIdleMax = 4;
Idle idle[kIdleMax];
int nIdle = 0;
std::size_t live = 0;

// The blocks R has freed since the library was loaded.
std::size_t freed = 0;

// What a collection before a result (allocateDoubles) costs and saves: the
// seconds of the last one run there, and the seconds per byte of the last
// fresh block, timed as its pages were first written.
double collectionSeconds = 0;
double freshSecondsPerByte = 0;

// The collections run there that freed no block, in a row, and the blocks
// handed out since the last one. After k of them the next waits for 2^(k -
// 2) more results, or one when k < 3, so that a caller who keeps every
// result pays for few collections, while one who drops each result a call
// later (`r <- tiedRanks(x)` in a loop) has the next collection give a block
// back even when other results are held.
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

// Frees idle[i] for good.
void dropIdle(int i) {
  std::free(idle[i].block);
  for (int j = i + 1; j < nIdle; ++j) idle[j - 1] = idle[j];
  --nIdle;
}

// Whether idle[i] is kept past collections: the last small block freed.
bool keptLong(int i) {
  if (isLarge(idle[i].block)) return false;
  for (int j = i + 1; j < nIdle; ++j)
    if (!isLarge(idle[j].block)) return false;
  return true;
}

// At a collection: an idle block freed before the last one is freed for
// good, as is one freed by this one when no later collection will be seen,
// but for the last small one. Collections are watched while R holds a
// block or an idle one may be freed: R may free a block at any of them.
bool idleAtCollection(bool last) {
  for (int i = nIdle - 1; i >= 0; --i) {
    if (keptLong(i)) continue;
    if (idle[i].fresh && !last)
      idle[i].fresh = false;
    else
      dropIdle(i);
  }
  return live > 0 || nIdle > 1 || (nIdle == 1 && !keptLong(0));
}

// The allocator of large results carries a tag in its data.
int largeTag;

void* handOut(void* block, const R_allocator_t* allocator) {
  headerOf(block)->large = allocator->data == &largeTag;
  ++live;
  ++madeSince;
  return static_cast<char*>(block) + kHeader;
}

// The newest idle block that serves `bytes`, or -1.
int idleFor(std::size_t bytes) {
  for (int i = nIdle - 1; i >= 0; --i)
    if (fits(capacityOf(idle[i].block), bytes)) return i;
  return -1;
}

void* blockAlloc(R_allocator_t* allocator, std::size_t bytes) {
  const int i = idleFor(bytes);
  if (i >= 0) {
    void* block = idle[i].block;
    for (int j = i + 1; j < nIdle; ++j) idle[j - 1] = idle[j];
    --nIdle;
    return handOut(block, allocator);
  }
  // What is kept long serves results of another length: it goes.
  for (int j = nIdle - 1; j >= 0; --j)
    if (keptLong(j)) dropIdle(j);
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
  ++freed;
  futile = 0;
  // Blocks kept only until a later collection are not kept when no
  // collection will see them.
  const bool watched = collectionWatched();
  if (isLarge(block) && !watched) {
    std::free(block);
    return;
  }
  if (!watched) {
    while (nIdle > 0) dropIdle(nIdle - 1);
  } else if (!isLarge(block)) {
    // The small block kept long so far is now kept only past the
    // collection under way.
    for (int j = 0; j < nIdle; ++j)
      if (keptLong(j)) idle[j].fresh = true;
  }
  if (nIdle == kIdleMax) dropIdle(0);
  idle[nIdle++] = {block, true};
  // The header's page is not lent: it starts the block.
  lendPages(p, capacityOf(block));
}

R_allocator_t recycled = {blockAlloc, blockFree, nullptr, nullptr};
R_allocator_t recycledLarge = {blockAlloc, blockFree, nullptr, &largeTag};

bool idleServes(std::size_t bytes) { return idleFor(bytes) >= 0; }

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
  if (futile > 0 && madeSince < std::size_t(1)
                                    << std::max(0, std::min(futile - 2, 30)))
    return;
  if (collectionSeconds > freshSecondsPerByte * double(bytes)) return;
  const std::size_t freedBefore = freed;
  const auto start = std::chrono::steady_clock::now();
  R_gc();
  collectionSeconds = secondsSince(start);
  if (freed > freedBefore) return;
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
