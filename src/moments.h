// Weighted moment kernels of TAVU over plain pointers and a length, free of
// R: the mean, the second moments of one or two vectors, the Pearson
// correlation, and the blocked forms that give the moments of many vectors
// under one weight vector in one pass.
//
// Every sum starts at +0.0 and grows by one rounded addition per counted
// element, in index order. Nothing is split, reordered or compensated, so the
// results are fixed to the last bit by the order written here: reproducible,
// not correctly rounded (over 1e5 elements and more the relative error of a
// sum can reach a few 1e-12). One exception to the quotient of sums: a mean
// of counted values that are all equal is that value (meanOf()).

#ifndef TAVU_MOMENTS_H
#define TAVU_MOMENTS_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel_types.h"

// A fused multiply-add would round a product and a sum once instead of twice
// and so change the last bit; keep contraction off for this file whatever the
// user's flags (clang honours this unless given -ffp-contract=fast).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace tavu {
namespace kernels {

// A total weight or a sum of squared weights below this is replaced by 1 where
// it divides, so that vanishing weights give a finite mean.
const double kSmallSum = 1e-10;

inline double guardSum(double s) { return s < kSmallSum ? 1.0 : s; }

// The denominator of the second moments, S1 * S1 - S2, of the guarded sums.
inline double momentDenominator(double s1, double s2) {
  const double a = guardSum(s1);
  return a * a - guardSum(s2);
}

// Unbiased second moment for reliability weights, T / (S1 - S2 / S1), in the
// form (S1 * T) / (S1 * S1 - S2).
inline double secondMoment(double s1, double s2, double t) {
  return (guardSum(s1) * t) / momentDenominator(s1, s2);
}

// Elements whose weight is not greater than zero (NaN included) are left out.
// Adding +0.0 in their place leaves a sum unchanged: a sum that starts at +0.0
// can never become -0.0, and s + 0.0 == s for every other s.
inline bool counted(double w) { return w > 0.0; }

// The mean of counted values that are all equal to v is v. The quotient of
// the sums gives v only where the rounding of the products and of the
// division happens to cancel, which with weights that are not powers of two
// it often does not, and the deviations from such a mean would then not be
// zero. Where the total weight is below the small-sum guard the guarded
// quotient stands, and a zero is +0, as the sums give it.
inline double meanOf(double sum, double s1, bool constant, double v) {
  if (constant && !(s1 < kSmallSum)) return v == 0.0 ? 0.0 : v;
  return sum / guardSum(s1);
}

// Whether every counted value equals the first, which goes to *v (0 when
// none counts: the guard then decides the mean). Varied values differ early,
// so this scan mostly stops within a few elements; only a constant is read
// through, and the summing loops keep their arithmetic as it is.
inline bool countedEqual(const double* x, const double* w, index_t n,
                         double* v) {
  index_t i = 0;
  while (i < n && !counted(w[i])) ++i;
  const double first = i < n ? x[i] : 0.0;
  *v = first;
  for (; i < n; ++i)
    if (counted(w[i]) && !(x[i] == first)) return false;
  return true;
}

// The positive-weight moments: only elements with w > 0 are counted, and the
// second moments are taken about the centres they are given.
inline double weightedMean(const double* x, const double* w, index_t n) {
  double sxw = 0.0, s1 = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    sxw += on ? x[i] * wi : 0.0;
    s1 += on ? wi : 0.0;
  }
  double v;
  const bool same = countedEqual(x, w, n, &v);
  return meanOf(sxw, s1, same, v);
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
  double vx, vy;
  const bool sameX = countedEqual(x, w, n, &vx);
  const bool sameY = countedEqual(y, w, n, &vy);
  *mx = meanOf(sxw, s1, sameX, vx);
  *my = meanOf(syw, s1, sameY, vy);
}

// The sums of the counted weights and of their squares, as the second
// moments below form them.
inline void countedWeightSums(const double* w, index_t n, double* s1,
                              double* s2) {
  double a = 0.0, b = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    a += on ? wi : 0.0;
    b += on ? wi * wi : 0.0;
  }
  *s1 = a;
  *s2 = b;
}

