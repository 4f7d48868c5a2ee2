// The complete-case rule of the batch scorer, free of R: each candidate is
// scored on the rows where it, the residual, every scal and the weight are
// present, with the bits of an evaluator built from those rows alone.
//
// Stored ranks place a missing element by its position and lift every rank
// before it by one, so a rank minus the number of missing elements after it
// is the rank among the present ones, with the order and the ties of the
// values. Twice such a rank is a whole number up to 2n, so the ranks on any
// subset of those rows come from one count of them (ranksOnRows()), with no
// sort: exactly the ranks that the values themselves would get there.
// Candidates that miss the same rows form a pattern and share the ranks of
// the residual and the scals on those rows, which are formed once per
// pattern and call, only where the round needs them.

#ifndef TAVU_COMPLETE_CASES_H
#define TAVU_COMPLETE_CASES_H

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "batch.h"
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
namespace complete {

using kernels::index_t;

inline bool doubledRank(double r, index_t n, std::uint32_t* d) {
  if (!(r >= 1.0 && r <= double(n))) return false;
  *d = std::uint32_t(r * 2.0);
  return true;
}

inline bool doubledRank(std::uint32_t r, index_t n, std::uint32_t* d) {
  *d = r;
  return r >= 2 && r <= 2 * std::uint64_t(n);
}

// The entries of a mark table over twice the present ranks up to top.
inline std::size_t markEntries(std::uint64_t top) { return top / 32 + 1; }

// Per-thread scratch of ranksOnRows(), ranksOutside() and ranksByMarks(),
// each part made on its first use, by the thread that uses it: twice the
// present ranks of one vector on the rows, a count table over twice the
// ranks, and a bit table over them with the count of set bits in the words
// before each (zero between calls); the mark tables of ranksByMarks() (zero
// in their low halves between calls) and its bit map of the kept rows.
struct RerankBuffers {
  explicit RerankBuffers(index_t n) : n(n > 0 ? n : 0) {}
  void needCounts() {
    if (!table.empty()) return;
    present.assign(n > 0 ? n : 1, 0);
    table.assign(2 * std::size_t(n) + 2, 0);
    bits.assign(table.size() / 64 + 1, 0);
    before.assign(bits.size(), 0);
  }
  void needMarks() {
    if (!keep.empty()) return;
    for (std::vector<std::uint64_t>& m : marks)
      m.assign(markEntries(2 * std::uint64_t(n)) + 1, 0);
    keep.assign(std::size_t(n) / 8 + 2, 0);
  }
  index_t n;
  std::vector<std::uint32_t> present, table;
  std::vector<std::uint64_t> bits;
  std::vector<std::uint32_t> before;
  std::vector<std::uint64_t> marks[2];
  std::vector<std::uint8_t> keep;
};

// The sum of w[i] * out[i] over the counted weights w (of the rows, as
// out), in index order, term by term as kernels::weightedMean() forms it:
// formed by ranksOutside() in the pass that writes out, where that pass
// does the ranking.
struct WeightedSum {
  const double* w;
  double sum;
  bool formed;
};

// Twice the stored rank v as a whole number, set `bad` where v cannot be a
// rank of n values; without a branch, for the loops below.
inline std::uint64_t twiceStored(double v, index_t n, bool* bad) {
  const double t = v * 2.0;
  const bool ok = (t >= 2.0) & (t <= 2.0 * double(n));
  *bad |= !ok;
  return std::uint64_t(std::int64_t(ok ? t : 2.0));
}

inline std::uint64_t twiceStored(std::uint32_t v, index_t, bool*) { return v; }

// Twice the ranks r (an evaluator's doubles) in 32 bits, as a ranked set
// keeps them; 0, which no rank gives, where r[i] cannot be a rank of n.
inline void twiceInto(const double* r, index_t n, std::uint32_t* out) {
  const double top = 2.0 * double(n);
  for (index_t i = 0; i < n; ++i) {
    const double t = r[i] * 2.0;
    out[i] = t >= 2.0 && t <= top ? std::uint32_t(t) : 0;
  }
}

// The set bits of x, in a few operations where the build does not target an
// instruction for it (a call to the library's routine would cost more).
inline std::uint64_t bitCount(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

// The tie-averaged ranks on `rows` (m increasing positions from 0, none of
// them in `own`) of a vector of length n whose stored ranks `stored` (as
// evaluate's ranks, or twice them in 32 bits as a ranked set keeps them)
// place its o missing elements `own` (increasing) by position. With
// `recount` false the rows must be every row outside `own`, whose present
// ranks are then the answer. Returns false where a stored rank cannot be one
// (a forged set), with `out` unspecified.
//
// Twice a present rank is 2v + c + 1 for a group of c equal values with v
// below it; on the rows it is the same with the values off the rows taken
// out of v and c. Those are counted from whichever is fewer, the rows or the
// present values off them (usually the few that a pattern drops).
template <class T>
bool ranksOnRows(const T* stored, index_t n, const index_t* own, index_t o,
                 const index_t* rows, index_t m, bool recount, RerankBuffers& b,
                 double* out) {
  b.needCounts();
  const std::uint64_t top = 2 * std::uint64_t(n - o);
  std::uint32_t* present = b.present.data();
  std::uint32_t* table = b.table.data();
  const index_t off = n - o - m;
  const bool countOff = recount && off < m;
  if (recount) std::memset(table, 0, (top + 1) * sizeof(std::uint32_t));
  index_t q = 0, k = 0;
  const index_t end = countOff ? n : (m > 0 ? rows[m - 1] + 1 : 0);
  for (index_t i = countOff ? 0 : (m > 0 ? rows[0] : 0); i < end; ++i) {
    const bool row = k < m && rows[k] == i;
    if (!row && !countOff) continue;
    while (q < o && own[q] < i) ++q;
    if (q < o && own[q] == i) continue;
    std::uint32_t d;
    if (!doubledRank(stored[i], n, &d)) return false;
    const std::uint64_t lift = 2 * std::uint64_t(o - q);
    if (d < lift + 2 || d - lift > top) return false;
    d = std::uint32_t(d - lift);
    if (row)
      present[k++] = d;
    else
      ++table[d];
  }
  if (k != m) return false;
  if (!recount) {
    for (index_t i = 0; i < m; ++i) out[i] = double(present[i]) * 0.5;
    return true;
  }
  std::uint32_t below = 0;
  if (countOff) {
    // table[v] becomes what the values off the rows add to twice the rank.
    for (std::uint64_t v = 2; v <= top; ++v) {
      const std::uint32_t c = table[v];
      table[v] = 2 * below + c;
      below += c;
    }
    for (index_t i = 0; i < m; ++i)
      out[i] = double(present[i] - table[present[i]]) * 0.5;
    return true;
  }
  for (index_t i = 0; i < m; ++i) ++table[present[i]];
  for (std::uint64_t v = 2; v <= top; ++v) {
    const std::uint32_t c = table[v];
    if (c) {
      table[v] = 2 * below + c + 1;
      below += c;
    }
  }
  for (index_t i = 0; i < m; ++i) out[i] = double(table[present[i]]) * 0.5;
  return true;
}

// Calls gap(start, end, lift) for each run [start, end) of rows between the
// dropped rows `drop` (dn increasing positions, `own`, increasing, among
// them), in order, with `lift`, twice the number of the o positions of `own`
// after the run: what a stored rank there is lifted by.
template <class Gap>
inline void forEachGap(const index_t* drop, index_t dn, index_t n,
                       const index_t* own, index_t o, Gap gap) {
  index_t q = 0, start = 0;
  for (index_t k = 0; k <= dn; ++k) {
    const index_t end = k < dn ? drop[k] : n;
    gap(start, end, 2 * std::uint64_t(o - q));
    while (k < dn && q < o && own[q] <= drop[k]) ++q;
    start = end + 1;
  }
}

// ranksOnRows() where the rows are every row outside `drop` (dn increasing
// positions, `own` among them), which is how a pattern gives them; rows()
// lists them, and is called only where ranksOnRows() does the work.
//
// Where `drop` is `own` the present ranks are the answer. Where few present
// values are off the rows, each of them is marked in a bit table over twice
// the ranks, with the count of the marks in the words before each: the rank
// on the rows of a present value is then its own less twice the marks below
// it and the mark beside it, read in the gaps between the dropped rows with
// no branch and from tables that stay in the first-level cache. Two equal
// values off the rows would need one mark each, so there, and where the
// rows are the fewer, ranksOnRows() counts them.
template <class T, bool Hard, bool Sum, class Rows>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool
ranksOutsideOf(const T* stored, index_t n, const index_t* own, index_t o,
               const index_t* drop, index_t dn, Rows rows, RerankBuffers& b,
               double* out, WeightedSum* sum) {
  auto count = [](std::uint64_t x) {
    return Hard ? std::uint64_t(__builtin_popcountll(x)) : bitCount(x);
  };
  const index_t m = n - dn;
  const index_t off = dn - o;
  if (off > 0 && off >= m)
    return ranksOnRows(stored, n, own, o, rows(), m, true, b, out);
  const std::uint64_t top = 2 * std::uint64_t(n - o);
  // No row is left where no value is present.
  if (top < 2) return m == 0;
  b.needCounts();
  std::uint64_t* bits = b.bits.data();
  std::uint32_t* before = b.before.data();
  std::uint32_t* marked = b.present.data();
  bool bad = false;
  const double* w = Sum ? sum->w : nullptr;
  double acc = 0.0;
  auto put = [&](double*& to, double r) {
    if (Sum) {
      const double wi = w[to - out];
      acc += kernels::counted(wi) ? r * wi : 0.0;
    }
    *to++ = r;
  };
  auto formed = [&]() {
    if (Sum) {
      sum->sum = acc;
      sum->formed = true;
    }
  };
  if (off > 0) {
    bool twin = false;
    index_t below = 0, marks = 0;
    for (index_t k = 0; k < dn; ++k) {
      const index_t i = drop[k];
      while (below < o && own[below] < i) ++below;
      if (below < o && own[below] == i) continue;
      const std::uint64_t lift = 2 * std::uint64_t(o - below);
      const std::uint64_t d = twiceStored(stored[i], n, &bad);
      const bool ok = d >= lift + 2 && d - lift <= top;
      bad |= !ok;
      const std::uint64_t v = ok ? d - lift : 2;
      const std::uint64_t bit = std::uint64_t(1) << (v & 63);
      twin |= (bits[v >> 6] & bit) != 0;
      bits[v >> 6] |= bit;
      marked[marks++] = std::uint32_t(v);
    }
    if (bad || twin) {
      for (index_t t = 0; t < marks; ++t) bits[marked[t] >> 6] = 0;
      return !bad && ranksOnRows(stored, n, own, o, rows(), m, true, b, out);
    }
    std::uint32_t run = 0;
    for (std::uint64_t w = 0; w <= top >> 6; ++w) {
      before[w] = run;
      run += std::uint32_t(count(bits[w]));
    }
    double* to = out;
    forEachGap(
        drop, dn, n, own, o,
        [&](index_t start, index_t end, std::uint64_t lift) {
          for (index_t i = start; i < end; ++i) {
            const std::uint64_t d = twiceStored(stored[i], n, &bad) - lift;
            const bool ok = d - 2 <= top - 2;
            bad |= !ok;
            const std::uint64_t v = ok ? d : 2;
            const std::uint64_t word = bits[v >> 6];
            const unsigned s = unsigned(v & 63);
            const std::uint64_t below =
                before[v >> 6] + count(word & ((std::uint64_t(1) << s) - 1));
            put(to,
                double(std::int64_t(v - 2 * below - ((word >> s) & 1))) * 0.5);
          }
        });
    for (index_t t = 0; t < marks; ++t) bits[marked[t] >> 6] = 0;
    formed();
    return !bad;
  }
  double* to = out;
  forEachGap(drop, dn, n, own, o,
             [&](index_t start, index_t end, std::uint64_t lift) {
               for (index_t i = start; i < end; ++i) {
                 const std::uint64_t d = twiceStored(stored[i], n, &bad) - lift;
                 bad |= !(d - 2 <= top - 2);
                 put(to, double(std::int64_t(d)) * 0.5);
               }
             });
  formed();
  return !bad;
}

// ranksOutsideOf() with the processor's instruction for the count of set
// bits where it has one (a build for the baseline processor lacks it).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
template <class T, bool Sum, class Rows>
__attribute__((target("popcnt"))) bool ranksOutsideCounting(
    const T* stored, index_t n, const index_t* own, index_t o,
    const index_t* drop, index_t dn, Rows rows, RerankBuffers& b, double* out,
    WeightedSum* sum) {
  return ranksOutsideOf<T, true, Sum>(stored, n, own, o, drop, dn, rows, b, out,
                                      sum);
}

inline bool haveBitCount() {
  static const bool have = __builtin_cpu_supports("popcnt");
  return have;
}
#endif

// ranksOutsideOf() on the processor at hand. With `sum`, its sum is formed
// where the ranking passes over the rows in order (sum->formed says so).
template <class T, class Rows>
bool ranksOutside(const T* stored, index_t n, const index_t* own, index_t o,
                  const index_t* drop, index_t dn, Rows rows, RerankBuffers& b,
                  double* out, WeightedSum* sum = nullptr) {
  if (sum) sum->formed = false;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (haveBitCount())
    return sum ? ranksOutsideCounting<T, true>(stored, n, own, o, drop, dn,
                                               rows, b, out, sum)
               : ranksOutsideCounting<T, false>(stored, n, own, o, drop, dn,
                                                rows, b, out, sum);
#endif
  return sum ? ranksOutsideOf<T, false, true>(stored, n, own, o, drop, dn, rows,
                                              b, out, sum)
             : ranksOutsideOf<T, false, false>(stored, n, own, o, drop, dn,
                                               rows, b, out, sum);
}

// ---------------------------------------------------------------------------
// Ranks on a pattern's rows from twice the present ranks.
//
// Twice a vector's present ranks (presentInto()) are formed once a call;
// each pattern then marks the values its dropped rows take off, and every
// row's rank on the pattern is its own less twice the marks below it and the
// mark beside it. One table entry covers 32 values: the marks in its low
// half and the count of the marks in the entries before it in its high
// half, so one read of it gives both.

// Twice the present ranks of a vector whose stored ranks `stored` (as
// evaluate's ranks) place its o missing elements `own` (increasing) by
// position: twice the stored rank less twice the number of missing elements
// after it, in 32 bits, and 0 on the missing rows. False where a stored rank
// cannot be one, with `out` unspecified.
inline bool presentInto(const double* stored, index_t n, const index_t* own,
                        index_t o, std::uint32_t* out) {
  const std::uint64_t top = 2 * std::uint64_t(n - o);
  bool bad = false;
  forEachGap(own, o, n, own, o,
             [&](index_t start, index_t end, std::uint64_t lift) {
               for (index_t i = start; i < end; ++i) {
                 const std::uint64_t d = twiceStored(stored[i], n, &bad) - lift;
                 const bool ok = d - 2 <= top - 2;
                 bad |= !ok;
                 out[i] = ok ? std::uint32_t(d) : 2;
               }
               if (end < n) out[end] = 0;
             });
  return !bad;
}

// Marks in `table` (zero in its low halves) the present values of `present`
// on the dropped rows `drop` (dn increasing positions; the vector's own
// missing rows, 0 in `present`, among them), then counts them into the high
// halves. False, with the table cleared, where two of them are equal: one
// mark cannot stand for both.
template <bool Hard>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool
markDropped(const std::uint32_t* present, const index_t* drop, index_t dn,
            std::uint64_t top, std::uint64_t* table) {
  auto count = [](std::uint64_t x) {
    return Hard ? std::uint64_t(__builtin_popcountll(x)) : bitCount(x);
  };
  bool twin = false;
  for (index_t k = 0; k < dn; ++k) {
    const std::uint32_t d = present[drop[k]];
    const std::uint64_t bit = d ? std::uint64_t(1) << (d & 31) : 0;
    twin |= (table[d >> 5] & bit) != 0;
    table[d >> 5] |= bit;
  }
  if (twin) {
    for (index_t k = 0; k < dn; ++k) table[present[drop[k]] >> 5] = 0;
    return false;
  }
  std::uint64_t run = 0;
  const std::size_t entries = markEntries(top);
  for (std::size_t q = 0; q < entries; ++q) {
    const std::uint64_t low = table[q] & 0xFFFFFFFFULL;
    table[q] = run << 32 | low;
    run += count(low);
  }
  return true;
}

// Clears what markDropped() marked (the counts are rewritten by the next).
inline void unmarkDropped(const std::uint32_t* present, const index_t* drop,
                          index_t dn, std::uint64_t* table) {
  for (index_t k = 0; k < dn; ++k) table[present[drop[k]] >> 5] = 0;
}

// Twice the rank on the rows of a row whose twice present rank is d, from
// its entry e: the marks up to d in e are the bits that a shift by 63 - s
// keeps.
template <bool Hard>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline std::uint64_t
twiceOnRows(std::uint64_t d, std::uint64_t e) {
  const unsigned s = unsigned(d & 31);
  const std::uint64_t upTo = e << (63 - s);
  const std::uint64_t c =
      Hard ? std::uint64_t(__builtin_popcountll(upTo)) : bitCount(upTo);
  return d - 2 * ((e >> 32) + c) + ((e >> s) & 1);
}

// The ranks on the rows outside `drop` (dn increasing positions) of a
// vector, from twice its present ranks and its marked table, into out (m
// values, one after another) and, in *sum, the sum of its terms w[i] * rank
// over the counted weights w (of all n rows), in order, term by term as
// kernels::weightedMean() forms it; with wOut, the weights of the rows go
// there too.
template <bool Hard>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void
ranksMarkedOf(const std::uint32_t* present, const std::uint64_t* table,
              const index_t* drop, index_t dn, index_t n, const double* w,
              double* out, double* sum, double* wOut) {
  double acc = 0.0;
  index_t k = 0, start = 0;
  // The gaps between the dropped rows, written out rather than through
  // forEachGap() so that all of it is built for the processor at hand.
  for (index_t g = 0; g <= dn; ++g) {
    const index_t end = g < dn ? drop[g] : n;
    for (index_t i = start; i < end; ++i, ++k) {
      const double wi = w[i];
      const bool on = kernels::counted(wi);
      if (wOut) wOut[k] = wi;
      const std::uint64_t d = present[i];
      const double r =
          double(std::int64_t(twiceOnRows<Hard>(d, table[d >> 5]))) * 0.5;
      out[k] = r;
      acc += on ? r * wi : 0.0;
    }
    start = end + 1;
  }
  *sum = acc;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TAVU_WIDE_MARKS 1
// The Q-th pair of doubles of a vector of eight.
template <int Q>
__attribute__((target("avx512f"), always_inline)) inline __m128d quarter(
    __m512d x) {
  return _mm_castps_pd(_mm512_extractf32x4_ps(_mm512_castpd_ps(x), Q));
}

// ranksMarkedOf() for V (1 or 2) vectors in one pass, sixteen rows at a
// time with AVX-512, into out[v] and sum[v]. Gathers are slow next to plain
// loads, so each block of rows first reads its entries one by one into a
// buffer; the ranks are then worked out in 32-bit lanes, the
// ranks of the kept rows packed together, and the terms of each sum still
// added one row after another (a dropped row adds +0.0, which leaves a sum
// as it is). `keep` has bit i % 8 of byte i / 8 set for each kept row i,
// with a byte to spare; `out` needs room for 8 values past the m it gets.
template <int V>
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) void ranksMarkedWide(
    const std::uint32_t* const* present, const std::uint64_t* const* table,
    const std::uint8_t* keep, index_t n, const double* w, double* const* out,
    double* sum, double* wOut) {
  const __m512i low5 = _mm512_set1_epi32(31), one = _mm512_set1_epi32(1);
  // The low and the high halves of sixteen entries, each in a vector.
  const __m512i lows = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                         22, 24, 26, 28, 30);
  const __m512i highs = _mm512_add_epi32(lows, one);
  const __m512d half = _mm512_set1_pd(0.5);
  const int kBlock = 256;
  alignas(64) std::uint64_t entries[V][kBlock] = {};
  __m128d acc = _mm_setzero_pd();
  index_t k = 0;
  for (index_t from = 0; from < n; from += kBlock) {
    const index_t to = n - from < kBlock ? n : from + kBlock;
    for (int v = 0; v < V; ++v)
      for (index_t i = from; i < to; ++i)
        entries[v][i - from] = table[v][present[v][i] >> 5];
    for (index_t i = from; i < to; i += 16) {
      const __mmask16 in =
          n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
      std::uint16_t bits;
      std::memcpy(&bits, keep + (i >> 3), 2);
      const __mmask16 kept = __mmask16(bits) & in;
      const __mmask8 kept0 = __mmask8(kept), kept1 = __mmask8(kept >> 8);
      const __m512d w0 = _mm512_maskz_loadu_pd(__mmask8(in), w + i);
      const __m512d w1 = _mm512_maskz_loadu_pd(__mmask8(in >> 8), w + i + 8);
      const __m512d zero = _mm512_setzero_pd();
      const __mmask8 on0 = _mm512_mask_cmp_pd_mask(kept0, w0, zero, _CMP_GT_OQ);
      const __mmask8 on1 = _mm512_mask_cmp_pd_mask(kept1, w1, zero, _CMP_GT_OQ);
      const int k0 = __builtin_popcount(unsigned(kept0));
      if (wOut) {
        _mm512_storeu_pd(wOut + k, _mm512_maskz_compress_pd(kept0, w0));
        _mm512_storeu_pd(wOut + k + k0, _mm512_maskz_compress_pd(kept1, w1));
      }
      __m512d terms0[V], terms1[V];
      for (int v = 0; v < V; ++v) {
        const __m512i d = _mm512_maskz_loadu_epi32(in, present[v] + i);
        const __m512i e0 = _mm512_load_si512(entries[v] + (i - from));
        const __m512i e1 = _mm512_load_si512(entries[v] + (i - from) + 8);
        const __m512i marks = _mm512_permutex2var_epi32(e0, lows, e1);
        const __m512i before = _mm512_permutex2var_epi32(e0, highs, e1);
        const __m512i s = _mm512_and_si512(d, low5);
        const __m512i c = _mm512_popcnt_epi32(
            _mm512_sllv_epi32(marks, _mm512_sub_epi32(low5, s)));
        const __m512i bit = _mm512_and_si512(_mm512_srlv_epi32(marks, s), one);
        const __m512i below = _mm512_slli_epi32(_mm512_add_epi32(before, c), 1);
        const __m512i twice = _mm512_add_epi32(_mm512_sub_epi32(d, below), bit);
        const __m512d r0 = _mm512_mul_pd(
            _mm512_cvtepu32_pd(_mm512_castsi512_si256(twice)), half);
        const __m512d r1 = _mm512_mul_pd(
            _mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(twice, 1)), half);
        _mm512_storeu_pd(out[v] + k, _mm512_maskz_compress_pd(kept0, r0));
        _mm512_storeu_pd(out[v] + k + k0, _mm512_maskz_compress_pd(kept1, r1));
        terms0[v] = _mm512_maskz_mul_pd(on0, r0, w0);
        terms1[v] = _mm512_maskz_mul_pd(on1, r1, w1);
      }
      // The terms row by row, taken from the lanes by shuffles (a store and
      // sixteen loads would wait for the store); two sums go on one pair.
      for (int h = 0; h < 2; ++h) {
        const __m512d a = h ? terms1[0] : terms0[0];
        const __m512d b = h ? terms1[V - 1] : terms0[V - 1];
        const __m512d lo = _mm512_unpacklo_pd(a, b);
        const __m512d hi = _mm512_unpackhi_pd(a, b);
        acc = _mm_add_pd(acc, _mm512_castpd512_pd128(lo));
        acc = _mm_add_pd(acc, _mm512_castpd512_pd128(hi));
        acc = _mm_add_pd(acc, quarter<1>(lo));
        acc = _mm_add_pd(acc, quarter<1>(hi));
        acc = _mm_add_pd(acc, quarter<2>(lo));
        acc = _mm_add_pd(acc, quarter<2>(hi));
        acc = _mm_add_pd(acc, quarter<3>(lo));
        acc = _mm_add_pd(acc, quarter<3>(hi));
      }
      k += __builtin_popcount(unsigned(kept));
    }
  }
  sum[0] = _mm_cvtsd_f64(acc);
  if (V == 2) sum[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc));
}

