// Sums over the columns of a matrix for its matrices of second moments, free
// of R: the all-element weight sums, each column's sum of weighted squared
// deviations, and, for a tile of column pairs, the sums of weighted products
// of deviations. Each is the sum that the two-vector kernels of moments.h
// form for one pair (weightedCov(), weightedR()), term by term and in index
// order, so an entry made from them has the bits of the two-vector call.
//
// The columns of a tile come packed by rows, deviations already taken, so
// that one row of a tile is a few adjacent doubles: a pass then keeps many
// independent sums in flight (one chain per pair, two pairs per vector),
// where the two-vector kernel runs one chain after another.

#ifndef TAVU_PAIR_SUMS_H
#define TAVU_PAIR_SUMS_H

#include <cstring>

#include "kernel_types.h"
#include "moments.h"

// As in moments.h: a fused multiply-add would round once where the
// two-vector kernels round twice.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace tavu {
namespace kernels {

// A tile is kTileLeft columns against kTileRight columns.
const int kTileLeft = 4;
const int kTileRight = 4;

inline Pair loadPair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storePair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// The sums of weightedVar() and weightedR() over every element, whatever
// its weight: S1 = sum of w[i] and S2 = sum of w[i] * w[i].
inline void allWeightSums(const double* w, index_t n, double* s1, double* s2) {
  double a = 0.0, b = 0.0;
  for (index_t i = 0; i < n; ++i) {
    a += w[i];
    b += w[i] * w[i];
  }
  *s1 = a;
  *s2 = b;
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

// For every s[j], K even: t[j] = the sum over every element of
// ((s[j][i] - mean[j]) * (s[j][i] - mean[j])) * w[i], the variance's term
// sum in weightedVar() and weightedR().
template <int K>
void centredSquares(const double* const* s, const double* mean, const double* w,
                    index_t n, double* t) {
  Pair sum[K / 2], mp[K / 2];
  for (int j = 0; j < K / 2; ++j) {
    sum[j] = Pair{0.0, 0.0};
    mp[j] = Pair{mean[2 * j], mean[2 * j + 1]};
  }
  for (index_t i = 0; i < n; ++i) {
    const Pair wp = {w[i], w[i]};
#pragma GCC unroll 8
    for (int j = 0; j < K / 2; ++j) {
      const Pair d = Pair{s[2 * j][i], s[2 * j + 1][i]} - mp[j];
      sum[j] += (d * d) * wp;
    }
  }
  for (int j = 0; j < K / 2; ++j) {
    t[2 * j] = sum[j][0];
    t[2 * j + 1] = sum[j][1];
  }
}

// One tile over `rows` rows: left[r * ldLeft + 2 * a] and right[r * ldRight
// + c] are the deviations of row r in left column a and right column c, and
// sums[a * ldSums + c] grows by ((left * right) * w[2 * r]) for each row in
// order, the covariance's term of weightedCov() and weightedR() with the
// left column as x. The left deviations and the weights come twice each, so
// that each is read as a pair without a shuffle. The sums carry over from
// one call to the next, so that a long column goes through in chunks.
inline void pairSumsTile(const double* left, index_t ldLeft,
                         const double* right, index_t ldRight, const double* w,
                         index_t rows, double* sums, index_t ldSums) {
  // Unrolled whole, so that the sums stay in registers.
  Pair s[kTileLeft][kTileRight / 2];
#pragma GCC unroll 4
  for (int a = 0; a < kTileLeft; ++a)
#pragma GCC unroll 4
    for (int v = 0; v < kTileRight / 2; ++v)
      s[a][v] = loadPair(sums + a * ldSums + 2 * v);
  for (index_t r = 0; r < rows; ++r) {
    const Pair wp = loadPair(w + 2 * r);
    const double* lr = left + r * ldLeft;
    const double* rr = right + r * ldRight;
    Pair b[kTileRight / 2];
#pragma GCC unroll 4
    for (int v = 0; v < kTileRight / 2; ++v) b[v] = loadPair(rr + 2 * v);
#pragma GCC unroll 4
    for (int a = 0; a < kTileLeft; ++a) {
      const Pair da = loadPair(lr + 2 * a);
#pragma GCC unroll 4
      for (int v = 0; v < kTileRight / 2; ++v) s[a][v] += (da * b[v]) * wp;
    }
  }
#pragma GCC unroll 4
  for (int a = 0; a < kTileLeft; ++a)
#pragma GCC unroll 4
    for (int v = 0; v < kTileRight / 2; ++v)
      storePair(sums + a * ldSums + 2 * v, s[a][v]);
}

// The same tile, kTileLeft x 2 kTileRight, in vectors of four doubles
// where the processor has them (AVX2, chosen at run time; the package is
// built for the baseline processor). Each lane does the scalar operations,
// rounded each on its own, and AVX2 brings no fused multiply-add, so the
// sums have the bits of the tile above. The left deviations and the
// weights are read as pairSumsTile() reads them, one of each two.
#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#define TAVU_WIDE_TILES 1
typedef double Quad __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline void pairSumsTileWide(
    const double* left, index_t ldLeft, const double* right, index_t ldRight,
    const double* w, index_t rows, double* sums, index_t ldSums) {
  Quad s[kTileLeft][kTileRight / 2];
#pragma GCC unroll 4
  for (int a = 0; a < kTileLeft; ++a)
#pragma GCC unroll 4
    for (int v = 0; v < kTileRight / 2; ++v)
      std::memcpy(&s[a][v], sums + a * ldSums + 4 * v, sizeof(Quad));
  for (index_t r = 0; r < rows; ++r) {
    const double wr = w[2 * r];
    const Quad wq = {wr, wr, wr, wr};
    const double* lr = left + r * ldLeft;
    const double* rr = right + r * ldRight;
    Quad b[kTileRight / 2];
#pragma GCC unroll 4
    for (int v = 0; v < kTileRight / 2; ++v)
      std::memcpy(&b[v], rr + 4 * v, sizeof(Quad));
#pragma GCC unroll 4
    for (int a = 0; a < kTileLeft; ++a) {
      const double d = lr[2 * a];
      const Quad da = {d, d, d, d};
#pragma GCC unroll 4
      for (int v = 0; v < kTileRight / 2; ++v) s[a][v] += (da * b[v]) * wq;
    }
  }
#pragma GCC unroll 4
  for (int a = 0; a < kTileLeft; ++a)
#pragma GCC unroll 4
    for (int v = 0; v < kTileRight / 2; ++v)
      std::memcpy(sums + a * ldSums + 4 * v, &s[a][v], sizeof(Quad));
}

inline bool haveWideTiles() { return __builtin_cpu_supports("avx2"); }
#else
inline bool haveWideTiles() { return false; }
#endif

}  // namespace kernels
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_PAIR_SUMS_H
