// Tie-averaged ranks of values that take few distinct values (rounded
// measurements, codes, counts) without a sort. One pass counts the values of
// each distinct key in a hash table that stays in the cache; the few keys are
// sorted, each taking the mean place of its group; a second pass writes every
// value's rank from the table. Both passes stream through the values once,
// so their cost per value stays flat at every n, where the sort's grows past
// the caches, and they need no scratch of n values.
//
// The ranks are those of tiedRanks (ranks.h) to the bit: a group of c equal
// values after `before` smaller ones occupies the sorted places before ..
// before + c - 1, and its rank is twice that mean place, the whole number
// 2 before + c + 1, times 0.5. A NaN's rank, and the lift of the others by
// the NaNs after them, are written as addNanRanks writes them.

#ifndef TAVU_FEW_VALUES_H
#define TAVU_FEW_VALUES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernel_types.h"
#include "sort_config.h"
#include "sort_keys.h"

namespace tavu {
namespace kernels {

// The table has twice as many slots as keys, so that a probe soon meets an
// empty one; an empty slot holds the key of a NaN, which no value entered
// has (tableKey() below).
const index_t kFewValueSlots = 2 * kFewValuesMax;
const int kFewValueSlotBits = kFewValuesLog2 + 1;
const std::uint64_t kNoKey = ~std::uint64_t(0);

// The table's keys are orderKey()'s but for -0, which keeps a key of its own
// (just below that of +0) rather than be mapped onto +0 by a test that
// data full of zeros would take both ways at random; placeGroups() gives
// the two zeros one group.
inline std::uint64_t tableKey(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return keyOfBits(u);
}
const std::uint64_t kMinusZeroKey = ~(std::uint64_t(1) << 63);
const std::uint64_t kPlusZeroKey = std::uint64_t(1) << 63;

class FewValues {
 public:
  // Counts the values of each distinct key of the non-NaN values f(x[i]),
  // doubles however x is stored; false when there are more than
  // kFewValuesMax keys, or more than one per kFewValuesPerKey values (or a
  // sample of the values suggests so), and then the table is of no use.
  // Reads nothing but x[0..n).
  template <class T, class Transform>
  bool count(const T* x, index_t n, Transform f) {
    n_ = n;
    nan_ = 0;
    if (!fewInSample(x, n, f)) return false;
    std::fill(key_, key_ + kFewValueSlots, kNoKey);
    distinct_ = 0;
    // Each distinct key costs a place in the sort of the keys: on fewer
    // values than kFewValuesPerKey a key, the sort of the values pays.
    cap_ = std::min(kFewValuesMax, n / kFewValuesPerKey);
    index_t nan = 0;
    for (index_t i = 0; i < n; ++i) {
      const double v = f(x[i]);
      if (std::isnan(v)) {
        ++nan;
        continue;
      }
      const index_t s = enter(tableKey(v));
      if (s < 0) return false;
      ++count_[s];
    }
    nan_ = nan;
    placeGroups();
    return true;
  }

  // count(), then where it holds rank() into out[0..n): whether it did.
  template <class T, class Transform>
  bool rankIfFew(const T* x, index_t n, double* out, Transform f) {
    if (!count(x, n, f)) return false;
    rank(x, out, f);
    return true;
  }

  // The ranks of the values that count() took, into out[0..n).
  template <class T, class Transform>
  void rank(const T* x, double* out, Transform f) const {
    const index_t n = n_, nan = nan_;
    if (nan == 0) {
      for (index_t i = 0; i < n; ++i) out[i] = rank_[slotOf(tableKey(f(x[i])))];
      return;
    }
    index_t seen = 0;
    for (index_t i = 0; i < n; ++i) {
      const double v = f(x[i]);
      if (std::isnan(v)) {
        out[i] = double(n - i);
        ++seen;
      } else {
        out[i] = rank_[slotOf(tableKey(v))] + double(nan - seen);
      }
    }
  }

 private:
  static index_t home(std::uint64_t k, int bits = kFewValueSlotBits) {
    return index_t((k * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
  }

  // Whether values spread over the input repeat as few distinct ones would:
  // inputs of many distinct values are turned away at the cost of a few
  // reads, before the table is set up.
  template <class T, class Transform>
  static bool fewInSample(const T* x, index_t n, Transform f) {
    const int bits = 11;
    const index_t slots = index_t(1) << bits;
    static_assert(kFewValuesSample <= (index_t(1) << bits) / 2,
                  "the sample's table has room to spare");
    std::uint64_t seen[slots];
    std::fill(seen, seen + slots, kNoKey);
    const index_t step = std::max<index_t>(1, n / kFewValuesSample);
    index_t sampled = 0, distinct = 0;
    for (index_t i = 0; i < n && sampled < kFewValuesSample; i += step) {
      ++sampled;
      const double v = f(x[i]);
      if (std::isnan(v)) continue;
      const std::uint64_t k = tableKey(v);
      index_t s = home(k, bits);
      while (seen[s] != k && seen[s] != kNoKey) s = (s + 1) & (slots - 1);
      if (seen[s] == kNoKey) {
        seen[s] = k;
        ++distinct;
      }
    }
    return distinct <= kFewValuesSampleMax;
  }

  // The slot of key k, entered if it is new; -1 when the table is full.
  index_t enter(std::uint64_t k) {
    for (index_t s = home(k);; s = (s + 1) & (kFewValueSlots - 1)) {
      if (key_[s] == k) return s;
      if (key_[s] == kNoKey) {
        if (distinct_ >= cap_) return -1;
        key_[s] = k;
        count_[s] = 0;
        ++distinct_;
        return s;
      }
    }
  }

  // The slot of key k, which is in the table.
  index_t slotOf(std::uint64_t k) const {
    index_t s = home(k);
    while (key_[s] != k) s = (s + 1) & (kFewValueSlots - 1);
    return s;
  }

  // Gives each distinct key its rank: the keys sorted, the values of the
  // smaller ones summed. -0 and +0, next to each other in that order, are
  // one group.
  void placeGroups() {
    index_t d = 0;
    for (index_t s = 0; s < kFewValueSlots; ++s)
      if (key_[s] != kNoKey) byKey_[d++] = std::make_pair(key_[s], s);
    std::sort(byKey_, byKey_ + d);
    std::uint64_t before = 0;
    for (index_t j = 0; j < d; ++j) {
      const index_t s = byKey_[j].second;
      const bool zeros = byKey_[j].first == kMinusZeroKey && j + 1 < d &&
                         byKey_[j + 1].first == kPlusZeroKey;
      const index_t s2 = zeros ? byKey_[++j].second : s;
      const std::uint64_t c = count_[s] + (zeros ? count_[s2] : 0);
      rank_[s] = rank_[s2] = double(2 * before + c + 1) * 0.5;
      before += c;
    }
  }

  std::uint64_t key_[kFewValueSlots];
  std::uint64_t count_[kFewValueSlots];
  double rank_[kFewValueSlots];
  std::pair<std::uint64_t, index_t> byKey_[kFewValuesMax];
  index_t distinct_ = 0, cap_ = 0, n_ = 0, nan_ = 0;
};

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_FEW_VALUES_H
