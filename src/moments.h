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
#include <cstdlib>
#include <cstring>
#include <type_traits>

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

// How the covariance kernels read a candidate's magnitude ranks: as doubles,
// or as ranks stored doubled in 32 bits (as a ranked candidate set holds
// them), whose halves are exactly those ranks as doubles.
inline double valueAt(const double* a, index_t i) { return a[i]; }
inline double valueAt(const std::uint32_t* a, index_t i) {
  return double(a[i]) * 0.5;
}

// For every s[j], j < K (1 to 8), positiveCovAbout(s[j], a, w, mean[j],
// meanA) (a read through valueAt()), with the same terms in the same order,
// in one loop: the vectors in
// pairs, an odd one on a chain of its own. With Var, the same loop also forms
// *var = positiveVarAbout(x, w, meanX), one more chain. `sums` holds the sums
// of the counted weights and of their squares as countedWeightSums() gives
// them, which are those that every one of these moments' own loops would
// form. With Every, every weight must be counted. With Own, each s[j]'s
// own positiveVarAbout(s[j], w, mean[j]) goes to own[j], one more chain
// beside each.
template <int K, bool Every, bool Var, class A, bool Own = false>
void weightedCovsOf(const double* const* s, const double* mean, const A* a,
                    const double* w, index_t n, double meanA,
                    const double* sums, double* cov, const double* x,
                    double meanX, double* var, double* own = nullptr) {
  const int P = K / 2;
  Pair tsa[P > 0 ? P : 1], tss[P > 0 ? P : 1], mp[P > 0 ? P : 1];
  for (int j = 0; j < P; ++j) {
    tsa[j] = tss[j] = Pair{0.0, 0.0};
    mp[j] = Pair{mean[2 * j], mean[2 * j + 1]};
  }
  const double* odd = s[K - 1];
  const double meanOdd = mean[K - 1];
  double tOdd = 0.0, txx = 0.0, tOddOwn = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = Every || counted(wi);
    const double da = valueAt(a, i) - meanA;
    if (Var) {
      const double dx = x[i] - meanX;
      txx += on ? (dx * dx) * wi : 0.0;
    }
    const Pair wp = {wi, wi}, dap = {da, da};
    const PairMask onp = {-std::int64_t(on), -std::int64_t(on)};
#pragma GCC unroll 8
    for (int j = 0; j < P; ++j) {
      const Pair d = Pair{s[2 * j][i], s[2 * j + 1][i]} - mp[j];
      const Pair sa = (d * dap) * wp;
      tsa[j] += Every ? sa : countedTerm(sa, onp);
      if (Own) {
        const Pair ss = (d * d) * wp;
        tss[j] += Every ? ss : countedTerm(ss, onp);
      }
    }
    if (K % 2) {
      const double d = odd[i] - meanOdd;
      tOdd += on ? (d * da) * wi : 0.0;
      if (Own) tOddOwn += on ? (d * d) * wi : 0.0;
    }
  }
  for (int j = 0; j < P; ++j)
    for (int l = 0; l < 2; ++l) {
      cov[2 * j + l] = secondMoment(sums[0], sums[1], tsa[j][l]);
      if (Own) own[2 * j + l] = secondMoment(sums[0], sums[1], tss[j][l]);
    }
  if (K % 2) {
    cov[K - 1] = secondMoment(sums[0], sums[1], tOdd);
    if (Own) own[K - 1] = secondMoment(sums[0], sums[1], tOddOwn);
  }
  if (Var) *var = secondMoment(sums[0], sums[1], txx);
}

