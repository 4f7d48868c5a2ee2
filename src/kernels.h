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
  const double mx = sxw / guardSum(sp);
  const double my = syw / guardSum(sp);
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

// Below this many values an insertion sort beats setting up radix passes.
const index_t kInsertionSortMax = 48;

// Below this many values three high bytes (the sign, the exponent and 12
// mantissa bits) leave few values sharing a run, and save a pass over the
// four that larger inputs need.
const index_t kFourHighBytesMin = 4096;

// Fills out[first..last) with the rank of a group occupying the sorted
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
// mean of the places the group occupies. Most groups are single values, so
// the walk looks one key ahead and handles those without an inner loop.
template <class Index>
void ranksOfSorted(const double* keys, const Index* order, index_t m,
                   double* out) {
  index_t a = 0;
  for (index_t j = 0; j < m; ++j) {
    if (j + 1 < m && loadKey(keys + j + 1) == loadKey(keys + j)) continue;
    if (j == a) {
      out[order[j]] = double(j + 1);
    } else {
      const double r = double(a + j + 2) * 0.5;
      for (index_t t = a; t <= j; ++t) out[order[t]] = r;
    }
    a = j + 1;
  }
}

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
void bucketStarts(Index* h) {
  Index sum = 0;
  for (int c = 0; c < 256; ++c) {
    const Index cnt = h[c];
    h[c] = sum;
    sum += cnt;
  }
}

// One stable pass of the radix sort on the byte at `shift`. When few byte
// values are common (the sign and exponent bytes), consecutive keys keep
// landing in the same bucket, and each store of its fill count would wait for
// the previous one; four keys at a time, each counting the earlier keys of
// its group that share its bucket, wait once per group instead.
template <class Index>
void scatterByByte(const double* src, const Index* isrc, index_t len,
                   double* dst, Index* idst, Index* h, int shift) {
  index_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const std::uint64_t k0 = loadKey(src + i), k1 = loadKey(src + i + 1),
                        k2 = loadKey(src + i + 2), k3 = loadKey(src + i + 3);
    const unsigned c0 = (k0 >> shift) & 0xff, c1 = (k1 >> shift) & 0xff,
                   c2 = (k2 >> shift) & 0xff, c3 = (k3 >> shift) & 0xff;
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
    const Index at = h[(k >> shift) & 0xff]++;
    storeKey(dst + at, k);
    idst[at] = isrc[i];
  }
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

// The non-NaN keys are sorted by the bytes of their high parts (the sign, the
// exponent and the leading mantissa bits: the top 8 - Low bytes) in one LSD
// pass per byte that varies, the first pass reading the values themselves.
// That leaves values equal in their high parts in runs, mostly of one or two,
// which are then ordered by their low bytes on their own: 8 - Low passes over
// all values in place of eight. The sorted keys end in `buf` with their
// positions in `ia`; `out` is scratch until the ranks are written.
template <int Low, class Index, class Transform>
void radixRanks(const double* x, index_t n, index_t m, std::uint64_t varying,
                Index (*hist)[256], double* out, double* buf, Index* ia,
                Index* ib, Transform f) {
  int pass[8 - Low];
  int passes = 0;
  for (int b = Low; b < 8; ++b)
    if ((varying >> (8 * b)) & 0xff) pass[passes++] = b;

  if (passes == 0) {
    // The high parts are all equal: one run, in index order.
    gatherKeys(x, n, buf, ia, f);
  } else {
    // The first pass writes to whichever buffer makes the last end in `buf`.
    double* dst = (passes % 2) ? buf : out;
    double* src = (passes % 2) ? out : buf;
    Index* idst = (passes % 2) ? ia : ib;
    Index* isrc = (passes % 2) ? ib : ia;
    for (int p = 0; p < passes; ++p) {
      const int shift = 8 * pass[p];
      Index* h = hist[pass[p] - Low];
      bucketStarts(h);
      if (p == 0) {
        for (index_t i = 0; i < n; ++i) {
          const double v = f(x[i]);
          if (std::isnan(v)) continue;
          const std::uint64_t k = orderKey(v);
          const Index at = h[(k >> shift) & 0xff]++;
          storeKey(dst + at, k);
          idst[at] = Index(i);
        }
      } else {
        scatterByByte(src, isrc, m, dst, idst, h, shift);
      }
      std::swap(dst, src);
      std::swap(idst, isrc);
    }
  }

  const std::uint64_t lowVarying =
      varying & ((std::uint64_t(1) << (8 * Low)) - 1);
  if (lowVarying) {
    for (index_t a = 0; a < m;) {
      const std::uint64_t high = loadKey(buf + a) >> (8 * Low);
      index_t b = a + 1;
      while (b < m && (loadKey(buf + b) >> (8 * Low)) == high) ++b;
      if (b - a > 1)
        sortLowParts<Low>(buf + a, ia + a, b - a, out + a, ib + a, lowVarying);
      a = b;
    }
  }
  ranksOfSorted(buf, ia, m, out);
}

