// Numerical kernels of TAVU: the weighted sums and the tie-averaged ranking,
// written over plain pointers and a length so that they carry no dependency on
// R and can be benchmarked or fuzzed from ordinary C++.
//
// Every sum starts at +0.0 and grows by one rounded addition per counted
// element, in index order. Nothing is split, reordered or compensated, so the
// results are fixed to the last bit by the order written here.

#ifndef TAVU_KERNELS_H
#define TAVU_KERNELS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// A fused multiply-add would round a product and a sum once instead of twice
// and so change the last bit; keep contraction off for this code whatever the
// user's flags (clang honours this unless given -ffp-contract=fast).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace tavu {
namespace kernels {

typedef std::ptrdiff_t index_t;

// A total weight or a sum of squared weights below this is replaced by 1 where
// it divides, so that vanishing weights give a finite mean.
const double kSmallSum = 1e-10;

inline double guardSum(double s) { return s < kSmallSum ? 1.0 : s; }

// Unbiased second moment for reliability weights, T / (S1 - S2 / S1), in the
// form (S1 * T) / (S1 * S1 - S2).
inline double secondMoment(double s1, double s2, double t) {
  const double a = guardSum(s1);
  const double b = guardSum(s2);
  return (a * t) / (a * a - b);
}

// Elements whose weight is not greater than zero (NaN included) are left out.
// Adding +0.0 in their place leaves a sum unchanged: a sum that starts at +0.0
// can never become -0.0, and s + 0.0 == s for every other s.
inline bool counted(double w) { return w > 0.0; }

inline double weightedMean(const double* x, const double* w, index_t n) {
  double sxw = 0.0, s1 = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    sxw += on ? x[i] * wi : 0.0;
    s1 += on ? wi : 0.0;
  }
  return sxw / guardSum(s1);
}

// Two means under the same weights in one pass; each sum is the one
// weightedMean() forms, so the bits are the same.
inline void weightedMeans(const double* x, const double* y, const double* w,
                          index_t n, double* mx, double* my) {
  double sxw = 0.0, syw = 0.0, s1 = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    sxw += on ? x[i] * wi : 0.0;
    syw += on ? y[i] * wi : 0.0;
    s1 += on ? wi : 0.0;
  }
  *mx = sxw / guardSum(s1);
  *my = syw / guardSum(s1);
}

// Variance about a given centre, over the positively weighted elements.
inline double weightedVar2(const double* x, const double* w, index_t n,
                           double meanX) {
  double s1 = 0.0, s2 = 0.0, t = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    const double d = x[i] - meanX;
    s1 += on ? wi : 0.0;
    s2 += on ? wi * wi : 0.0;
    t += on ? (d * d) * wi : 0.0;
  }
  return secondMoment(s1, s2, t);
}

inline double weightedCov2(const double* x, const double* y, const double* w,
                           index_t n, double meanX, double meanY) {
  double s1 = 0.0, s2 = 0.0, t = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    s1 += on ? wi : 0.0;
    s2 += on ? wi * wi : 0.0;
    t += on ? ((x[i] - meanX) * (y[i] - meanY)) * wi : 0.0;
  }
  return secondMoment(s1, s2, t);
}

// weightedVar2(x) and weightedCov2(x, y) about the same centres in one pass:
// the weight sums are shared and each term sum is the one its own pass forms.
inline void weightedVarCov2(const double* x, const double* y, const double* w,
                            index_t n, double meanX, double meanY,
                            double* varX, double* cov) {
  double s1 = 0.0, s2 = 0.0, txx = 0.0, txy = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    const double dx = x[i] - meanX;
    s1 += on ? wi : 0.0;
    s2 += on ? wi * wi : 0.0;
    txx += on ? (dx * dx) * wi : 0.0;
    txy += on ? (dx * (y[i] - meanY)) * wi : 0.0;
  }
  *varX = secondMoment(s1, s2, txx);
  *cov = secondMoment(s1, s2, txy);
}

// The all-element moments count every index whatever its weight; only their
// centres come from the positive-weight mean.
inline double weightedVar(const double* x, const double* w, index_t n) {
  const double m = weightedMean(x, w, n);
  double s1 = 0.0, s2 = 0.0, t = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const double d = x[i] - m;
    s1 += wi;
    s2 += wi * wi;
    t += (d * d) * wi;
  }
  return secondMoment(s1, s2, t);
}

inline double weightedCov(const double* x, const double* y, const double* w,
                          index_t n) {
  double mx, my;
  weightedMeans(x, y, w, n, &mx, &my);
  double s1 = 0.0, s2 = 0.0, t = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    s1 += wi;
    s2 += wi * wi;
    t += ((x[i] - mx) * (y[i] - my)) * wi;
  }
  return secondMoment(s1, s2, t);
}