// positiveVarAbout(x, w, meanX) in *varX and positiveVarAbout(y, w, meanY)
// in *varY, with the same terms in the same order, in one loop: their two
// chains on one pair. `sums` as for weightedCovsOf(); with Every, every
// weight must be counted.
template <bool Every>
void positiveVarsAbout(const double* x, const double* y, const double* w,
                       index_t n, double meanX, double meanY,
                       const double* sums, double* varX, double* varY) {
  Pair t = {0.0, 0.0};
  const Pair mean = {meanX, meanY};
  for (index_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const bool on = Every || counted(wi);
    const Pair d = Pair{x[i], y[i]} - mean;
    const Pair term = (d * d) * Pair{wi, wi};
    const PairMask onp = {-std::int64_t(on), -std::int64_t(on)};
    t += Every ? term : countedTerm(term, onp);
  }
  *varX = secondMoment(sums[0], sums[1], t[0]);
  *varY = secondMoment(sums[0], sums[1], t[1]);
}

// ---------------------------------------------------------------------------
// Covariances of several candidates at once.
//
// One candidate's covariance chains depend each on the one before, so a loop
// over one candidate runs at the latency of an addition per element. Read
// together, kAcross candidates give as many independent chains per vector,
// and the vectors they are correlated with are read once for all of them.
// Every chain is still one candidate's sum in index order, term by term as
// weightedCovsOf() forms it: the lanes of a vector hold different
// candidates, never different elements of one sum.

// The candidates one pass of weightedCovsAcross() reads, and the most
// vectors it correlates them with.
const int kAcross = 8;
const int kAcrossBlock = 4;

// 4 doubles, for code built for AVX2; like Pair, every operation on them is
// the scalar operations, rounded each on its own.
typedef double Quad __attribute__((vector_size(32)));
typedef std::int64_t QuadMask __attribute__((vector_size(32)));
typedef std::uint64_t QuadBits __attribute__((vector_size(32)));
typedef std::uint64_t PairBits __attribute__((vector_size(16)));
// 8 doubles, for code built for AVX-512.
typedef double Oct __attribute__((vector_size(64)));
typedef std::int64_t OctMask __attribute__((vector_size(64)));
typedef std::uint64_t OctBits __attribute__((vector_size(64)));

// A 32-bit value u OR-ed into the low bits of 2^51, where doubles are
// 0.5 apart, is the double 2^51 + u / 2, and taking 2^51 away leaves u / 2
// exactly: the value valueAt() gives, by integer and additive operations.
const std::uint64_t kHalfBits = 0x4320000000000000ULL;
const double kHalf = 2251799813685248.0;  // 2^51

#if defined(__clang__)
#define TAVU_SHUFFLE2(a, b, i, j) __builtin_shufflevector(a, b, i, j)
#define TAVU_SHUFFLE4(a, b, i, j, k, l) \
  __builtin_shufflevector(a, b, i, j, k, l)
#define TAVU_SHUFFLE8(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define TAVU_SHUFFLE2(a, b, i, j) __builtin_shuffle(a, b, PairMask{i, j})
#define TAVU_SHUFFLE4(a, b, i, j, k, l) \
  __builtin_shuffle(a, b, QuadMask{i, j, k, l})
#define TAVU_SHUFFLE8(a, b, ...) __builtin_shuffle(a, b, OctMask{__VA_ARGS__})
#endif

// What weightedCovsAcross() does with vectors of L lanes: load L values of a
// candidate, spread a double over the lanes, keep a term only where its
// weight counts (+0.0 elsewhere), transpose L vectors of L.
// Vectors go by pointer, so that no function passes a vector wider than the
// build's registers by value.
template <class V>
struct Lanes;

template <>
struct Lanes<Pair> {
  static const int L = 2;
  typedef PairMask Mask;
  static void load(const double* a, Pair* v) { std::memcpy(v, a, sizeof *v); }
  static void load(const std::uint32_t* a, Pair* v) {
    const PairBits b = PairBits{a[0], a[1]} | kHalfBits;
    std::memcpy(v, &b, sizeof *v);
    *v -= Pair{kHalf, kHalf};
  }
  static void splat(double x, Pair* v) { *v = Pair{x, x}; }
  static void keep(Pair* t, const Mask* on) { *t = countedTerm(*t, *on); }
  static void splat(bool on, Mask* m) {
    *m = Mask{-std::int64_t(on), -std::int64_t(on)};
  }
  static void transpose(const Pair* r, Pair* c) {
    c[0] = TAVU_SHUFFLE2(r[0], r[1], 0, 2);
    c[1] = TAVU_SHUFFLE2(r[0], r[1], 1, 3);
  }
};