// One pass over the values: counts the NaNs, notes which key bits vary and
// whether the values already stand in order, and counts the high bytes of
// every key for the radix passes. Alternate values count into two sets of
// counts, so that runs of one common byte value make two chains of
// increments instead of one.
template <int Low, class Index, class Transform>
void scanKeys(const double* x, index_t n, Index (*hist)[256], index_t* nan,
              std::uint64_t* varying, bool* inOrder, Transform f) {
  Index spare[8 - Low][256];
  std::memset(spare, 0, sizeof spare);
  Index(*counts[2])[256] = {hist, spare};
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
    Index(*c)[256] = counts[i & 1];
#pragma GCC unroll 4
    for (int b = 0; b < 8 - Low; ++b) ++c[b][(k >> (8 * (Low + b))) & 0xff];
  }
  for (int b = 0; b < 8 - Low; ++b)
    for (int c = 0; c < 256; ++c) hist[b][c] += spare[b][c];
  *nan = nans;
  *varying = keyAnd ^ keyOr;
  *inOrder = !descent;
}

template <int Low, class Index, class Transform>
bool sortAndRank(const double* x, index_t n, double* out, double* buf,
                 Index* ia, Index* ib, Transform f, index_t* nan) {
  Index hist[8 - Low][256];
  std::memset(hist, 0, sizeof hist);
  std::uint64_t varying;
  bool inOrder;
  scanKeys<Low>(x, n, hist, nan, &varying, &inOrder, f);
  const index_t m = n - *nan;
  if (m == 0) return true;
  if (inOrder) {
    ranksInOrder(x, n, out, f);
    return false;
  }
  radixRanks<Low>(x, n, m, varying, hist, out, buf, ia, ib, f);
  return true;
}

// Few values: insertion sort of the keys into `buf`, then the group walk.
template <class Index, class Transform>
void insertionRanks(const double* x, index_t n, double* out, double* buf,
                    Index* ia, Transform f, index_t* nan) {
  const index_t len = gatherKeys(x, n, buf, ia, f);
  *nan = n - len;
  insertionSort(buf, ia, len);
  ranksOfSorted(buf, ia, len, out);
}