inline double positiveVarAbout(const double* x, const double* w, index_t n,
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

inline double positiveCovAbout(const double* x, const double* y,
                               const double* w, index_t n, double meanX,
                               double meanY) {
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
// and one for the three term sums give the bits of three separate calls. The
// all-element weight sums need no centre and are formed in the first pass,
// which leaves each pass about as much arithmetic as one chain of additions
// takes to run.
inline double weightedR(const double* x, const double* y, const double* w,
                        index_t n) {
  double sxw = 0.0, syw = 0.0, sp = 0.0, s1 = 0.0, s2 = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    sxw += on ? x[i] * wi : 0.0;
    syw += on ? y[i] * wi : 0.0;
    sp += on ? wi : 0.0;
    s1 += wi;
    s2 += wi * wi;
  }
  double fx, fy;
  const bool sameX = countedEqual(x, w, n, &fx);
  const bool sameY = countedEqual(y, w, n, &fy);
  const double mx = meanOf(sxw, sp, sameX, fx);
  const double my = meanOf(syw, sp, sameY, fy);
  double txy = 0.0, txx = 0.0, tyy = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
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
// Moments of many vectors under one weight vector.
//
// Several vectors read in one loop give several independent chains of
// additions; each chain is still one sum formed in index order, term by term
// as the single-vector functions above form it, so every result has their
// bits, and the loop runs at the rate of the slowest chain instead of one
// chain after another. They stand beside the single-vector functions because
// their term order must stay the same as those.

// Pairs of doubles, one vector from each of two chains: every operation on
// them is the two scalar operations, rounded each on its own, so the sums
// keep the bits of one chain per loop while taking half the instructions.
// (Vector extensions of GCC and clang; without SIMD they are lowered to the
// scalar operations.)
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));

// +0.0 in place of the term where the weight is not counted, as `on ? t :
// 0.0` does for one chain.
inline Pair countedTerm(Pair t, PairMask on) {
  PairMask bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits &= on;
  std::memcpy(&t, &bits, sizeof t);
  return t;
}

// weightedMean(a, w) in *mean and, in the same pass, the total counted
// weight of the elements with x[i] < 0 in *below and of the others (-0.0
// among them) in *above, each summed in index order. The two group sums
// share a pair, so that which one an element joins takes no branch.
inline void weightedMeanAndSignWeights(const double* a, const double* x,
                                       const double* w, index_t n, double* mean,
                                       double* below, double* above) {
  double saw = 0.0, s1 = 0.0;
  Pair groups = {0.0, 0.0};
  const Pair none = {0.0, 0.0};
  const PairMask other = {0, -1};
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = counted(wi);
    saw += on ? a[i] * wi : 0.0;
    s1 += on ? wi : 0.0;
    // Lane 0 takes the weight where x[i] < 0, lane 1 where it is not; both
    // only where the weight counts.
    const Pair wp = {wi, wi}, xp = {x[i], x[i]};
    const PairMask side = ((xp < none) ^ other) & (wp > none);
    groups += countedTerm(wp, side);
  }
  double v;
  const bool same = countedEqual(a, w, n, &v);
  *mean = meanOf(saw, s1, same, v);
  *below = groups[0];
  *above = groups[1];
}

// Whether every weight is counted; the loops below then need no selects.
inline bool allCounted(const double* w, index_t n) {
  bool all = true;
  for (index_t i = 0; i < n; ++i) all &= counted(w[i]);
  return all;
}

// The positive-weight means of s[0..K) under w, K even: weightedMean() of
// each. With Every, every weight must be counted.
template <int K, bool Every>
void weightedMeansOf(const double* const* s, const double* w, index_t n,
                     double* mean) {
  Pair sw[K / 2];
  for (int j = 0; j < K / 2; ++j) sw[j] = Pair{0.0, 0.0};
  double s1 = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = Every || counted(wi);
    const Pair wp = {wi, wi};
    const PairMask onp = {-std::int64_t(on), -std::int64_t(on)};
#pragma GCC unroll 8
    for (int j = 0; j < K / 2; ++j) {
      const Pair v = {s[2 * j][i], s[2 * j + 1][i]};
      sw[j] += Every ? v * wp : countedTerm(v * wp, onp);
    }
    s1 += on ? wi : 0.0;
  }
  double first[K];
  bool same[K];
  for (int j = 0; j < K; ++j) same[j] = countedEqual(s[j], w, n, &first[j]);
  for (int j = 0; j < K / 2; ++j)
    for (int l = 0; l < 2; ++l)
      mean[2 * j + l] = meanOf(sw[j][l], s1, same[2 * j + l], first[2 * j + l]);
}

