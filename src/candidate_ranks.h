// The ranks that the evaluator needs of a candidate: those of its magnitudes,
// for every correlation, and those of the candidate itself, for its variance
// test, in buffers that can serve call after call.

#ifndef TAVU_CANDIDATE_RANKS_H
#define TAVU_CANDIDATE_RANKS_H

#include <cmath>
#include <limits>
#include <memory>

#include "few_values.h"
#include "kernel_types.h"
#include "moments.h"
#include "rank_scratch.h"

namespace tavu {

// tiedRanks(|x|) and tiedRanks(x) of candidates of one length, over plain
// memory. A candidate without NaN whose values are not in order is sorted by
// magnitude, which gives the ranks of |x| by one walk; those of x, which
// only the variance test uses and which a bound on it can mostly spare (see
// signsSplit()), are then the same ranks where no value is negative, those
// ranks reversed where every value is, and otherwise take a sort of their
// own. Any other candidate is sorted as it stands, and its magnitudes' ranks
// come from that sort by a merge. From kFewValuesMin values, a candidate of
// few distinct magnitudes has their ranks from a table of them instead (and
// those of x from another, where it can), with no sort. The buffers are
// allocated once, so an object kept between candidates costs neither
// allocations nor fresh pages per candidate.
class CandidateRanks {
 public:
  explicit CandidateRanks(kernels::index_t n);
  CandidateRanks(const CandidateRanks&) = delete;
  CandidateRanks& operator=(const CandidateRanks&) = delete;

  kernels::index_t size() const { return n; }

  // Sorts the n values of x, which must stay unchanged while this object's
  // ranks of them are asked for.
  void rank(const double* x);
  // The ranks of the x last ranked, formed on the first call.
  const double* ranks();
  // The ranks of |x| for the x last ranked, formed on the first call.
  const double* magnitudeRanks();
  // Whether x was sorted by magnitude and holds values below 0 and others:
  // the ranks of the values below 0 are then all below those of the others,
  // by at least 1, so the weights of the two groups bound the variance of
  // the ranks without them.
  bool signsSplit() const {
    return byMagnitude && negatives > 0 && negatives < n;
  }

 private:
  kernels::index_t n;
  RankScratch scratch;
  RankScratch::Block<double> ranksOfX, ranksOfMagnitudes;
  // The table of few values, for candidates of kFewValuesMin values or more.
  std::unique_ptr<kernels::FewValues> few;
  const double* x;
  // Whether x was sorted by magnitude, and how many of its values are below
  // 0 (counted only then).
  bool byMagnitude;
  kernels::index_t negatives;
  // For a sort of x as it stands: what kernels::sortForRanks() returned
  // (the number of keys it sorted into the scratch, or -1 when the values
  // stood in order and were not sorted) and the number of NaNs.
  kernels::index_t sorted, nan;
  // Whether the scratch holds that sort, and whether ranksOfX and
  // ranksOfMagnitudes hold the ranks of the x last ranked; whether the
  // latter came from the table.
  bool sortKept, ranked, merged, tabled;
  // Where the ranks of x are: ranksOfX, or ranksOfMagnitudes when no value
  // is negative.
  const double* xRanks;

  void sortAsItStands();
};

// What ranksSurelyVary() needs of the weights: `s1`, the guarded total of
// the counted weights, and `denominator`, the denominator of every second
// moment under them, from the sums of the counted weights and of their
// squares (kernels::countedWeightSums()); `usable` says whether both are
// finite with the denominator positive, as the bound requires.
struct WeightBound {
  double s1 = 0.0, denominator = 0.0;
  bool usable = false;
};

inline WeightBound weightBound(double sum, double squares) {
  WeightBound b;
  b.s1 = kernels::guardSum(sum);
  b.denominator = kernels::momentDenominator(sum, squares);
  b.usable = std::isfinite(b.s1) && std::isfinite(b.denominator) &&
             b.denominator > 0.0;
  return b;
}

// Whether the positive-weight variance of the ranks of x, about any centre,
// must come out above `threshold`, from the counted weights of x's values
// below 0 (`below`) and of the others (`above`) alone, under weights whose
// bound `w` is usable (S1 its s1, d its denominator). The ranks of the
// first group lie below those of the second by at least 1, so over the
// counted elements the sum of w (r - c)^2 about any centre c is at least its
// part between the groups, Wa Wb / (Wa + Wb), with Wa and Wb the
// exact group weights, which the sums give to within a relative (n - 1) u.
// The computed sum T of those nonnegative terms falls short of the exact
// one by at most a relative (n + 4) u (the deviation, its square, the
// weight and the adding each round once) and, for products that fall below
// the normal range, by n times the least subnormal. The variance
// (S1 T) / d then exceeds the threshold whenever T exceeds four times
// threshold d / S1, whatever the rounding of those last steps.
inline bool ranksSurelyVary(double below, double above, kernels::index_t n,
                            const WeightBound& w, double threshold) {
  const double loss =
      1.0 - double(n + 8) * std::numeric_limits<double>::epsilon();
  const double a = below * loss, b = above * loss;
  if (!(a > 0.0 && b > 0.0)) return false;
  const double between = a * b / (a + b) * loss * 0.999;
  return between > 4.0 * threshold * w.denominator / w.s1 + 1e-290;
}

// ranksSurelyVary() for x from its signs' weights, summed in the one pass
// that also forms the weighted mean of the ranks of its magnitudes `ma`
// into *maMean.
inline bool signsShowVariance(const double* ma, const double* x,
                              const double* w, kernels::index_t n,
                              const WeightBound& bound, double threshold,
                              double* maMean) {
  double below, above;
  kernels::weightedMeanAndSignWeights(ma, x, w, n, maMean, &below, &above);
  return ranksSurelyVary(below, above, n, bound, threshold);
}

}  // namespace tavu

#endif  // TAVU_CANDIDATE_RANKS_H