template <>
struct Lanes<Quad> {
  static const int L = 4;
  typedef QuadMask Mask;
  static void load(const double* a, Quad* v) { std::memcpy(v, a, sizeof *v); }
  static void load(const std::uint32_t* a, Quad* v) {
    const QuadBits b = QuadBits{a[0], a[1], a[2], a[3]} | kHalfBits;
    std::memcpy(v, &b, sizeof *v);
    *v -= Quad{kHalf, kHalf, kHalf, kHalf};
  }
  static void splat(double x, Quad* v) { *v = Quad{x, x, x, x}; }
  static void keep(Quad* t, const Mask* on) {
    QuadMask bits;
    std::memcpy(&bits, t, sizeof bits);
    bits &= *on;
    std::memcpy(t, &bits, sizeof *t);
  }
  static void splat(bool on, Mask* m) {
    const std::int64_t b = -std::int64_t(on);
    *m = Mask{b, b, b, b};
  }
  static void transpose(const Quad* r, Quad* c) {
    const Quad lo01 = TAVU_SHUFFLE4(r[0], r[1], 0, 4, 2, 6);
    const Quad hi01 = TAVU_SHUFFLE4(r[0], r[1], 1, 5, 3, 7);
    const Quad lo23 = TAVU_SHUFFLE4(r[2], r[3], 0, 4, 2, 6);
    const Quad hi23 = TAVU_SHUFFLE4(r[2], r[3], 1, 5, 3, 7);
    c[0] = TAVU_SHUFFLE4(lo01, lo23, 0, 1, 4, 5);
    c[1] = TAVU_SHUFFLE4(hi01, hi23, 0, 1, 4, 5);
    c[2] = TAVU_SHUFFLE4(lo01, lo23, 2, 3, 6, 7);
    c[3] = TAVU_SHUFFLE4(hi01, hi23, 2, 3, 6, 7);
  }
};

