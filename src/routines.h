// Prototypes of every native routine that R calls: the .Call entry points,
// the routines of the batch and state functions, and the boot routine of the
// evaluator module. The definitions and the
// registration table both include this header, so the compiler catches drift.

#ifndef TAVU_ROUTINES_H
#define TAVU_ROUTINES_H

#include <Rinternals.h>

extern "C" {
SEXP TAVU_weightedMean(SEXP x, SEXP w);
SEXP TAVU_weightedVar(SEXP x, SEXP w);
SEXP TAVU_weightedCov(SEXP x, SEXP y, SEXP w);
SEXP TAVU_weightedR(SEXP x, SEXP y, SEXP w);
SEXP TAVU_weightedRho(SEXP x, SEXP y, SEXP w);
SEXP TAVU_tiedRanks(SEXP x);
SEXP TAVU_maxThreads();
SEXP TAVU_statMatrix(SEXP x, SEXP y, SEXP w, SEXP statistic, SEXP naRm,
                     SEXP threads);
SEXP _rcpp_module_boot_evaluator();
}

#endif  // TAVU_ROUTINES_H
