// The statistics of the package over Rcpp vectors: weighted moments, the
// Pearson correlation, tie-averaged ranks and the weighted rank correlation.
// They are the front of the kernels in moments.h and ranks.h, used by the
// .Call entry points and by ScalEvaluator.

#ifndef TAVU_STATS_H
#define TAVU_STATS_H

#include <Rcpp.h>

namespace tavu {

// Positive-weight moments: only elements with w > 0 are counted, the second
// moments about the centres they are given. The evaluator's kernels form
// the same sums on plain memory (moments.h); these are their fronts over R
// vectors.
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
// tiedRanks() of any vector that asDoubles() reads, integer and logical
// vectors of few values ranked as they stand.
Rcpp::NumericVector tiedRanksOf(SEXP x);
// Ranks of the absolute values of x, without materialising them.
Rcpp::NumericVector tiedRanksOfMagnitudes(const Rcpp::NumericVector& x);
double weightedRho(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                   const Rcpp::NumericVector& w);

// R allocations made while C++ objects are live: an uninitialised double
// vector of length n, and a double of length 1. They run under Rcpp's unwind
// protection, so that when R cannot allocate, its error unwinds the C++
// frames (freeing their scratch, releasing the vectors they protect) on its
// way to R instead of jumping over them.
Rcpp::NumericVector newDoubles(R_xlen_t n);
SEXP newDouble(double v);

// An argument as a double vector: integer and logical vectors are coerced,
// under unwind protection as above, any other type is converted (or refused)
// as Rcpp's as<NumericVector>() does.
Rcpp::NumericVector asDoubles(SEXP x);

// Every vector of one computation must have one length; an R error naming
// both arguments and both lengths otherwise.
void checkLength(const Rcpp::NumericVector& x, const char* xName,
                 const Rcpp::NumericVector& y, const char* yName);

}  // namespace tavu

#endif  // TAVU_STATS_H
