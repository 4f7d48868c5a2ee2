// The ranks that the evaluator needs of a candidate: those of the candidate
// itself, for its variance test, and those of its magnitudes, for every
// correlation, both from one sort.

#ifndef TAVU_CANDIDATE_RANKS_H
#define TAVU_CANDIDATE_RANKS_H

#include <Rcpp.h>

#include <cstddef>

#include "rank_scratch.h"

namespace tavu {

// tiedRanks(x) and tiedRanksOfMagnitudes(x), with their values, for one sort
// and one merge. The sort's scratch is held until the object goes.
class CandidateRanks {
 public:
  explicit CandidateRanks(const Rcpp::NumericVector& x);
  CandidateRanks(const CandidateRanks&) = delete;
  CandidateRanks& operator=(const CandidateRanks&) = delete;

  const Rcpp::NumericVector& ranks() const { return ranksOfX; }
  // A new vector on every call.
  Rcpp::NumericVector magnitudeRanks();

 private:
  Rcpp::NumericVector x;
  Rcpp::NumericVector ranksOfX;
  RankScratch scratch;
  // What kernels::tiedRanks() returned: the number of non-NaN keys it left
  // sorted in the scratch, or -1 when the values stood in order already and
  // were not sorted.
  std::ptrdiff_t sorted;
  bool spent;
};

}  // namespace tavu

#endif  // TAVU_CANDIDATE_RANKS_H
