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
// 64-bit keys, skipping the bytes that are the same in every key.

struct Identity {
  double operator()(double v) const { return v; }
};
struct Magnitude {
  double operator()(double v) const { return std::fabs(v); }
};

// Maps a non-NaN double onto an unsigned key with the same order. -0 and +0
// compare equal, so both are given the key of +0.
inline std::uint64_t orderKey(double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  const std::uint64_t sign = std::uint64_t(1) << 63;
  return (u & sign) ? ~u : (u | sign);
}

// Below this many values an insertion sort beats setting up the radix passes.
const index_t kInsertionSortMax = 48;

// Ranks the values f(x[i]) into out[0..n-1]. Scratch: `buf` holds n doubles,
// `ia` and `ib` n indices each; `out` doubles as the second value buffer of
// the sort. Index must hold every value up to n.
template <class Index, class Transform>
void tiedRanks(const double* x, index_t n, double* out, double* buf, Index* ia,
               Index* ib, Transform f) {
  if (n <= 0) return;

  // One pass: count the NaNs and build a histogram of every key byte.
  Index hist[8][256];
  std::memset(hist, 0, sizeof hist);
  std::uint64_t keyAnd = ~std::uint64_t(0), keyOr = 0;
  index_t nan = 0;
  for (index_t i = 0; i < n; ++i) {
    const double v = f(x[i]);
    if (std::isnan(v)) {
      ++nan;
      continue;
    }
    const std::uint64_t k = orderKey(v);
    keyAnd &= k;
    keyOr |= k;
    for (int b = 0; b < 8; ++b) ++hist[b][(k >> (8 * b)) & 0xff];
  }
  const index_t m = n - nan;

  int pass[8];
  int passes = 0;
  for (int b = 0; b < 8; ++b)
    if (((keyAnd ^ keyOr) >> (8 * b)) & 0xff) pass[passes++] = b;

  if (m > 0 && passes == 0) {
    // Every non-NaN value is the same: one group at places 0..m-1.
    const double r = double(m + 1) * 0.5;
    for (index_t i = 0; i < n; ++i)
      if (!std::isnan(f(x[i]))) out[i] = r;
  } else if (m > 0) {
    // The sorted values must end in `buf`, so that `out` is free for the
    // ranks: the first pass writes to whichever buffer makes that so.
    double* sorted;
    Index* order;
    if (m <= kInsertionSortMax) {
      index_t len = 0;
      for (index_t i = 0; i < n; ++i) {
        const double v = f(x[i]);
        if (std::isnan(v)) continue;
        index_t j = len++;
        for (; j > 0 && buf[j - 1] > v; --j) {
          buf[j] = buf[j - 1];
          ia[j] = ia[j - 1];
        }
        buf[j] = v;
        ia[j] = Index(i);
      }
      sorted = buf;
      order = ia;
    } else {
      double* dst = (passes % 2) ? buf : out;
      double* other = (passes % 2) ? out : buf;
      Index* idst = ia;
      Index* iother = ib;
      for (int p = 0; p < passes; ++p) {
        const int shift = 8 * pass[p];
        Index* h = hist[pass[p]];
        Index sum = 0;
        for (int c = 0; c < 256; ++c) {
          const Index cnt = h[c];
          h[c] = sum;
          sum += cnt;
        }
        if (p == 0) {
          for (index_t i = 0; i < n; ++i) {
            double v = f(x[i]);
            if (std::isnan(v)) continue;
            if (v == 0.0) v = 0.0;
            const Index at = h[(orderKey(v) >> shift) & 0xff]++;
            dst[at] = v;
            idst[at] = Index(i);
          }
        } else {
          for (index_t i = 0; i < m; ++i) {
            const double v = other[i];
            const Index at = h[(orderKey(v) >> shift) & 0xff]++;
            dst[at] = v;
            idst[at] = iother[i];
          }
        }
        double* t = dst;
        dst = other;
        other = t;
        Index* it = idst;
        idst = iother;
        iother = it;
      }
      sorted = other;
      order = iother;
    }

    // Walk the groups of equal values and give each member the mean place.
    for (index_t a = 0; a < m;) {
      index_t b = a;
      while (b + 1 < m && sorted[b + 1] == sorted[a]) ++b;
      const double r = double(a + b + 2) * 0.5;
      for (index_t j = a; j <= b; ++j) out[order[j]] = r;
      a = b + 1;
    }
  }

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
