// Scratch memory of the ranking kernels, with the choice of index width made
// in one place: n doubles for keys and 2n positions, 32-bit ones while they
// can hold every position (half the memory traffic of the radix passes),
// 64-bit ones beyond.

#ifndef TAVU_RANK_SCRATCH_H
#define TAVU_RANK_SCRATCH_H

#include <cstdint>
#include <memory>

#include "kernel_types.h"

namespace tavu {

class RankScratch {
 public:
  // Allocates with new[], so a failure is a std::bad_alloc, which the
  // exception guard at the R boundary turns into an R error.
  explicit RankScratch(kernels::index_t n)
      : n(n),
        keys(new double[n]),
        narrow(n <= kernels::index_t(0xffffffffLL) ? new std::uint32_t[2 * n]
                                                   : nullptr),
        wide(narrow ? nullptr : new std::uint64_t[2 * n]) {}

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
  kernels::index_t n;
  std::unique_ptr<double[]> keys;
  std::unique_ptr<std::uint32_t[]> narrow;
  std::unique_ptr<std::uint64_t[]> wide;
};

}  // namespace tavu

#endif  // TAVU_RANK_SCRATCH_H
