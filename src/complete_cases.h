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

#include "batch.h"
#include "kernel_types.h"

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

// Per-thread scratch of ranksOnRows(): twice the present ranks of one vector
// on the rows, and a count table over twice the ranks.
struct RerankBuffers {
  explicit RerankBuffers(index_t n)
      : present(n > 0 ? n : 1), table(2 * (n > 0 ? n : 0) + 2) {}
  std::vector<std::uint32_t> present, table;
};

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

// The rows outside `drop` (increasing), in increasing order.
inline void rowsOutside(const std::vector<index_t>& drop, index_t n,
                        std::vector<index_t>* rows) {
  rows->clear();
  rows->reserve(n - index_t(drop.size()));
  std::size_t q = 0;
  for (index_t i = 0; i < n; ++i) {
    if (q < drop.size() && drop[q] == i) {
      ++q;
      continue;
    }
    rows->push_back(i);
  }
}

// What a set of na = "complete" remembers of a pattern between calls: its
// candidates' states and the residual's variance on its rows, for the
// residual and the scals they were formed from. The rankings of the residual
// and the scals on the rows are not kept: a later round needs only those of
// the new residual and the new scals, and a set with many patterns would
// keep (1 + scals) rankings of n for each.
struct PatternEntry {
  std::vector<index_t> members;
  const void* residualId = nullptr;
  std::vector<const void*> scalIds;
  double residualVar = 0.0;
  std::vector<batch::CandidateState> states;
};

// The patterns of the latest call, by the rows they leave out; valid for the
// set's storage and the weights recorded beside them.
struct PatternCache {
  bool valid = false;
  const void* ranksId = nullptr;
  const void* magnitudesId = nullptr;
  const void* missingId = nullptr;
  std::vector<double> w;
  std::map<std::vector<index_t>, PatternEntry> entries;

  // The bytes this cache holds beside the set.
  double bytes() const {
    double total = sizeof(PatternCache) + double(w.capacity()) * sizeof(double);
    for (const auto& e : entries)
      total +=
          sizeof(e) + double(e.first.capacity()) * sizeof(index_t) +
          double(e.second.members.capacity()) * sizeof(index_t) +
          double(e.second.scalIds.capacity()) * sizeof(void*) +
          double(e.second.states.capacity()) * sizeof(batch::CandidateState);
    return total;
  }
};

}  // namespace complete
}  // namespace tavu

#endif  // TAVU_COMPLETE_CASES_H
