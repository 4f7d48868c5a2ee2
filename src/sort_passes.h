// The passes of the ranking sort: insertion sort for short runs, the counting
// scan, one stable LSD radix pass on one byte, and the sort of a run of keys
// by its low bytes. ranks.h puts them together.

#ifndef TAVU_SORT_PASSES_H
#define TAVU_SORT_PASSES_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernel_types.h"
#include "sort_config.h"
#include "sort_keys.h"

namespace tavu {
namespace kernels {

template <class Index>
void insertionSort(double* keys, Index* order, index_t len) {
  for (index_t i = 1; i < len; ++i) {
    const std::uint64_t k = loadKey(keys + i);
    const Index o = order[i];
    index_t j = i;
    for (; j > 0 && loadKey(keys + j - 1) > k; --j) {
      storeKey(keys + j, loadKey(keys + j - 1));
      order[j] = order[j - 1];
    }
    storeKey(keys + j, k);
    order[j] = o;
  }
}

// Turns counts into bucket starts.
template <class Index>
void bucketStarts(Index* h, index_t buckets = 256) {
  Index sum = 0;
  for (index_t c = 0; c < buckets; ++c) {
    const Index cnt = h[c];
    h[c] = sum;
    sum += cnt;
  }
}

// One stable pass of the radix sort on digit(key), a bucket of h. When few
// digit values are common (the sign and exponent bits), consecutive keys
// keep landing in the same bucket, and each store of its fill count would
// wait for the previous one; four keys at a time, each counting the earlier
// keys of its group that share its bucket, wait once per group instead.
template <class Index, class Digit>
void scatterByDigit(const double* src, const Index* isrc, index_t len,
                    double* dst, Index* idst, Index* h, Digit digit) {
  index_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const std::uint64_t k0 = loadKey(src + i), k1 = loadKey(src + i + 1),
                        k2 = loadKey(src + i + 2), k3 = loadKey(src + i + 3);
    const std::uint64_t c0 = digit(k0), c1 = digit(k1), c2 = digit(k2),
                        c3 = digit(k3);
    const Index a0 = h[c0];
    const Index a1 = h[c1] + Index(c1 == c0);
    const Index a2 = h[c2] + Index(c2 == c0) + Index(c2 == c1);
    const Index a3 =
        h[c3] + Index(c3 == c0) + Index(c3 == c1) + Index(c3 == c2);
    // The last store to a shared bucket carries the largest count.
    h[c0] = a0 + 1;
    h[c1] = a1 + 1;
    h[c2] = a2 + 1;
    h[c3] = a3 + 1;
    storeKey(dst + a0, k0);
    storeKey(dst + a1, k1);
    storeKey(dst + a2, k2);
    storeKey(dst + a3, k3);
    idst[a0] = isrc[i];
    idst[a1] = isrc[i + 1];
    idst[a2] = isrc[i + 2];
    idst[a3] = isrc[i + 3];
  }
  for (; i < len; ++i) {
    const std::uint64_t k = loadKey(src + i);
    const Index at = h[digit(k)]++;
    storeKey(dst + at, k);
    idst[at] = isrc[i];
  }
}

template <class Index>
void scatterByByte(const double* src, const Index* isrc, index_t len,
                   double* dst, Index* idst, Index* h, int shift) {
  scatterByDigit(src, isrc, len, dst, idst, h,
                 [shift](std::uint64_t k) { return (k >> shift) & 0xff; });
}

// Sorts a run of keys whose high parts are all equal by their Low low bytes,
// in place; `tk` and `to` are scratch of the run's length. Only the bytes in
// `lowVarying` can differ.
template <int Low, class Index>
void sortLowParts(double* keys, Index* order, index_t len, double* tk,
                  Index* to, std::uint64_t lowVarying) {
  if (len <= kInsertionSortMax) {
    insertionSort(keys, order, len);
    return;
  }
  const std::uint64_t k0 = loadKey(keys);
  index_t same = 1;
  while (same < len && loadKey(keys + same) == k0) ++same;
  if (same == len) return;  // a tie, the usual case for repeated values

  Index hist[Low][256];
  std::memset(hist, 0, sizeof hist);
  for (index_t i = 0; i < len; ++i) {
    const std::uint64_t k = loadKey(keys + i);
    for (int b = 0; b < Low; ++b) ++hist[b][(k >> (8 * b)) & 0xff];
  }
  double* src = keys;
  Index* isrc = order;
  double* dst = tk;
  Index* idst = to;
  for (int b = 0; b < Low; ++b) {
    // A byte that is the same throughout the run leaves it as it is.
    if (!((lowVarying >> (8 * b)) & 0xff) ||
        hist[b][(k0 >> (8 * b)) & 0xff] == Index(len))
      continue;
    bucketStarts(hist[b]);
    scatterByByte(src, isrc, len, dst, idst, hist[b], 8 * b);
    std::swap(src, dst);
    std::swap(isrc, idst);
  }
  if (src != keys) {
    std::memcpy(keys, src, len * sizeof(double));
    std::memcpy(order, isrc, len * sizeof(Index));
  }
}

// One pass over the values: counts the NaNs, notes which key bits vary and
// whether the values already stand in order, and hands every other value's
// key, with its position, to count(k, i).
template <class Transform, class Count>
void scanValues(const double* x, index_t n, Transform f, Count count,
                index_t* nan, std::uint64_t* varying, bool* inOrder) {
  std::uint64_t keyAnd = ~std::uint64_t(0), keyOr = 0, prev = 0;
  bool descent = false;
  index_t nans = 0;
  for (index_t i = 0; i < n; ++i) {
    const double v = f(x[i]);
    if (std::isnan(v)) {
      ++nans;
      continue;
    }
    const std::uint64_t k = orderKey(v);
    keyAnd &= k;
    keyOr |= k;
    descent |= k < prev;
    prev = k;
    count(k, i);
  }
  *nan = nans;
  *varying = keyAnd ^ keyOr;
  *inOrder = !descent;
}

// The scan of the radix sort: it also counts the Bytes bytes of every key
// from byte Low up (by default all of its high part) and hands each key to
// also(k). Alternate values count into two sets of counts, so that runs of
// one common byte value make two chains of increments instead of one.
struct NoMoreCounts {
  void operator()(std::uint64_t) const {}
};

template <int Low, int Bytes = 8 - Low, class Index, class Transform,
          class Also = NoMoreCounts>
void scanKeys(const double* x, index_t n, Index (*hist)[256], index_t* nan,
              std::uint64_t* varying, bool* inOrder, Transform f,
              Also also = Also()) {
  Index spare[Bytes][256];
  std::memset(spare, 0, sizeof spare);
  Index(*counts[2])[256] = {hist, spare};
  scanValues(
      x, n, f,
      [&](std::uint64_t k, index_t i) {
        Index(*c)[256] = counts[i & 1];
#pragma GCC unroll 4
        for (int b = 0; b < Bytes; ++b) ++c[b][(k >> (8 * (Low + b))) & 0xff];
        also(k);
      },
      nan, varying, inOrder);
  for (int b = 0; b < Bytes; ++b)
    for (int c = 0; c < 256; ++c) hist[b][c] += spare[b][c];
}

// The first pass of a sort, read from the values themselves: the key of
// every non-NaN value goes to dst at the next place of its bucket,
// digit(key), and its position to idst.
template <class Index, class Transform, class Digit>
void fileValues(const double* x, index_t n, double* dst, Index* idst, Index* h,
                Transform f, Digit digit) {
  for (index_t i = 0; i < n; ++i) {
    const double v = f(x[i]);
    if (std::isnan(v)) continue;
    const std::uint64_t k = orderKey(v);
    const Index at = h[digit(k)]++;
    storeKey(dst + at, k);
    idst[at] = Index(i);
  }
}

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_SORT_PASSES_H
