// Sort keys for doubles: the order-preserving map onto unsigned 64-bit
// integers that the radix passes sort by, and the moves of those keys
// through buffers of doubles.

#ifndef TAVU_SORT_KEYS_H
#define TAVU_SORT_KEYS_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel_types.h"

namespace tavu {
namespace kernels {

struct Identity {
  double operator()(double v) const { return v; }
};
struct Magnitude {
  double operator()(double v) const { return std::fabs(v); }
};

// The bits u of a non-NaN double as an unsigned key with the same order: a
// negative value has every bit flipped, any other only its sign bit.
inline std::uint64_t keyOfBits(std::uint64_t u) {
  return u ^ (std::uint64_t(std::int64_t(u) >> 63) | (std::uint64_t(1) << 63));
}

// The key of a non-NaN double. -0 and +0 compare equal, so both must get one
// key: -0 is mapped to +0 on its bits, which holds in every rounding mode
// (v + 0.0 keeps -0 when rounding downwards).
inline std::uint64_t orderKey(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return keyOfBits((u << 1) == 0 ? 0 : u);
}

// The sort keeps its keys in buffers of doubles (the result vector is one of
// them until the ranks are written), so they are moved as bit patterns.
inline std::uint64_t loadKey(const double* p) {
  std::uint64_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}
inline void storeKey(double* p, std::uint64_t k) {
  std::memcpy(p, &k, sizeof k);
}

// Stores the keys of the non-NaN values in index order, with their positions;
// returns how many there are.
template <class Index, class Transform>
index_t gatherKeys(const double* x, index_t n, double* keys, Index* order,
                   Transform f) {
  index_t len = 0;
  for (index_t i = 0; i < n; ++i) {
    const double v = f(x[i]);
    if (std::isnan(v)) continue;
    storeKey(keys + len, orderKey(v));
    order[len++] = Index(i);
  }
  return len;
}

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_SORT_KEYS_H