inline bool haveWideMarks() {
  static const bool have =
      kernels::vectorBuild() == 2 && __builtin_cpu_supports("avx512vpopcntdq");
  return have;
}

__attribute__((target("popcnt"))) inline void ranksMarkedCounting(
    const std::uint32_t* present, const std::uint64_t* table,
    const index_t* drop, index_t dn, index_t n, const double* w, double* out,
    double* sum, double* wOut) {
  ranksMarkedOf<true>(present, table, drop, dn, n, w, out, sum, wOut);
}

__attribute__((target("popcnt"))) inline bool markDroppedCounting(
    const std::uint32_t* present, const index_t* drop, index_t dn,
    std::uint64_t top, std::uint64_t* table) {
  return markDropped<true>(present, drop, dn, top, table);
}
#endif

// The ranks on the rows outside `drop` (dn increasing positions) of `count`
// (1 or 2) vectors, each given by twice its present ranks and its number of
// missing rows o[v] (among the dropped): into out[v] (n - dn values, with
// room for 8 more) with the sum of the mean of weights `w` (of all n rows)
// in sum[v], as ranksOutside() forms them. done[v] says whether vector v was
// ranked: not where its dropped values are as many as the rows (counting
// those is cheaper) or two of them are equal. With wOut (room for 8 past
// the rows too), the weights of the rows go there where any vector was
// ranked, which the return value says.
inline bool ranksByMarks(const std::uint32_t* const* present, const index_t* o,
                         int count, const index_t* drop, index_t dn, index_t n,
                         const double* w, RerankBuffers& b, double* const* out,
                         double* sum, bool* done, double* wOut) {
  b.needMarks();
  const std::uint32_t* p[2];
  const std::uint64_t* tables[2];
  double* to[2];
  int at[2], ranked = 0;
#ifdef TAVU_WIDE_MARKS
  const bool hard = haveBitCount();
#endif
  for (int v = 0; v < count; ++v) {
    const std::uint64_t top = 2 * std::uint64_t(n - o[v]);
    const index_t m = n - dn;
    std::uint64_t* table = b.marks[ranked].data();
    done[v] = top >= 2 && dn - o[v] < m;
#ifdef TAVU_WIDE_MARKS
    if (done[v] && hard)
      done[v] = markDroppedCounting(present[v], drop, dn, top, table);
    else
#endif
      done[v] = done[v] && markDropped<false>(present[v], drop, dn, top, table);
    if (!done[v]) continue;
    p[ranked] = present[v];
    tables[ranked] = table;
    to[ranked] = out[v];
    at[ranked++] = v;
  }
  if (ranked == 0) return false;
  double sums[2];
#ifdef TAVU_WIDE_MARKS
  if (haveWideMarks()) {
    std::uint8_t* keep = b.keep.data();
    std::memset(keep, 0xFF, b.keep.size());
    for (index_t k = 0; k < dn; ++k)
      keep[drop[k] >> 3] &= std::uint8_t(~(1u << (drop[k] & 7)));
    if (ranked == 2)
      ranksMarkedWide<2>(p, tables, keep, n, w, to, sums, wOut);
    else
      ranksMarkedWide<1>(p, tables, keep, n, w, to, sums, wOut);
  } else if (hard) {
    // One vector a pass: without vectors, two at once run slower.
    for (int v = 0; v < ranked; ++v)
      ranksMarkedCounting(p[v], tables[v], drop, dn, n, w, to[v], sums + v,
                          v == 0 ? wOut : nullptr);
  } else
#endif
  {
    for (int v = 0; v < ranked; ++v)
      ranksMarkedOf<false>(p[v], tables[v], drop, dn, n, w, to[v], sums + v,
                           v == 0 ? wOut : nullptr);
  }
  for (int v = 0; v < ranked; ++v) {
    sum[at[v]] = sums[v];
    unmarkDropped(p[v], drop, dn, b.marks[v].data());
  }
  return true;
}

