// One sort of a candidate gives its ranks and, by a merge of the negative and
// the other values, the ranks of its magnitudes.

#include "candidate_ranks.h"

#include <Rinternals.h>

#include <algorithm>
#include <cstdint>

#include "ranks.h"

namespace tavu {

CandidateRanks::CandidateRanks(kernels::index_t n)
    : n(n),
      scratch(n, R_gc),
      ranksOfX(RankScratch::allocate<double>(n, R_gc)),
      ranksOfMagnitudes(RankScratch::allocate<double>(n, R_gc)),
      x(nullptr),
      sorted(-1),
      nan(0),
      sortKept(false),
      ranked(false),
      merged(false) {}

void CandidateRanks::rank(const double* values) {
  x = values;
  ranked = merged = false;
  sort();
}

void CandidateRanks::sort() {
  sorted = scratch.withIndices([&](auto* ia, auto* ib) {
    return kernels::sortForRanks(x, n, ranksOfX.get(), scratch.keyBuffer(), ia,
                                 ib, kernels::Identity(), &nan);
  });
  sortKept = true;
  // Values in order are ranked by the sort, but for their NaNs.
  if (sorted < 0) ranks();
}

const double* CandidateRanks::ranks() {
  if (!ranked && !sortKept) sort();
  if (!ranked) {
    scratch.withIndices([&](auto* ia, auto* ib) {
      kernels::ranksFromSort(x, n, sorted, nan, ranksOfX.get(),
                             scratch.keyBuffer(), ia, ib, kernels::Identity());
      return 0;
    });
    ranked = true;
  }
  return ranksOfX.get();
}

const double* CandidateRanks::magnitudeRanks() {
  // The merge uses the sort up, so it runs once per candidate.
  if (!merged) {
    if (!sortKept) sort();
    const double* r = scratch.withIndices([&](auto* ia, auto* ib) {
      return kernels::magnitudeRanksIn(x, n, sorted, scratch.keyBuffer(), ia,
                                       ib, ranksOfMagnitudes.get());
    });
    // Ranks left among the keys: the two buffers change roles.
    if (r != ranksOfMagnitudes.get()) scratch.swapKeys(&ranksOfMagnitudes);
    sortKept = false;
    merged = true;
  }
  return ranksOfMagnitudes.get();
}

bool CandidateRanks::split(RankSplit* s) const {
  using kernels::index_t;
  if (!sortKept || sorted != n || n < 2) return false;
  const double* keys = scratch.keyBuffer();
  // The group of equal keys that holds sorted place p: [first, end).
  auto first = [&](index_t p) {
    const std::uint64_t k = kernels::loadKey(keys + p);
    index_t lo = 0, hi = p;
    while (lo < hi) {
      const index_t mid = lo + (hi - lo) / 2;
      if (kernels::loadKey(keys + mid) < k)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  auto end = [&](index_t p) {
    const std::uint64_t k = kernels::loadKey(keys + p);
    index_t lo = p + 1, hi = n;
    while (lo < hi) {
      const index_t mid = lo + (hi - lo) / 2;
      if (kernels::loadKey(keys + mid) > k)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  };
  // The split falls at an edge of the middle group, the one that leaves
  // more values on its smaller side.
  const index_t a = first(n / 2), b = end(n / 2);
  if (a == 0 && b == n) return false;
  const auto smaller = [&](index_t p) { return std::min(p, n - p); };
  const index_t p = a == 0 || (b < n && smaller(b) > smaller(a)) ? b : a;
  // The groups on either side of the split hold places [lo, p) and
  // [p, hi), so their ranks are (lo + 1 + p) / 2 and (p + 1 + hi) / 2.
  const index_t lo = first(p - 1), hi = end(p);
  s->gap = double(hi - lo) * 0.5;
  s->at = scratch.withIndices([&](auto* ia, auto*) { return x[ia[p]]; });
  return true;
}

}  // namespace tavu
