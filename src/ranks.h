// Tie-averaged ranks over plain pointers and a length, free of R: the rank
// formula, the walk that turns a sorted order into ranks, and the drivers
// that choose a sort (tiedRanks) and derive the ranks of the magnitudes from
// the same sort (magnitudeRanks).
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
// The non-NaN values are sorted on order-preserving 64-bit keys
// (sort_keys.h). Up to kInsertionSortMax values go through an insertion
// sort. Larger inputs are split into a high part (the top three bytes below
// kFourHighBytesMin values, four from there on: the sign, the exponent and
// the leading mantissa bits) and a low part. One LSD radix pass per high byte
// that varies (from kWideTopMin values, one pass on 16 bits for the top two)
// leaves values with equal high parts in runs, mostly of one or two, and each
// run is then ordered by its low bytes on its own, in place (sort_passes.h).
// From kMsdMin values the high bytes are sorted most significant first.
// Bytes that are the same in every key are skipped, and values that already
// stand in order are not sorted at all. A walk over the sorted keys then
// gives each group of equal values its mean place.

#ifndef TAVU_RANKS_H
#define TAVU_RANKS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernel_types.h"
#include "sort_config.h"
#include "sort_keys.h"
#include "sort_passes.h"

namespace tavu {
namespace kernels {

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

// Walks the groups of equal keys in sorted order and hands each member's
// position, with twice the mean of the places its group occupies (a whole
// number), to put(position, twice). Most groups are single values, so the
// walk looks one key ahead and handles those without an inner loop.
template <class Index, class Put>
void walkGroups(const double* keys, const Index* order, index_t m, Put put) {
  index_t a = 0;
  for (index_t j = 0; j < m; ++j) {
    if (j + 1 < m && loadKey(keys + j + 1) == loadKey(keys + j)) continue;
    if (j == a) {
      put(order[j], std::uint64_t(2 * (j + 1)));
    } else {
      const std::uint64_t twice = std::uint64_t(a + j + 2);
      for (index_t t = a; t <= j; ++t) put(order[t], twice);
    }
    a = j + 1;
  }
}

// Gives each sorted key's position its rank, the mean place of its group.
template <class Index>
void ranksOfSorted(const double* keys, const Index* order, index_t m,
                   double* out) {
  walkGroups(keys, order, m, [out](Index pos, std::uint64_t twice) {
    out[pos] = double(twice) * 0.5;
  });
}

// ranksOfSorted for many values, where its writes, scattered over the whole
// result, each miss the caches. The ranks go out in two passes instead: the
// first walks the groups in sorted order and files each (position, twice
// the rank) pair under the window of the result its position falls in, a
// few hundred streams of writes; the second takes one window at a time and
// writes its ranks, all within a stretch of the result that stays in the
// cache. The pairs are filed in `out` itself, in a ring within each window
// (a window holds no more of them than it has places), and are copied out to
// `tmp` (n 32-bit entries) before their window is written. The rings start
// at staggered places: streams that start a power of two apart would fall
// in the same cache sets and evict one another. Places of NaNs are left as
// they are, for addNanRanks. Twice a rank is a whole number up to 2m, so
// positions and ranks need 32 bits each here.
inline void windowedRanksOfSorted(const double* keys,
                                  const std::uint32_t* order, index_t m,
                                  index_t n, double* out, std::uint32_t* tmp) {
  int shift = kWindowMinLog2;
  while ((((n - 1) >> shift) + 1) > kWindowsMax) ++shift;
  const index_t windows = ((n - 1) >> shift) + 1;
  // Window b holds places [b << shift, end[b]); its ring of count[b] pairs
  // starts at place start[b], and its next pair goes to place next[b].
  index_t start[kWindowsMax], next[kWindowsMax], end[kWindowsMax],
      count[kWindowsMax];
  for (index_t b = 0; b < windows; ++b) {
    const index_t first = b << shift;
    end[b] = std::min(n, first + (index_t(1) << shift));
    start[b] = next[b] = first + (b * 264) % (end[b] - first);
    count[b] = 0;
  }

  walkGroups(keys, order, m, [&](std::uint32_t pos, std::uint64_t twice) {
    const index_t b = pos >> shift;
    storeKey(out + next[b], (std::uint64_t(pos) << 32) | twice);
    if (++next[b] == end[b]) next[b] = b << shift;
    ++count[b];
  });

  for (index_t b = 0; b < windows; ++b) {
    // The ring runs from start[b] to the window's end, then on from the
    // window's first place.
    const index_t head = std::min(count[b], end[b] - start[b]);
    const index_t tail = count[b] - head;
    std::memcpy(tmp, out + start[b], head * sizeof(double));
    std::memcpy(tmp + 2 * head, out + (b << shift), tail * sizeof(double));
    for (index_t t = 0; t < count[b]; ++t) {
      std::uint64_t pair;
      std::memcpy(&pair, tmp + 2 * t, sizeof pair);
      out[pair >> 32] = double(pair & 0xffffffffu) * 0.5;
    }
  }
}

// The walk from sorted keys to ranks, windowed where that pays and the
// positions and twice the ranks fit 32 bits; `tmp` is scratch of n indices.
template <class Index>
void walkRanks(const double* keys, const Index* order, index_t m, index_t n,
               double* out, Index* tmp) {
  ranksOfSorted(keys, order, m, out);
  (void)n;
  (void)tmp;
}

inline void walkRanks(const double* keys, const std::uint32_t* order, index_t m,
                      index_t n, double* out, std::uint32_t* tmp) {
  if (n >= kWindowedWalkMin && n >= (index_t(2) << kWindowMinLog2) &&
      n < (index_t(1) << 31))
    windowedRanksOfSorted(keys, order, m, n, out, tmp);
  else
    ranksOfSorted(keys, order, m, out);
}

// Orders each run of sorted keys whose high parts (all but the Low low
// bytes) are equal by its low bytes; `tk` and `to` are scratch of m entries.
template <int Low, class Index>
void sortLowRuns(double* keys, Index* order, index_t m, double* tk, Index* to,
                 std::uint64_t varying) {
  const std::uint64_t lowVarying =
      varying & ((std::uint64_t(1) << (8 * Low)) - 1);
  if (!lowVarying) return;
  for (index_t a = 0; a < m;) {
    const std::uint64_t high = loadKey(keys + a) >> (8 * Low);
    index_t b = a + 1;
    while (b < m && (loadKey(keys + b) >> (8 * Low)) == high) ++b;
    if (b - a > 1)
      sortLowParts<Low>(keys + a, order + a, b - a, tk + a, to + a, lowVarying);
    a = b;
  }
}

// The top 16 bits of a key (the sign, the exponent and four mantissa bits)
// as one digit of few values, for wideTopSortAndRank: its top 12 bits, the
// sign and the exponent, pick a group of 16 buckets, and groups are numbered
// as they are first met (group[top 12 bits], kNoGroup for none). Data take
// few sign and exponent values, so the counts fit in kTopGroupsMax groups,
// where the 16 bits as they stand would need 65,536 buckets.
const index_t kTopGroupKeys = index_t(1) << 12;
const std::uint16_t kNoGroup = 0xffff;

struct TopDigit {
  const std::uint16_t* group;
  std::uint64_t operator()(std::uint64_t k) const {
    return (std::uint64_t(group[k >> 52]) << 4) | ((k >> 48) & 15);
  }
};

// The numbering of the groups: group[] maps top 12 bits to a group, key[]
// lists the top 12 bits of the `count` groups met, in the order they were
// numbered, and `tooMany` says that more were met than could be numbered
// (those share the group kTopGroupsMax).
struct TopGroups {
  std::uint16_t group[kTopGroupKeys];
  std::uint16_t key[kTopGroupsMax];
  index_t count = 0;
  bool tooMany = false;

