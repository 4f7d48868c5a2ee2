// The ranks that the evaluator needs of a candidate: those of the candidate
// itself, for its variance test, and those of its magnitudes, for every
// correlation, both from one sort, in buffers that can serve call after call.

#ifndef TAVU_CANDIDATE_RANKS_H
#define TAVU_CANDIDATE_RANKS_H

#include "kernel_types.h"
#include "rank_scratch.h"

namespace tavu {

// Where the sorted values of a candidate split into two groups of distinct
// values: those below `at` and the rest, with `gap` the least difference
// between a rank of the second group and one of the first.
struct RankSplit {
  double at;
  double gap;
};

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

  // Sorts the n values of x, which must stay unchanged while this object's
  // ranks of them are asked for.
  void rank(const double* x);
  // The ranks of the x last ranked, formed on the first call: from the sort
  // while the merge of magnitudeRanks() has not used it, else from a new one.
  const double* ranks();
  // The ranks of |x| for the x last ranked, formed on the first call.
  const double* magnitudeRanks();
  // A split of x's values near their middle, for a bound on the variance of
  // their ranks that needs no ranks: false where x holds NaN or a single
  // value, stood in order (its ranks are then formed already) or the sort
  // is spent.
  bool split(RankSplit* s) const;

 private:
  kernels::index_t n;
  RankScratch scratch;
  RankScratch::Block<double> ranksOfX, ranksOfMagnitudes;
  const double* x;
  // What kernels::sortForRanks() returned: the number of non-NaN keys it
  // sorted into the scratch, or -1 when the values stood in order already
  // and were not sorted; and the number of NaNs.
  kernels::index_t sorted, nan;
  // Whether the scratch holds the sort, and whether ranksOfX and
  // ranksOfMagnitudes hold the ranks of the x last ranked.
  bool sortKept, ranked, merged;

  void sort();
};

}  // namespace tavu

#endif  // TAVU_CANDIDATE_RANKS_H
