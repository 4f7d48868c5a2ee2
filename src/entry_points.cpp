// The .Call entry points: each converts its arguments in order, calls one
// statistic and wraps the result, inside Rcpp's exception guard.

#include <Rcpp.h>

#include "routines.h"
#include "stats.h"

using Rcpp::NumericVector;

// Bridges R's .Call interface to the weighted statistics and tied ranks. The weighted routines
// share one shape: SEXPs become numeric vectors, a tavu function computes a double, and newDouble
// turns it into the SEXP that R receives. No state is kept between calls. A changed parameter list
// needs the matching count changed in init.cpp.
SEXP TAVU_weightedMean(SEXP xSEXP, SEXP wSEXP) {
  BEGIN_RCPP
  const NumericVector x = tavu::asDoubles(xSEXP);
  const NumericVector w = tavu::asDoubles(wSEXP);
  return tavu::newDouble(tavu::weightedMean(x, w));
  END_RCPP
}

SEXP TAVU_weightedVar(SEXP xSEXP, SEXP wSEXP) {
  BEGIN_RCPP
  const NumericVector x = tavu::asDoubles(xSEXP);
  const NumericVector w = tavu::asDoubles(wSEXP);
  return tavu::newDouble(tavu::weightedVar(x, w));
  END_RCPP
}

SEXP TAVU_weightedCov(SEXP xSEXP, SEXP ySEXP, SEXP wSEXP) {
  BEGIN_RCPP
  const NumericVector x = tavu::asDoubles(xSEXP);
  // Conversion order is visible to callers: if several arguments fail to convert, R reports the
  // first in x, y, w order.
  const NumericVector y = tavu::asDoubles(ySEXP);
  const NumericVector w = tavu::asDoubles(wSEXP);
  return tavu::newDouble(tavu::weightedCov(x, y, w));
  END_RCPP
}

SEXP TAVU_weightedR(SEXP xSEXP, SEXP ySEXP, SEXP wSEXP) {
  BEGIN_RCPP
  const NumericVector x = tavu::asDoubles(xSEXP);
  const NumericVector y = tavu::asDoubles(ySEXP);
  const NumericVector w = tavu::asDoubles(wSEXP);
  return tavu::newDouble(tavu::weightedR(x, y, w));
  END_RCPP
}

SEXP TAVU_weightedRho(SEXP xSEXP, SEXP ySEXP, SEXP wSEXP) {
  BEGIN_RCPP
  const NumericVector x = tavu::asDoubles(xSEXP);
  const NumericVector y = tavu::asDoubles(ySEXP);
  const NumericVector w = tavu::asDoubles(wSEXP);
  return tavu::newDouble(tavu::weightedRho(x, y, w));
  END_RCPP
}

// Unlike the others, this passes its SEXP on unconverted.
SEXP TAVU_tiedRanks(SEXP xSEXP) {
  BEGIN_RCPP
  return tavu::tiedRanksOf(xSEXP);
  END_RCPP
}
