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
#include <vector>

#include "kernel_types.h"
#include "sort_config.h"
#include "sort_keys.h"

namespace tavu {
namespace kernels {

// The table of n values takes at most capFor(n) keys: each distinct key
// costs a place in the sort of the keys, and on fewer than kFewValuesPerKey
// values a key, the sort of the values pays. It has twice as many slots as
// it has room for keys (a power of two), so that a probe soon meets an empty
// one; an empty slot holds the key of a NaN, which no value entered has
// (tableKey() below).
inline index_t capFor(index_t n) {
  return std::min(kFewValuesMax, n / kFewValuesPerKey);
}
inline int slotBitsFor(index_t keys) {
  int bits = 1;
  while ((index_t(1) << bits) < 2 * keys) ++bits;
  return bits;
}
// The room for keys that a table starts with: it grows, fourfold at a time,
// as keys come, so that inputs of few keys use a table of a few kilobytes.
const index_t kFewValuesFirstRoom = 256;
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
  // capFor(n) keys (or a sample of the values shows or suggests so), and
  // then the table is of no use. Reads nothing but x[0..n).
  template <class T, class Transform>
  bool count(const T* x, index_t n, Transform f) {
    n_ = n;
    nan_ = 0;
    cap_ = capFor(n);
    if (cap_ == 0 || !fewInSample(x, n, cap_, f)) return false;
    setRoom(std::min(cap_, kFewValuesFirstRoom));
    // The table's shape in locals: the counts, being integers, could alias
    // the members for the compiler, which would then reload them per value.
    Slot* slots = slots_.data();
    int bits = bits_;
    index_t mask = mask_;
    index_t nan = 0;
    for (index_t i = 0; i < n; ++i) {
      const double v = f(x[i]);
      if (std::isnan(v)) {
        ++nan;
        continue;
      }
      const std::uint64_t k = tableKey(v);
      index_t s = home(k, bits);
      while (slots[s].key != k && slots[s].key != kNoKey) s = (s + 1) & mask;
      if (slots[s].key == kNoKey) {
        s = enterNew(k, s);
        if (s < 0) return false;
        slots = slots_.data();
        bits = bits_;
        mask = mask_;
      }
      ++slots[s].v.count;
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
    const Slot* slots = slots_.data();
    const int bits = bits_;
    const index_t mask = mask_;
    // The slot of key k, which is in the table.
    auto rankOf = [&](std::uint64_t k) {
      index_t s = home(k, bits);
      while (slots[s].key != k) s = (s + 1) & mask;
      return slots[s].v.rank;
    };
    if (nan == 0) {
      for (index_t i = 0; i < n; ++i) out[i] = rankOf(tableKey(f(x[i])));
      return;
    }
    index_t seen = 0;
    for (index_t i = 0; i < n; ++i) {
      const double v = f(x[i]);
      if (std::isnan(v)) {
        out[i] = double(n - i);
        ++seen;
      } else {
        out[i] = rankOf(tableKey(v)) + double(nan - seen);
      }
    }
  }

 private:
  // A key and the count of its values, which placeGroups() turns into their
  // rank: one cache line holds what a value's lookup reads.
  union Value {
    std::uint64_t count;
    double rank;
  };
  struct Slot {
    std::uint64_t key;
    Value v;
  };

  static index_t home(std::uint64_t k, int bits) {
    return index_t((k * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
  }

  // Whether values spread over the input repeat as few distinct ones would:
  // inputs of many distinct values are turned away at the cost of a few
  // reads, before the table is set up. More than `cap` distinct in the
  // sample rule the table out for certain, so the sample of an input of many
  // distinct values stops after cap + 1 reads.
  template <class T, class Transform>
  static bool fewInSample(const T* x, index_t n, index_t cap, Transform f) {
    const int bitsMax = 11;
    static_assert(kFewValuesSample <= (index_t(1) << bitsMax) / 2,
                  "the sample's table has room to spare");
    const index_t most = std::min(cap, kFewValuesSampleMax);
    const int bits = std::min(bitsMax, slotBitsFor(most + 1));
    const index_t slots = index_t(1) << bits;
    std::uint64_t seen[index_t(1) << bitsMax];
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
        if (distinct == most) return false;
        seen[s] = k;
        ++distinct;
      }
    }
    return true;
  }

  // An empty table with room for `room` keys.
  void setRoom(index_t room) {
    room_ = room;
    bits_ = slotBitsFor(room);
    mask_ = (index_t(1) << bits_) - 1;
    slots_.assign(std::size_t(mask_) + 1, Slot{kNoKey, {0}});
    distinct_ = 0;
  }

  // The slot of key k in a table with no slot of its own for k.
  index_t emptySlotFor(std::uint64_t k) const {
    index_t s = home(k, bits_);
    while (slots_[s].key != kNoKey) s = (s + 1) & mask_;
    return s;
  }

  // Moves the keys and their counts into a table with room for `room`.
  void grow(index_t room) {
    std::vector<Slot> old;
    old.swap(slots_);
    setRoom(room);
    for (const Slot& e : old)
      if (e.key != kNoKey) slots_[emptySlotFor(e.key)] = e;
    distinct_ = 0;
    for (const Slot& e : old) distinct_ += e.key != kNoKey;
  }

  // Enters key k, new to the table, at the empty slot s its probe ended on,
  // or in a larger table when this one has no room for it; its slot, or -1
  // when the table would hold more than cap_ keys.
  index_t enterNew(std::uint64_t k, index_t s) {
    if (distinct_ >= room_) {
      if (room_ >= cap_) return -1;
      grow(std::min(cap_, 4 * room_));
      s = emptySlotFor(k);
    }
    slots_[s].key = k;
    slots_[s].v.count = 0;
    ++distinct_;
    return s;
  }

  // Gives each distinct key its rank: the keys sorted, the values of the
  // smaller ones summed. -0 and +0, next to each other in that order, are
  // one group.
  void placeGroups() {
    byKey_.clear();
    for (index_t s = 0; s <= mask_; ++s)
      if (slots_[s].key != kNoKey) byKey_.emplace_back(slots_[s].key, s);
    std::sort(byKey_.begin(), byKey_.end());
    const index_t d = index_t(byKey_.size());
    std::uint64_t before = 0;
    for (index_t j = 0; j < d; ++j) {
      const index_t s = byKey_[j].second;
      const bool zeros = byKey_[j].first == kMinusZeroKey && j + 1 < d &&
                         byKey_[j + 1].first == kPlusZeroKey;
      const index_t s2 = zeros ? byKey_[++j].second : s;
      const std::uint64_t c =
          slots_[s].v.count + (zeros ? slots_[s2].v.count : 0);
      slots_[s].v.rank = slots_[s2].v.rank = double(2 * before + c + 1) * 0.5;
      before += c;
    }
  }

  // The table and the keys in order, kept by the object between inputs.
  std::vector<Slot> slots_;
  std::vector<std::pair<std::uint64_t, index_t>> byKey_;
  index_t cap_ = 0, room_ = 0, distinct_ = 0, n_ = 0, nan_ = 0, mask_ = 0;
  int bits_ = 1;
};

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_FEW_VALUES_H