  TopGroups() { std::fill(group, group + kTopGroupKeys, kNoGroup); }

  // The group of key k, numbered if it is the first of its group.
  index_t of(std::uint64_t k) {
    std::uint16_t& g = group[k >> 52];
    if (g == kNoGroup) {
      if (count < kTopGroupsMax) {
        key[count] = std::uint16_t(k >> 52);
        g = std::uint16_t(count++);
      } else {
        tooMany = true;
        g = std::uint16_t(kTopGroupsMax);
      }
    }
    return g;
  }
};

// Turns the counts of the top digit into bucket starts, the groups taken in
// key order (g->key is sorted to that end).
template <class Index>
void topBucketStarts(Index* h, TopGroups* g) {
  std::sort(g->key, g->key + g->count);
  Index sum = 0;
  for (index_t j = 0; j < g->count; ++j) {
    Index* c = h + 16 * index_t(g->group[g->key[j]]);
    for (int d = 0; d < 16; ++d) {
      const Index cnt = c[d];
      c[d] = sum;
      sum += cnt;
    }
  }
}

// One LSD radix pass: on the byte at `shift`, or on the top digit when
// `top` is given, with the counts of that digit.
template <class Index>
struct DigitPass {
  int shift;
  TopGroups* top;
  Index* counts;
};

// Sorts the non-NaN keys by `passes` LSD passes, least significant digit
// first, the first reading the values themselves. The keys end in `buf` with
// their positions in `ia` (in index order when there are no passes); `out`
// and `ib` are the other pair of buffers.
template <class Index, class Transform>
void lsdPasses(const double* x, index_t n, index_t m,
               const DigitPass<Index>* pass, int passes, double* out,
               double* buf, Index* ia, Index* ib, Transform f) {
  if (passes == 0) {
    // The high parts are all equal: one run, in index order.
    gatherKeys(x, n, buf, ia, f);
    return;
  }
  // The first pass writes to whichever buffer makes the last end in `buf`.
  double* dst = (passes % 2) ? buf : out;
  double* src = (passes % 2) ? out : buf;
  Index* idst = (passes % 2) ? ia : ib;
  Index* isrc = (passes % 2) ? ib : ia;
  for (int p = 0; p < passes; ++p) {
    const int shift = pass[p].shift;
    Index* h = pass[p].counts;
    if (pass[p].top) {
      topBucketStarts(h, pass[p].top);
      const TopDigit top{pass[p].top->group};
      if (p == 0)
        fileValues(x, n, dst, idst, h, f, top);
      else
        scatterByDigit(src, isrc, m, dst, idst, h, top);
    } else {
      bucketStarts(h);
      if (p == 0)
        fileValues(x, n, dst, idst, h, f,
                   [shift](std::uint64_t k) { return (k >> shift) & 0xff; });
      else
        scatterByByte(src, isrc, m, dst, idst, h, shift);
    }
    std::swap(dst, src);
    std::swap(idst, isrc);
  }
}

// The non-NaN keys are sorted by the bytes of their high parts (the sign, the
// exponent and the leading mantissa bits: the top 8 - Low bytes) in one LSD
// pass per byte that varies, the first pass reading the values themselves.
// That leaves values equal in their high parts in runs, mostly of one or two,
// which are then ordered by their low bytes on their own: 8 - Low passes over
// all values in place of eight. The sorted keys end in `buf` with their
// positions in `ia`; `out` and `ib` are scratch.
template <int Low, class Index, class Transform>
void radixSort(const double* x, index_t n, index_t m, std::uint64_t varying,
               Index (*hist)[256], double* out, double* buf, Index* ia,
               Index* ib, Transform f) {
  DigitPass<Index> pass[8 - Low];
  int passes = 0;
  for (int b = Low; b < 8; ++b)
    if ((varying >> (8 * b)) & 0xff)
      pass[passes++] = DigitPass<Index>{8 * b, nullptr, hist[b - Low]};
  lsdPasses(x, n, m, pass, passes, out, buf, ia, ib, f);
  sortLowRuns<Low>(buf, ia, m, out, ib, varying);
}

// Counts `bytes` bytes of every key (1 to 5) from byte Low up, with a loop
// of each count's own size.
template <int Low, int Bytes, class Index>
void countBytesOf(const double* keys, index_t len, Index (*hist)[256]) {
  for (index_t i = 0; i < len; ++i) {
    const std::uint64_t k = loadKey(keys + i);
    for (int b = 0; b < Bytes; ++b) ++hist[b][(k >> (8 * (Low + b))) & 0xff];
  }
}

template <int Low, class Index>
void countBytes(const double* keys, index_t len, int bytes,
                Index (*hist)[256]) {
  switch (bytes) {
    case 1:
      return countBytesOf<Low, 1>(keys, len, hist);
    case 2:
      return countBytesOf<Low, 2>(keys, len, hist);
    case 3:
      return countBytesOf<Low, 3>(keys, len, hist);
    case 4:
      return countBytesOf<Low, 4>(keys, len, hist);
    case 5:
      return countBytesOf<Low, 5>(keys, len, hist);
    default:
      return;
  }
}

// Many values: most significant byte first. Each range of keys that agree
// above byte `byte` is split by that byte, one pass over the range, until
// a range fits the cache; there the remaining high bytes are sorted least
// significant first and the runs of equal high parts by their low bytes
// (kMsdLow of them), as radixSort() does for the whole input. Passes below
// the top therefore run in the cache, where those over all values would
// run from memory. The keys of a range are at (pk, pi), and (qk, qi) is the
// same range in the other pair of buffers; `primary` says whether (pk, pi)
// lie in `buf` and `ia`, where the sorted keys must end.
template <class Index>
void sortRangeInCache(double* pk, Index* pi, double* qk, Index* qi, index_t len,
                      int byte, bool primary, std::uint64_t varying) {
  const bool fewValues = len <= kInsertionSortMax;
  if (fewValues) {
    insertionSort(pk, pi, len);
  } else {
    const int bytes = byte - kMsdLow + 1;
    Index hist[8 - kMsdLow][256];
    std::memset(hist, 0, bytes * sizeof hist[0]);
    countBytes<kMsdLow>(pk, len, bytes, hist);
    const std::uint64_t k0 = loadKey(pk);
    for (int b = 0; b < bytes; ++b) {
      const int shift = 8 * (kMsdLow + b);
      if (!((varying >> shift) & 0xff) ||
          hist[b][(k0 >> shift) & 0xff] == Index(len))
        continue;
      bucketStarts(hist[b]);
      scatterByByte(pk, pi, len, qk, qi, hist[b], shift);
      std::swap(pk, qk);
      std::swap(pi, qi);
      primary = !primary;
    }
  }
  if (!primary) {
    std::memcpy(qk, pk, len * sizeof(double));
    std::memcpy(qi, pi, len * sizeof(Index));
    std::swap(pk, qk);
    std::swap(pi, qi);
  }
  if (!fewValues) sortLowRuns<kMsdLow>(pk, pi, len, qk, qi, varying);
}

template <class Index>
void sortRange(double* pk, Index* pi, double* qk, Index* qi, index_t len,
               int byte, bool primary, std::uint64_t varying) {
  while (byte >= kMsdLow && !((varying >> (8 * byte)) & 0xff)) --byte;
  if (len <= kMsdLeafMax || byte < kMsdLow) {
    if (byte < kMsdLow) byte = kMsdLow - 1;
    sortRangeInCache(pk, pi, qk, qi, len, byte, primary, varying);
    return;
  }
  const int shift = 8 * byte;
  Index h[256];
  std::memset(h, 0, sizeof h);
  for (index_t i = 0; i < len; ++i) ++h[(loadKey(pk + i) >> shift) & 0xff];
  if (h[(loadKey(pk) >> shift) & 0xff] == Index(len)) {
    sortRange(pk, pi, qk, qi, len, byte - 1, primary, varying);
    return;
  }
  bucketStarts(h);
  scatterByByte(pk, pi, len, qk, qi, h, shift);
  // h[c] is now where bucket c ends.
  index_t a = 0;
  for (int c = 0; c < 256; ++c) {
    const index_t b = index_t(h[c]);
    if (b > a)
      sortRange(qk + a, qi + a, pk + a, pi + a, b - a, byte - 1, !primary,
                varying);
    a = b;
  }
}

// The top of the most-significant-first sort: one pass over the values
// counts their top kMsdTopBits bits (kMsdWideTopBits from kMsdWideMin
// values), the sign, the exponent and the leading mantissa bits together,
// and notes what the other scans note; a second pass files them by those
// bits. One split on so many bits does what two or three byte-wide ones
// would, since the sign and exponent bytes take few values. The counts live
// in `ib`, unused until the ranges below the top are sorted; the ends of
// the non-empty ranges are then packed at its start and the ranges sorted
// from the last down. Each sorts its positions through
// the same stretch of `ib` past the counts, when the largest range fits
// there, so that the rest of `ib` is never written (a fresh buffer then
// costs no page faults for it); otherwise through its own stretch, past the
// ends still to be read (every range before it holds at least one value).
template <class Index, class Transform>
bool msdSort(const double* x, index_t n, double* out, double* buf, Index* ia,
             Index* ib, Transform f, index_t* nan) {
  const int topBits = n >= kMsdWideMin ? kMsdWideTopBits : kMsdTopBits;
  const int shift = 64 - topBits;
  const index_t buckets = index_t(1) << topBits;
  Index* h = ib;
  std::memset(h, 0, buckets * sizeof(Index));
  std::uint64_t varying;
  bool inOrder;
  scanValues(
      x, n, f, [&](std::uint64_t k, index_t) { ++h[k >> shift]; }, nan,
      &varying, &inOrder);
  const index_t m = n - *nan;
  if (m == 0) return true;
  if (inOrder) {
    ranksInOrder(x, n, out, f);
    return false;
  }
  bucketStarts(h, buckets);
  fileValues(x, n, buf, ia, h, f,
             [shift](std::uint64_t k) { return k >> shift; });
  index_t ranges = 0, largest = 0;
  Index end = 0;
  for (index_t c = 0; c < buckets; ++c) {
    if (h[c] > end) {
      largest = std::max(largest, index_t(h[c] - end));
      h[ranges++] = end = h[c];
    }
  }
  const bool shared = largest <= n - buckets;
  const int byte = (63 - topBits) / 8;
  for (index_t r = ranges - 1; r >= 0; --r) {
    const index_t a = r > 0 ? index_t(h[r - 1]) : 0, b = index_t(h[r]);
    sortRange(buf + a, ia + a, out + a, shared ? ib + buckets : ib + a, b - a,
              byte, true, varying);
  }
  return true;
}

template <int Low, class Index, class Transform>
bool byteSort(const double* x, index_t n, double* out, double* buf, Index* ia,
              Index* ib, Transform f, index_t* nan) {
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
  radixSort<Low>(x, n, m, varying, hist, out, buf, ia, ib, f);
  return true;
}

// The byte-wise sort of byteSort<Low> with its two top bytes (the sign,
// the exponent and four mantissa bits) taken in one pass on the top digit:
// one pass over the values fewer, where the sign and exponent byte would
// take a pass of its own though it spreads the keys over a few buckets only.
// Values of more than kTopGroupsMax signs and exponents take the byte-wise
// sort instead.
template <int Low, class Index, class Transform>
bool wideTopSort(const double* x, index_t n, double* out, double* buf,
                 Index* ia, Index* ib, Transform f, index_t* nan) {
  // The bytes between the low part and the top two are counted as the
  // byte-wise sort counts them, the top digit beside them.
  const int mid = 6 - Low;
  Index hist[mid][256];
  std::memset(hist, 0, sizeof hist);
  TopGroups groups;
  // One more group takes the counts of every group past the last numbered.
  Index top[(kTopGroupsMax + 1) * 16];
  std::memset(top, 0, sizeof top);
  std::uint64_t varying;
  bool inOrder;
  scanKeys<Low, mid>(
      x, n, hist, nan, &varying, &inOrder, f,
      [&](std::uint64_t k) { ++top[(groups.of(k) << 4) | ((k >> 48) & 15)]; });
  if (groups.tooMany) return byteSort<Low>(x, n, out, buf, ia, ib, f, nan);
  const index_t m = n - *nan;
  if (m == 0) return true;
  if (inOrder) {
    ranksInOrder(x, n, out, f);
    return false;
  }

  // The passes, least significant digit first: each byte below the top two
  // that varies, then the top digit if the top 16 bits vary.
  DigitPass<Index> pass[mid + 1];
  int passes = 0;
  for (int b = 0; b < mid; ++b)
    if ((varying >> (8 * (Low + b))) & 0xff)
      pass[passes++] = DigitPass<Index>{8 * (Low + b), nullptr, hist[b]};
  if (varying >> 48) pass[passes++] = DigitPass<Index>{48, &groups, top};
  lsdPasses(x, n, m, pass, passes, out, buf, ia, ib, f);
  sortLowRuns<Low>(buf, ia, m, out, ib, varying);
  return true;
}

// Few values: insertion sort of the keys into `buf`.
template <class Index, class Transform>
void insertionSortKeys(const double* x, index_t n, double* buf, Index* ia,
                       Transform f, index_t* nan) {
  const index_t len = gatherKeys(x, n, buf, ia, f);
  *nan = n - len;
  insertionSort(buf, ia, len);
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

// The first half of tiedRanks: sorts the keys of the non-NaN values f(x[i])
// into `buf`, their positions into `ia`, and counts the NaNs into *nan.
// Returns how many keys it sorted, or -1 when the values stood in order
// already: they were not sorted, and `out` holds their ranks, but for the
// lift that addNanRanks gives them. Scratch: `ib`, and `out` as the second
// key buffer.
template <class Index, class Transform>
index_t sortForRanks(const double* x, index_t n, double* out, double* buf,
                     Index* ia, Index* ib, Transform f, index_t* nan) {
  *nan = 0;
  if (n <= 0) return 0;
  bool sorted = true;
  if (n <= kInsertionSortMax) {
    insertionSortKeys(x, n, buf, ia, f, nan);
  } else if (n < kFourHighBytesMin) {
    sorted = n < kWideTopMin ? byteSort<5>(x, n, out, buf, ia, ib, f, nan)
                             : wideTopSort<5>(x, n, out, buf, ia, ib, f, nan);
  } else if (n < kMsdMin) {
    sorted = n < kWideTopMin ? byteSort<4>(x, n, out, buf, ia, ib, f, nan)
                             : wideTopSort<4>(x, n, out, buf, ia, ib, f, nan);
  } else {
    sorted = msdSort(x, n, out, buf, ia, ib, f, nan);
  }
  return sorted ? n - *nan : -1;
}

// The second half: the ranks from what sortForRanks left (`sorted` its
// result, `nan` its count), the sort kept. `ib` is scratch.
template <class Index, class Transform>
void ranksFromSort(const double* x, index_t n, index_t sorted, index_t nan,
                   double* out, const double* buf, const Index* ia, Index* ib,
                   Transform f) {
  if (sorted > 0) walkRanks(buf, ia, sorted, n, out, ib);
  addNanRanks(x, n, nan, out, f);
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
  index_t nan;
  const index_t sorted = sortForRanks(x, n, out, buf, ia, ib, f, &nan);
  ranksFromSort(x, n, sorted, nan, out, buf, ia, ib, f);
  return sorted;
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

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_RANKS_H
