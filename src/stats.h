// Weighted moments, tie-averaged ranks and the weighted rank correlation over
// Rcpp vectors: the front of the kernels in kernels.h, used by the .Call entry
// points and by ScalEvaluator.

#ifndef TAVU_STATS_H
#define TAVU_STATS_H

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavu {

// Positive-weight moments: only elements with w > 0 are counted.
double weightedMean(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w);
double weightedVar2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w,
                    double meanX);
double weightedCov2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                    const Rcpp::NumericVector& w, double meanX, double meanY);
// All-element moments: every element is counted, about positive-weight means.
double weightedVar(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w);
double weightedCov(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                   const Rcpp::NumericVector& w);
double weightedR(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                 const Rcpp::NumericVector& w);

Rcpp::NumericVector tiedRanks(const Rcpp::NumericVector& x);
// Ranks of the absolute values of x, without materialising them.
Rcpp::NumericVector tiedRanksOfMagnitudes(const Rcpp::NumericVector& x);
double weightedRho(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                   const Rcpp::NumericVector& w);

// The ranks of a vector and, from the same sort, the ranks of its magnitudes:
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
  std::unique_ptr<double[]> keys;
  std::unique_ptr<std::uint32_t[]> order32;
  std::unique_ptr<std::uint64_t[]> order64;
  // What kernels::tiedRanks() returned: how many sorted keys it left.
  std::ptrdiff_t sorted;
  bool spent;
};

// The most vectors weightedMeansOf() and weightedVarCovsOf() take at once.
const int kMomentBlock = 8;

// Whether every weight is greater than zero, so counted by the positive-weight
// functions; the block functions below are faster when told so.
bool allCounted(const Rcpp::NumericVector& w);

// Moments of k (1 to kMomentBlock) vectors s[0..k) at a time, each of the
// length of `w` (and `a`), with the bits of the single calls but in one pass
// for all the means and one for the rest:
//   mean[j] = weightedMean(s[j], w);
//   var[j] = weightedVar2(s[j], w, mean[j]) and
//   cov[j] = weightedCov2(s[j], a, w, mean[j], meanA).
// `every` must be allCounted(w).
void weightedMeansOf(const double* const* s, int k,
                     const Rcpp::NumericVector& w, bool every, double* mean);
void weightedVarCovsOf(const double* const* s, const double* mean, int k,
                       const Rcpp::NumericVector& a,
                       const Rcpp::NumericVector& w, bool every, double meanA,
                       double* var, double* cov);

}  // namespace tavu

#endif  // TAVU_STATS_H
