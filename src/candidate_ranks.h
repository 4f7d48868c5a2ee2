// The ranks that the evaluator needs of a candidate: those of the candidate
// itself, for its variance test, and those of its magnitudes, for every
// correlation, both from one sort, in buffers that can serve call after call.

#ifndef TAVU_CANDIDATE_RANKS_H
#define TAVU_CANDIDATE_RANKS_H

#include "kernel_types.h"
#include "rank_scratch.h"

namespace tavu {

// tiedRanks(x) and tiedRanksOfMagnitudes(x) of candidates of one length, for
// one sort and one merge each, over plain memory. The buffers are allocated
// once, so an object kept between candidates costs neither allocations nor
// fresh pages per candidate.
class CandidateRanks {
 public:
  explicit CandidateRanks(kernels::index_t n);
  CandidateRanks(const CandidateRanks&) = delete;
  CandidateRanks& operator=(const CandidateRanks&) = delete;

  kernels::index_t size() const { return n; }

  // Ranks the n values of x, which must stay unchanged until the magnitude
  // ranks have been taken.
  void rank(const double* x);
  const double* ranks() const { return ranksOfX.get(); }
  // The ranks of |x| for the x last ranked, formed on the first call.
  const double* magnitudeRanks();

 private:
  kernels::index_t n;
  RankScratch scratch;
  RankScratch::Block<double> ranksOfX, ranksOfMagnitudes;
  const double* x;
  // What kernels::tiedRanks() returned: the number of non-NaN keys it left
  // sorted in the scratch, or -1 when the values stood in order already and
  // were not sorted.
  kernels::index_t sorted;
  // Whether ranksOfMagnitudes holds the ranks of the x last ranked.
  bool merged;
};

}  // namespace tavu

#endif  // TAVU_CANDIDATE_RANKS_H
