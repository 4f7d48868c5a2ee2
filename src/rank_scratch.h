// Scratch memory of the ranking kernels, with the choice of index width made
// in one place: n doubles for keys and 2n positions, 32-bit ones while they
// can hold every position (half the memory traffic of the radix passes),
// 64-bit ones beyond.

#ifndef TAVU_RANK_SCRATCH_H
#define TAVU_RANK_SCRATCH_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "kernel_types.h"

namespace tavu {

class RankScratch {
 public:
  // A failure to allocate is a std::bad_alloc, which the exception guard at
  // the R boundary turns into an R error.
  explicit RankScratch(kernels::index_t n)
      : n(n),
        keys(allocate<double>(n)),
        narrow(n <= kernels::index_t(0xffffffffLL)
                   ? allocate<std::uint32_t>(2 * n)
                   : nullptr),
        wide(narrow ? nullptr : allocate<std::uint64_t>(2 * n)) {}

  RankScratch(const RankScratch&) = delete;
  RankScratch& operator=(const RankScratch&) = delete;

  double* keyBuffer() const { return keys.get(); }
  // The number of values it can rank.
  kernels::index_t size() const { return n; }

  // Calls f(ia, ib) with the two position arrays of n entries each, typed
  // by the index width in use, and returns what f returns.
  template <class F>
  auto withIndices(F f) const
      -> decltype(f((std::uint32_t*)nullptr, (std::uint32_t*)nullptr)) {
    if (narrow) return f(narrow.get(), narrow.get() + n);
    return f(wide.get(), wide.get() + n);
  }

  // Blocks of plain memory allocated as the scratch is, for the other
  // buffers of a ranking (the evaluator's candidate ranks).
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  template <class T>
  using Block = std::unique_ptr<T[], Free>;

  template <class T>
  static Block<T> allocate(kernels::index_t len) {
    const std::size_t bytes = std::size_t(len) * sizeof(T);
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return Block<T>(static_cast<T*>(p));
  }

 private:
  kernels::index_t n;
  Block<double> keys;
  Block<std::uint32_t> narrow;
  Block<std::uint64_t> wide;
};

}  // namespace tavu

#endif  // TAVU_RANK_SCRATCH_H