// Pearson correlation cov / sqrt(var(y) * var(x)). The covariance and the two
// variances share their centres and weight sums, so one pass for the means
// and one for the three term sums give the bits of three separate calls.
inline double weightedR(const double* x, const double* y, const double* w,
                        index_t n) {
  double mx, my;
  weightedMeans(x, y, w, n, &mx, &my);
  double s1 = 0.0, s2 = 0.0, txy = 0.0, txx = 0.0, tyy = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    s1 += wi;
    s2 += wi * wi;
    txy += (dx * dy) * wi;
    txx += (dx * dx) * wi;
    tyy += (dy * dy) * wi;
  }
  const double c = secondMoment(s1, s2, txy);
  const double vx = secondMoment(s1, s2, txx);
  const double vy = secondMoment(s1, s2, tyy);
  return c / std::sqrt(vy * vx);
}

// ---------------------------------------------------------------------------
// Tie-averaged ranks.
//
// The ranks are those of the pair rule: for i < j, x_j > x_i counts x_j as
// greater than x_i; x_i == x_j counts a tie; anything else, NaN included,
// counts the earlier element as greater than the later. With C the elements
// counted greater than x_k and D the elements equal to it (itself included),
// rank_k = (2 (n - C) - D + 1) / 2.
//
// For a NaN at position q (from 1) every earlier element counts as greater and
// nothing ties, so its rank is n + 1 - q. For any other value, C is the larger
// non-NaN values plus the NaNs before it, and D its equal non-NaN values. If
// the m non-NaN values are sorted and x_k's group of equals occupies sorted
// places a..b (from 0), that rank works out to (a + b + 2) / 2 plus the number
// of NaNs after position k. Every one of these is a half-integer well below
// 2^53, so each way of writing it gives the same double.
//
// The non-NaN values are sorted by an LSD radix sort on order-preserving
// 64-bit keys, skipping the digits that are the same in every key; values
// that already stand in order are not sorted at all.

struct Identity {
  double operator()(double v) const { return v; }
};
struct Magnitude {
  double operator()(double v) const { return std::fabs(v); }
};

// Maps a non-NaN double onto an unsigned key with the same order: a negative
// value has every bit flipped, any other only its sign bit. -0 and +0 compare
// equal, so both must get one key; adding +0.0 turns -0 into +0 and leaves
// every other value as it is.
inline std::uint64_t orderKey(double v) {
  v += 0.0;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  const std::uint64_t flip =
      std::uint64_t(std::int64_t(u) >> 63) | (std::uint64_t(1) << 63);
  return u ^ flip;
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

// Below this many values an insertion sort beats setting up the radix passes.
const index_t kInsertionSortMax = 48;

// Radix digits: 11 bits (six passes at most) once the values are many enough
// to amortise the 2048-entry counts, 8 bits (eight passes) below that.
const index_t kWideDigitMin = 4096;

// Fills out[first..last) with the ranks of a group occupying the sorted
// places a..b; NaN slots in that range are overwritten later.
inline void fillGroup(double* out, index_t first, index_t last, index_t a,
                      index_t b) {
  const double r = double(a + b + 2) * 0.5;
  for (index_t t = first; t < last; ++t) out[t] = r;
}

// Ranks non-NaN values that already stand in ascending order: the sorted
// places are the positions among the non-NaN values.
template <class Transform>
void ranksInOrder(const double* x, index_t n, double* out, Transform f) {
  index_t place = 0;
  index_t i = 0;
  while (i < n && std::isnan(f(x[i]))) ++i;
  while (i < n) {
    const double v = f(x[i]);
    const index_t first = i, a = place;
    index_t b = a;
    for (++i; i < n; ++i) {
      const double u = f(x[i]);
      if (std::isnan(u)) continue;
      if (!(u == v)) break;
      ++b;
    }
    fillGroup(out, first, i, a, b);
    place = b + 1;
  }
}

// Walks the groups of equal keys in sorted order and gives each member the
// mean of the places the group occupies.
template <class Index>
void ranksOfSorted(const double* keys, const Index* order, index_t m,
                   double* out) {
  for (index_t a = 0; a < m;) {
    const std::uint64_t k = loadKey(keys + a);
    index_t b = a;
    while (b + 1 < m && loadKey(keys + b + 1) == k) ++b;
    const double r = double(a + b + 2) * 0.5;
    for (index_t j = a; j <= b; ++j) out[order[j]] = r;
    a = b + 1;
  }
}

// The radix sort proper, with Bits-bit digits. `hist` holds the counts of
// every digit of the non-NaN keys; the sorted keys end in `buf`, their
// original positions in `ia`, and `out` is scratch until the ranks are
// written.
template <int Bits, class Index, class Transform>
void radixRanks(const double* x, index_t n, index_t m, std::uint64_t varying,
                Index (*hist)[index_t(1) << Bits], double* out, double* buf,
                Index* ia, Index* ib, Transform f) {
  const int digits = (64 + Bits - 1) / Bits;
  const std::uint64_t mask = (std::uint64_t(1) << Bits) - 1;
  const index_t buckets = index_t(1) << Bits;
  int pass[digits];
  int passes = 0;
  for (int d = 0; d < digits; ++d)
    if ((varying >> (Bits * d)) & mask) pass[passes++] = d;

  // Passes alternate between the two buffers; the first writes to whichever
  // makes the last one end in `buf`.
  double* dst = (passes % 2) ? buf : out;
  double* src = (passes % 2) ? out : buf;
  Index* idst = (passes % 2) ? ia : ib;
  Index* isrc = (passes % 2) ? ib : ia;
  for (int p = 0; p < passes; ++p) {
    const int shift = Bits * pass[p];
    Index* h = hist[pass[p]];
    Index sum = 0;
    for (index_t c = 0; c < buckets; ++c) {
      const Index cnt = h[c];
      h[c] = sum;
      sum += cnt;
    }
    if (p == 0) {
      for (index_t i = 0; i < n; ++i) {
        const double v = f(x[i]);
        if (std::isnan(v)) continue;
        const std::uint64_t k = orderKey(v);
        const Index at = h[(k >> shift) & mask]++;
        storeKey(dst + at, k);
        idst[at] = Index(i);
      }
    } else {
      for (index_t i = 0; i < m; ++i) {
        const std::uint64_t k = loadKey(src + i);
        const Index at = h[(k >> shift) & mask]++;
        storeKey(dst + at, k);
        idst[at] = isrc[i];
      }
    }
    std::swap(dst, src);
    std::swap(idst, isrc);
  }
  ranksOfSorted(buf, isrc, m, out);
}

// One pass over the values: counts the NaNs, notes which key bits vary and
// whether the values already stand in order, and counts every digit of every
// key for the radix passes.
template <int Bits, class Index, class Transform>
void scanKeys(const double* x, index_t n, Index (*hist)[index_t(1) << Bits],
              index_t* nan, std::uint64_t* varying, bool* inOrder,
              Transform f) {
  const int digits = (64 + Bits - 1) / Bits;
  const std::uint64_t mask = (std::uint64_t(1) << Bits) - 1;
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
    for (int d = 0; d < digits; ++d) ++hist[d][(k >> (Bits * d)) & mask];
  }
  *nan = nans;
  *varying = keyAnd ^ keyOr;
  *inOrder = !descent;
}

