// Scratch memory of the ranking kernels, with the choice of index width made
// in one place: n doubles for keys and 2n positions, 32-bit ones while they
// can hold every position (half the memory traffic of the radix passes),
// 64-bit ones beyond.

#ifndef TAVU_RANK_SCRATCH_H
#define TAVU_RANK_SCRATCH_H

#include <cstdint>
#include <memory>
#include <new>

#include "kernel_types.h"

namespace tavu {

class RankScratch {
 public:
  // Allocates with new[], so a failure is a std::bad_alloc, which the
  // exception guard at the R boundary turns into an R error. Before that,
  // `reclaim` (if given) is called once and the allocation retried: memory
  // that R holds as garbage is unknown to new[] until R collects it (R_gc,
  // on R's main thread only).
  explicit RankScratch(kernels::index_t n, void (*reclaim)() = nullptr)
      : n(n),
        keys(allocate<double>(n, reclaim)),
        narrow(n <= kernels::index_t(0xffffffffLL)
                   ? allocate<std::uint32_t>(2 * n, reclaim)
                   : nullptr),
        wide(narrow ? nullptr : allocate<std::uint64_t>(2 * n, reclaim)) {}

  RankScratch(const RankScratch&) = delete;
  RankScratch& operator=(const RankScratch&) = delete;

  double* keyBuffer() const { return keys.get(); }

  // Calls f(ia, ib) with the two position arrays of n entries each, typed
  // by the index width in use, and returns what f returns.
  template <class F>
  auto withIndices(F f) const
      -> decltype(f((std::uint32_t*)nullptr, (std::uint32_t*)nullptr)) {
    if (narrow) return f(narrow.get(), narrow.get() + n);
    return f(wide.get(), wide.get() + n);
  }

 private:
  template <class T>
  static std::unique_ptr<T[]> allocate(kernels::index_t len,
                                       void (*reclaim)()) {
    try {
      return std::unique_ptr<T[]>(new T[len]);
    } catch (const std::bad_alloc&) {
      if (!reclaim) throw;
      reclaim();
      return std::unique_ptr<T[]>(new T[len]);
    }
  }

  kernels::index_t n;
  std::unique_ptr<double[]> keys;
  std::unique_ptr<std::uint32_t[]> narrow;
  std::unique_ptr<std::uint64_t[]> wide;
};

}  // namespace tavu

#endif  // TAVU_RANK_SCRATCH_H