// The rows outside `drop` (increasing), in increasing order, and the values
// of v on them: the gaps between the dropped rows, one after another.
inline void rowsOutside(const std::vector<index_t>& drop, index_t n,
                        std::vector<index_t>* rows) {
  rows->resize(n - index_t(drop.size()));
  index_t* r = rows->data();
  forEachGap(drop.data(), index_t(drop.size()), n, nullptr, 0,
             [&](index_t start, index_t end, std::uint64_t) {
               for (index_t i = start; i < end; ++i) *r++ = i;
             });
}

inline void valuesOutside(const double* v, const std::vector<index_t>& drop,
                          index_t n, std::vector<double>* out) {
  out->resize(n - index_t(drop.size()));
  double* o = out->data();
  forEachGap(drop.data(), index_t(drop.size()), n, nullptr, 0,
             [&](index_t start, index_t end, std::uint64_t) {
               if (end > start)
                 std::memcpy(o, v + start, (end - start) * sizeof(double));
               o += end - start;
             });
}

// What a set of na = "complete" remembers of a pattern between calls: its
// candidates' states, the residual's variance and the weight sums on its
// rows, for the residual and the scals they were formed from. The rankings of
// the residual and the scals on the rows are not kept: a later round needs only
// those of the new residual and the new scals, and a set with many patterns
// would keep (1 + scals) rankings of n for each.
struct PatternEntry {
  std::vector<index_t> members;
  const void* residualId = nullptr;
  std::vector<const void*> scalIds;
  double residualVar = 0.0;
  std::vector<batch::CandidateState> states;
  // The weight sums on the rows, once formed (the weights are the cache's).
  bool summed = false, every = false;
  batch::WeightSums sums = {};
  // Twice the members' magnitude ranks on the rows, one run of the rows'
  // count per member in member order, as the call that formed the states
  // left them, where the set's allowance for them reached (null where
  // not): a later round then folds from them with no ranking. `hold` owns
  // that memory, which the shim allocates.
  std::shared_ptr<void> hold;
  std::uint32_t* magnitudes = nullptr;
  // Set while a call puts the patterns it scored back.
  bool current = false;
};