template <>
struct Lanes<Oct> {
  static const int L = 8;
  typedef OctMask Mask;
  static void load(const double* a, Oct* v) { std::memcpy(v, a, sizeof *v); }
  static void load(const std::uint32_t* a, Oct* v) {
    const OctBits b =
        OctBits{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]} | kHalfBits;
    std::memcpy(v, &b, sizeof *v);
    const double h = kHalf;
    *v -= Oct{h, h, h, h, h, h, h, h};
  }
  static void splat(double x, Oct* v) { *v = Oct{x, x, x, x, x, x, x, x}; }
  static void keep(Oct* t, const Mask* on) {
    OctMask bits;
    std::memcpy(&bits, t, sizeof bits);
    bits &= *on;
    std::memcpy(t, &bits, sizeof *t);
  }
  static void splat(bool on, Mask* m) {
    const std::int64_t b = -std::int64_t(on);
    *m = Mask{b, b, b, b, b, b, b, b};
  }
  // In three rounds of two-vector shuffles: pairs of elements, then pairs
  // of pairs, then halves.
  static void transpose(const Oct* r, Oct* c) {
    Oct a[8], b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; j += 2) {
      a[j] = TAVU_SHUFFLE8(r[j], r[j + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      a[j + 1] = TAVU_SHUFFLE8(r[j], r[j + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; j += 4)
#pragma GCC unroll 8
      for (int o = 0; o < 2; ++o) {
        b[j + o] =
            TAVU_SHUFFLE8(a[j + o], a[j + o + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        b[j + o + 2] =
            TAVU_SHUFFLE8(a[j + o], a[j + o + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      c[j] = TAVU_SHUFFLE8(b[j], b[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      c[j + 4] = TAVU_SHUFFLE8(b[j], b[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
};

#undef TAVU_SHUFFLE2
#undef TAVU_SHUFFLE4
#undef TAVU_SHUFFLE8

// cov[k * kAcross + c] = positiveCovAbout(s[k], a[c], w, mean[k], meanA[c])
// for the K (1 to kAcrossBlock) vectors s and the kAcross candidates a, in one
// loop, as weightedCovsOf() forms each. Candidates are read L elements at a
// time and transposed, so that a vector holds one element of L candidates; the
// last n % L elements are added one at a time. `sums` as for weightedCovsOf().
template <class V, int K, bool Every, class A>
inline __attribute__((always_inline)) void weightedCovsAcross(
    const A* const* a, const double* meanA, const double* const* s,
    const double* mean, const double* w, index_t n, const double* sums,
    double* cov) {
  typedef Lanes<V> Ln;
  const int L = Ln::L, NV = kAcross / L;
  V acc[K][NV], centre[kAcross];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) Ln::splat(0.0, &acc[k][v]);
#pragma GCC unroll 8
  for (int c = 0; c < kAcross; ++c) Ln::splat(meanA[c], &centre[c]);
  index_t i = 0;
  for (; i + L <= n; i += L) {
    V da[NV][L];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      V rows[L];
#pragma GCC unroll 8
      for (int c = 0; c < L; ++c) {
        Ln::load(a[v * L + c] + i, &rows[c]);
        rows[c] -= centre[v * L + c];
      }
      Ln::transpose(rows, da[v]);
    }
#pragma GCC unroll 8
    for (int t = 0; t < L; ++t) {
      // Scalars in vector operations stand for all lanes.
      const double wi = w[i + t];
      typename Ln::Mask on;
      Ln::splat(Every || counted(wi), &on);
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) {
        const double d = s[k][i + t] - mean[k];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
          V term = (d * da[v][t]) * wi;
          if (!Every) Ln::keep(&term, &on);
          acc[k][v] += term;
        }
      }
    }
  }
  double t[K][kAcross];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v)
#pragma GCC unroll 8
      for (int l = 0; l < L; ++l) t[k][v * L + l] = acc[k][v][l];
  for (; i < n; ++i) {
    const double wi = w[i];
    const bool on = Every || counted(wi);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const double d = s[k][i] - mean[k];
#pragma GCC unroll 8
      for (int c = 0; c < kAcross; ++c) {
        const double da = valueAt(a[c], i) - meanA[c];
        t[k][c] += on ? (d * da) * wi : 0.0;
      }
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
    for (int c = 0; c < kAcross; ++c)
      cov[k * kAcross + c] = secondMoment(sums[0], sums[1], t[k][c]);
}

// Calls f(std::integral_constant<int, K>()) for K = k, clamped to 1 to Max:
// the one place where a block's run-time size picks a kernel's instance.
// Inlined into its caller, so that a kernel reached through it is built for
// the caller's target.
template <int K, int Max>
struct BlockSize {
  template <class F>
  static inline __attribute__((always_inline)) void call(int k, F& f) {
    if (k <= K)
      f(std::integral_constant<int, K>());
    else
      BlockSize<K + 1, Max>::call(k, f);
  }
};
template <int Max>
struct BlockSize<Max, Max> {
  template <class F>
  static inline __attribute__((always_inline)) void call(int, F& f) {
    f(std::integral_constant<int, Max>());
  }
};

// weightedCovsAcross() with its arguments, for a block of k vectors.
template <class V, bool Every, class A>
struct CovsAcross {
  const A* const* a;
  const double *meanA, *const *s, *mean, *w;
  index_t n;
  const double* sums;
  double* cov;
  template <class K>
  inline __attribute__((always_inline)) void operator()(K) {
    weightedCovsAcross<V, K::value, Every>(a, meanA, s, mean, w, n, sums, cov);
  }
};

template <class V, bool Every, class A>
inline __attribute__((always_inline)) void covsAcrossOf(
    int k, const A* const* a, const double* meanA, const double* const* s,
    const double* mean, const double* w, index_t n, const double* sums,
    double* cov) {
  CovsAcross<V, Every, A> f = {a, meanA, s, mean, w, n, sums, cov};
  BlockSize<1, kAcrossBlock>::call(k, f);
}

// weightedCovsAcross() built for the machine's vectors where they are wider
// than the build's: code built for AVX-512 or AVX2 runs where the processor
// has it.
// Every build and path forms the same operations in the same order, so the
// bits are the same on every path.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAVU_AVX2_PATH 1
template <bool Every, class A>
__attribute__((target("avx2"))) void covsAcrossAvx2(
    int k, const A* const* a, const double* meanA, const double* const* s,
    const double* mean, const double* w, index_t n, const double* sums,
    double* cov) {
  covsAcrossOf<Quad, Every>(k, a, meanA, s, mean, w, n, sums, cov);
}

template <bool Every, class A>
__attribute__((target("avx512f"))) void covsAcrossAvx512(
    int k, const A* const* a, const double* meanA, const double* const* s,
    const double* mean, const double* w, index_t n, const double* sums,
    double* cov) {
  covsAcrossOf<Oct, Every>(k, a, meanA, s, mean, w, n, sums, cov);
}
#endif

template <bool Every, class A>
void covsAcrossPortable(int k, const A* const* a, const double* meanA,
                        const double* const* s, const double* mean,
                        const double* w, index_t n, const double* sums,
                        double* cov) {
  covsAcrossOf<Pair, Every>(k, a, meanA, s, mean, w, n, sums, cov);
}

// The widest build of weightedCovsAcross() that runs here: 2 for AVX-512,
// 1 for AVX2, 0 for the portable build. TAVU_VECTORS=avx2 or portable in
// the environment (read once) holds it to at most that build, so that the
// builds can be compared on one machine.
inline int vectorBuild() {
#ifdef TAVU_AVX2_PATH
  static const int build = [] {
    const char* v = std::getenv("TAVU_VECTORS");
    const int most = !v                                ? 2
                     : std::strcmp(v, "portable") == 0 ? 0
                     : std::strcmp(v, "avx2") == 0     ? 1
                                                       : 2;
    if (most >= 2 && __builtin_cpu_supports("avx512f")) return 2;
    if (most >= 1 && __builtin_cpu_supports("avx2")) return 1;
    return 0;
  }();
  return build;
#else
  return 0;
#endif
}

// The covariances of kAcross candidates a with k (1 to kAcrossBlock)
// vectors s, as weightedCovsAcross() gives them.
template <class A>
void covsAcross(int k, bool every, const A* const* a, const double* meanA,
                const double* const* s, const double* mean, const double* w,
                index_t n, const double* sums, double* cov) {
#ifdef TAVU_AVX2_PATH
  const int build = vectorBuild();
  if (build == 2) {
    if (every)
      covsAcrossAvx512<true>(k, a, meanA, s, mean, w, n, sums, cov);
    else
      covsAcrossAvx512<false>(k, a, meanA, s, mean, w, n, sums, cov);
    return;
  }
  if (build == 1) {
    if (every)
      covsAcrossAvx2<true>(k, a, meanA, s, mean, w, n, sums, cov);
    else
      covsAcrossAvx2<false>(k, a, meanA, s, mean, w, n, sums, cov);
    return;
  }
#endif
  if (every)
    covsAcrossPortable<true>(k, a, meanA, s, mean, w, n, sums, cov);
  else
    covsAcrossPortable<false>(k, a, meanA, s, mean, w, n, sums, cov);
}

}  // namespace kernels
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_MOMENTS_H
