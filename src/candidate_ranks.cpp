// One sort of a candidate gives its ranks and, by a merge of the negative and
// the other values, the ranks of its magnitudes.

#include "candidate_ranks.h"

#include <Rinternals.h>

#include "ranks.h"

namespace tavu {

CandidateRanks::CandidateRanks(kernels::index_t n)
    : n(n),
      scratch(n, R_gc),
      ranksOfX(RankScratch::allocate<double>(n, R_gc)),
      ranksOfMagnitudes(RankScratch::allocate<double>(n, R_gc)),
      x(nullptr),
      sorted(-1),
      merged(false) {}

void CandidateRanks::rank(const double* values) {
  x = values;
  merged = false;
  sorted = scratch.withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(x, n, ranksOfX.get(), scratch.keyBuffer(), ia, ib,
                              kernels::Identity());
  });
}

const double* CandidateRanks::magnitudeRanks() {
  // The merge uses the sort up, so it runs once per candidate.
  if (!merged) {
    scratch.withIndices([&](auto* ia, auto* ib) {
      kernels::magnitudeRanks(x, n, sorted, scratch.keyBuffer(), ia, ib,
                              ranksOfMagnitudes.get());
      return 0;
    });
    merged = true;
  }
  return ranksOfMagnitudes.get();
}

}  // namespace tavu