// The patterns of the latest call, by the rows they leave out; valid for the
// set's storage and the weights recorded beside them.
struct PatternCache {
  bool valid = false;
  const void* ranksId = nullptr;
  const void* magnitudesId = nullptr;
  const void* missingId = nullptr;
  std::vector<double> w;
  // The rows that every candidate lost in the latest call.
  std::vector<index_t> shared;
  std::map<std::vector<index_t>, PatternEntry> entries;

  // The bytes of the members' magnitude ranks an entry keeps.
  double keptBytes(const std::vector<index_t>& drop,
                   const PatternEntry& e) const {
    return e.magnitudes ? double(w.size() - drop.size()) *
                              double(e.members.size()) * sizeof(std::uint32_t)
                        : 0.0;
  }

  // The bytes this cache holds beside the set.
  double bytes() const {
    double total = sizeof(PatternCache) +
                   double(w.capacity()) * sizeof(double) +
                   double(shared.capacity()) * sizeof(index_t);
    for (const auto& e : entries)
      total +=
          sizeof(e) + double(e.first.capacity()) * sizeof(index_t) +
          double(e.second.members.capacity()) * sizeof(index_t) +
          double(e.second.scalIds.capacity()) * sizeof(void*) +
          double(e.second.states.capacity()) * sizeof(batch::CandidateState) +
          keptBytes(e.first, e.second);
    return total;
  }
};

}  // namespace complete
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_COMPLETE_CASES_H
