// Weighted moments, tie-averaged ranks and the weighted rank correlation over
// Rcpp vectors: the front of the kernels in kernels.h, used by the .Call entry
// points and by ScalEvaluator.

#ifndef TAVU_STATS_H
#define TAVU_STATS_H

#include <Rcpp.h>

namespace tavu {

// Positive-weight moments: only elements with w > 0 are counted.
double weightedMean(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w);
double weightedVar2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w,
                    double meanX);
double weightedCov2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                    const Rcpp::NumericVector& w, double meanX, double meanY);
// weightedVar2(x, w, meanX) and weightedCov2(x, y, w, meanX, meanY) in one
// pass, with the bits of the two separate calls.
void weightedVarCov2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                     const Rcpp::NumericVector& w, double meanX, double meanY,
                     double* varX, double* cov);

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

}  // namespace tavu

#endif  // TAVU_STATS_H
