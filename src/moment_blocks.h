// Moments of several vectors under one weight vector, a block at a time, for
// the evaluator: every scal's mean, variance and covariance with the
// candidate's magnitude ranks in two passes per block instead of three per
// scal, with the bits of the single calls.

#ifndef TAVU_MOMENT_BLOCKS_H
#define TAVU_MOMENT_BLOCKS_H

#include <Rcpp.h>

namespace tavu {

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

// cov[j] = weightedCov2(s[j], a, w, mean[j], meanA) for k vectors at a time,
// in one pass; `a` holds as many values as `w`. `sums` holds the sums of the
// counted weights and of their squares (kernels::countedWeightSums()).
void weightedCovsOf(const double* const* s, const double* mean, int k,
                    const double* a, const Rcpp::NumericVector& w, bool every,
                    const double* sums, double meanA, double* cov);
// The same, and in the same pass *var = positiveVarAbout(x, w, meanX) for
// one more vector `x` of that length.
void weightedCovsAndVarOf(const double* const* s, const double* mean, int k,
                          const double* a, const Rcpp::NumericVector& w,
                          bool every, const double* sums, double meanA,
                          double* cov, const double* x, double meanX,
                          double* var);

}  // namespace tavu

#endif  // TAVU_MOMENT_BLOCKS_H