// For every s[j], K even, positiveVarAbout(s[j], w, mean[j]) and
// positiveCovAbout(s[j], a, w, mean[j], meanA) in one loop. With Every, every
// weight must be counted.
template <int K, bool Every>
void weightedVarCovsOf(const double* const* s, const double* mean,
                       const double* a, const double* w, index_t n,
                       double meanA, double* var, double* cov) {
  Pair tss[K / 2], tsa[K / 2], mp[K / 2];
  for (int j = 0; j < K / 2; ++j) {
    tss[j] = tsa[j] = Pair{0.0, 0.0};
    mp[j] = Pair{mean[2 * j], mean[2 * j + 1]};
  }
  double s1 = 0.0, s2 = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = Every || counted(wi);
    const double da = a[i] - meanA;
    s1 += on ? wi : 0.0;
    s2 += on ? wi * wi : 0.0;
    const Pair wp = {wi, wi}, dap = {da, da};
    const PairMask onp = {-std::int64_t(on), -std::int64_t(on)};
#pragma GCC unroll 8
    for (int j = 0; j < K / 2; ++j) {
      const Pair d = Pair{s[2 * j][i], s[2 * j + 1][i]} - mp[j];
      const Pair ss = (d * d) * wp, sa = (d * dap) * wp;
      tss[j] += Every ? ss : countedTerm(ss, onp);
      tsa[j] += Every ? sa : countedTerm(sa, onp);
    }
  }
  for (int j = 0; j < K / 2; ++j)
    for (int l = 0; l < 2; ++l) {
      var[2 * j + l] = secondMoment(s1, s2, tss[j][l]);
      cov[2 * j + l] = secondMoment(s1, s2, tsa[j][l]);
    }
}

// How weightedCovsOf() reads its vector `a`: as doubles, or as ranks stored
// doubled in 32 bits (as a ranked candidate set holds them), whose halves are
// exactly those ranks as doubles.
inline double valueAt(const double* a, index_t i) { return a[i]; }
inline double valueAt(const std::uint32_t* a, index_t i) {
  return double(a[i]) * 0.5;
}

// The covariance chains of weightedVarCovsOf() alone: for every s[j], K
// even, positiveCovAbout(s[j], a, w, mean[j], meanA), with the same terms in
// the same order, for callers that already hold the variances. With Var, the
// same loop also forms *var = positiveVarAbout(x, w, meanX): its weight sums
// are the covariances' own, and its term sum one more chain. With Every,
// every weight must be counted. With Known, `sums` holds those weight sums
// as countedWeightSums() gives them, and the loop does not form them again.
template <int K, bool Every, bool Var, bool Known, class A>
void weightedCovsAndVarOf(const double* const* s, const double* mean,
                          const A* a, const double* w, index_t n, double meanA,
                          double* cov, const double* x, double meanX,
                          double* var, const double* sums) {
  Pair tsa[K / 2], mp[K / 2];
  for (int j = 0; j < K / 2; ++j) {
    tsa[j] = Pair{0.0, 0.0};
    mp[j] = Pair{mean[2 * j], mean[2 * j + 1]};
  }
  double s1 = 0.0, s2 = 0.0, txx = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = Every || counted(wi);
    const double da = valueAt(a, i) - meanA;
    if (!Known) {
      s1 += on ? wi : 0.0;
      s2 += on ? wi * wi : 0.0;
    }
    if (Var) {
      const double dx = x[i] - meanX;
      txx += on ? (dx * dx) * wi : 0.0;
    }
    const Pair wp = {wi, wi}, dap = {da, da};
    const PairMask onp = {-std::int64_t(on), -std::int64_t(on)};
#pragma GCC unroll 8
    for (int j = 0; j < K / 2; ++j) {
      const Pair d = Pair{s[2 * j][i], s[2 * j + 1][i]} - mp[j];
      const Pair sa = (d * dap) * wp;
      tsa[j] += Every ? sa : countedTerm(sa, onp);
    }
  }
  if (Known) {
    s1 = sums[0];
    s2 = sums[1];
  }
  for (int j = 0; j < K / 2; ++j)
    for (int l = 0; l < 2; ++l)
      cov[2 * j + l] = secondMoment(s1, s2, tsa[j][l]);
  if (Var) *var = secondMoment(s1, s2, txx);
}

template <int K, bool Every, class A>
void weightedCovsOf(const double* const* s, const double* mean, const A* a,
                    const double* w, index_t n, double meanA, double* cov) {
  weightedCovsAndVarOf<K, Every, false, false>(
      s, mean, a, w, n, meanA, cov, static_cast<const double*>(nullptr), 0.0,
      static_cast<double*>(nullptr), static_cast<const double*>(nullptr));
}

}  // namespace kernels
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_MOMENTS_H