template <int Bits, class Index, class Transform>
void sortAndRank(const double* x, index_t n, double* out, double* buf,
                 Index* ia, Index* ib, Transform f, index_t* nan) {
  const int digits = (64 + Bits - 1) / Bits;
  Index hist[digits][index_t(1) << Bits];
  std::memset(hist, 0, sizeof hist);
  std::uint64_t varying;
  bool inOrder;
  scanKeys<Bits>(x, n, hist, nan, &varying, &inOrder, f);
  const index_t m = n - *nan;
  if (m == 0) return;
  if (inOrder) {
    ranksInOrder(x, n, out, f);
  } else {
    radixRanks<Bits>(x, n, m, varying, hist, out, buf, ia, ib, f);
  }
}

// Few values: insertion sort of the keys into `buf`, then the group walk.
template <class Index, class Transform>
void insertionRanks(const double* x, index_t n, double* out, double* buf,
                    Index* ia, Transform f, index_t* nan) {
  index_t len = 0;
  for (index_t i = 0; i < n; ++i) {
    const double v = f(x[i]);
    if (std::isnan(v)) continue;
    const std::uint64_t k = orderKey(v);
    index_t j = len++;
    for (; j > 0 && loadKey(buf + j - 1) > k; --j) {
      storeKey(buf + j, loadKey(buf + j - 1));
      ia[j] = ia[j - 1];
    }
    storeKey(buf + j, k);
    ia[j] = Index(i);
  }
  *nan = n - len;
  ranksOfSorted(buf, ia, len, out);
}

// Ranks the values f(x[i]) into out[0..n-1]. Scratch: `buf` holds n doubles,
// `ia` and `ib` n indices each; `out` doubles as the second key buffer of
// the sort. Index must hold every value up to n.
template <class Index, class Transform>
void tiedRanks(const double* x, index_t n, double* out, double* buf, Index* ia,
               Index* ib, Transform f) {
  if (n <= 0) return;
  index_t nan = 0;
  if (n <= kInsertionSortMax) {
    insertionRanks(x, n, out, buf, ia, f, &nan);
  } else if (n < kWideDigitMin) {
    sortAndRank<8>(x, n, out, buf, ia, ib, f, &nan);
  } else {
    sortAndRank<11>(x, n, out, buf, ia, ib, f, &nan);
  }

  // A NaN at position i (from 0) ranks n - i; every other value ranks one
  // higher for each NaN after it.
  if (nan > 0) {
    index_t seen = 0;
    for (index_t i = 0; i < n; ++i) {
      if (std::isnan(f(x[i]))) {
        out[i] = double(n - i);
        ++seen;
      } else {
        out[i] += double(nan - seen);
      }
    }
  }
}

}  // namespace kernels
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_KERNELS_H