// Writes the ranks of a NaN (n - i at position i, from 0) and lifts every
// other rank by the number of NaNs after it.
template <class Transform>
void addNanRanks(const double* x, index_t n, index_t nan, double* out,
                 Transform f) {
  if (nan == 0) return;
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

// Ranks the values f(x[i]) into out[0..n-1]. Scratch: `buf` holds n doubles,
// `ia` and `ib` n indices each; `out` doubles as the second key buffer of
// the sort. Index must hold every value up to n. Returns the number of
// non-NaN values whose sort was left behind (their keys in ascending order in
// `buf`, their positions in `ia`), or -1 when they stood in order already
// and were not sorted.
template <class Index, class Transform>
index_t tiedRanks(const double* x, index_t n, double* out, double* buf,
                  Index* ia, Index* ib, Transform f) {
  if (n <= 0) return 0;
  index_t nan = 0;
  bool sorted = true;
  if (n <= kInsertionSortMax) {
    insertionRanks(x, n, out, buf, ia, f, &nan);
  } else if (n < kFourHighBytesMin) {
    sorted = sortAndRank<5>(x, n, out, buf, ia, ib, f, &nan);
  } else {
    sorted = sortAndRank<4>(x, n, out, buf, ia, ib, f, &nan);
  }
  addNanRanks(x, n, nan, out, f);
  return sorted ? n - nan : -1;
}

// The ranks of |x[i]| into out[0..n-1], from the sort of x that tiedRanks
// (with `sorted` its result) left in `buf` and `ia`; `ib` is scratch of n
// indices, and the sort is used up. In ascending order the negative values
// come first, so read backwards they stand in ascending magnitude, as the
// others do forwards: one merge of the two replaces a second sort. The NaNs
// of |x| are those of x, so the ranks end as tiedRanks(|x|) would give them.
template <class Index>
void magnitudeRanks(const double* x, index_t n, index_t sorted, double* buf,
                    Index* ia, Index* ib, double* out) {
  if (n <= 0) return;
  index_t m = sorted;
  if (sorted < 0) {
    m = 0;
    for (index_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) continue;
      storeKey(buf + m, orderKey(x[i]));
      ia[m++] = Index(i);
    }
  }
  if (m > 0) {
    const std::uint64_t sign = std::uint64_t(1) << 63;
    // The negative values are those whose keys lack the sign bit.
    index_t neg = 0, above = m;
    while (neg < above) {
      const index_t mid = neg + (above - neg) / 2;
      if (loadKey(buf + mid) < sign)
        neg = mid + 1;
      else
        above = mid;
    }

    // The magnitude keys in ascending order go to `out`, their positions to
    // `ib`. Two merges run side by side, as independent chains: one from the
    // smallest magnitudes up fills places [0, h), one from the largest down
    // fills [h, m). Among equal magnitudes the first takes negative values
    // first and the second positive ones, so between them each value is
    // taken once. Which side comes next is unpredictable, so it is chosen
    // without a branch; indices are clamped so that no read leaves the sort.
    const index_t h = m / 2, last = m - 1;
    index_t p = neg - 1, q = neg, p2 = 0, q2 = last;
    for (index_t t = 0; t < m - h; ++t) {
      {
        const int hasP = p2 < neg, hasQ = q2 >= neg;
        const index_t pc = hasP ? p2 : 0, qc = hasQ ? q2 : 0;
        const std::uint64_t kp = ~loadKey(buf + pc), kq = loadKey(buf + qc);
        const int fromNeg = hasP & ((hasQ ^ 1) | int(kp > kq));
        const std::uint64_t sel = std::uint64_t(0) - std::uint64_t(fromNeg);
        storeKey(out + last - t, kq ^ ((kp ^ kq) & sel));
        const Index ip = ia[pc], iq = ia[qc];
        ib[last - t] = iq ^ ((ip ^ iq) & Index(sel));
        p2 += fromNeg;
        q2 -= fromNeg ^ 1;
      }
      if (t < h) {
        const int hasP = p >= 0, hasQ = q < m;
        const index_t pc = hasP ? p : 0, qc = hasQ ? q : 0;
        const std::uint64_t kp = ~loadKey(buf + pc), kq = loadKey(buf + qc);
        const int fromNeg = hasP & ((hasQ ^ 1) | int(kp <= kq));
        const std::uint64_t sel = std::uint64_t(0) - std::uint64_t(fromNeg);
        storeKey(out + t, kq ^ ((kp ^ kq) & sel));
        const Index ip = ia[pc], iq = ia[qc];
        ib[t] = iq ^ ((ip ^ iq) & Index(sel));
        p -= fromNeg;
        q += fromNeg ^ 1;
      }
    }
    // The sort in `buf` is spent: the ranks go there, then to `out`.
    ranksOfSorted(out, ib, m, buf);
  }
  const index_t nan = n - m;
  if (nan == 0) {
    std::memcpy(out, buf, n * sizeof(double));
    return;
  }
  index_t seen = 0;
  for (index_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      out[i] = double(n - i);
      ++seen;
    } else {
      out[i] = buf[i] + double(nan - seen);
    }
  }
}

// ---------------------------------------------------------------------------
// Moments of many vectors under one weight vector.
//
// Several vectors read in one loop give several independent chains of
// additions; each chain is still one sum formed in index order, term by term
// as the single-vector functions above form it, so every result has their
// bits, and the loop runs at the rate of the slowest chain instead of one
// chain after another.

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
  for (int j = 0; j < K / 2; ++j) {
    mean[2 * j] = sw[j][0] / guardSum(s1);
    mean[2 * j + 1] = sw[j][1] / guardSum(s1);
  }
}

// For every s[j], K even, weightedVar2(s[j], w, mean[j]) and
// weightedCov2(s[j], a, w, mean[j], meanA) in one loop. With Every, every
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

}  // namespace kernels
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_KERNELS_H
