// One sort of a candidate gives its ranks and, by a merge of the negative and
// the other values, the ranks of its magnitudes.

#include "candidate_ranks.h"

#include "ranks.h"
#include "stats.h"

namespace tavu {

CandidateRanks::CandidateRanks(const Rcpp::NumericVector& x)
    : x(x),
      ranksOfX(newDoubles(x.size())),
      scratch(x.size(), R_gc),
      sorted(-1),
      spent(false) {
  const kernels::index_t n = x.size();
  sorted = scratch.withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(x.begin(), n, ranksOfX.begin(),
                              scratch.keyBuffer(), ia, ib, kernels::Identity());
  });
}

Rcpp::NumericVector CandidateRanks::magnitudeRanks() {
  // The merge uses the sort up; a second call ranks the magnitudes anew.
  if (spent) return tiedRanksOfMagnitudes(x);
  spent = true;
  const kernels::index_t n = x.size();
  Rcpp::NumericVector out = newDoubles(n);
  scratch.withIndices([&](auto* ia, auto* ib) {
    kernels::magnitudeRanks(x.begin(), n, sorted, scratch.keyBuffer(), ia, ib,
                            out.begin());
    return 0;
  });
  return out;
}

}  // namespace tavu
