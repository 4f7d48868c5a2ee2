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
SEXP TAVU_scoreCandidates(SEXP evaluator, SEXP candidates, SEXP w, SEXP threads,
                          SEXP progress);
SEXP TAVU_rankCandidates(SEXP candidates, SEXP threads, SEXP progress);
SEXP TAVU_scoreRanked(SEXP evaluator, SEXP ranks, SEXP magnitudes, SEXP n,
                      SEXP p, SEXP cache, SEXP w, SEXP threads, SEXP progress);
SEXP TAVU_permutationScores(SEXP evaluator, SEXP ranks, SEXP magnitudes, SEXP n,
                            SEXP p, SEXP which, SEXP perms, SEXP w,
                            SEXP threads, SEXP progress);
SEXP TAVU_missingRows(SEXP candidates);
SEXP TAVU_evaluatorComplete(SEXP evaluator);
SEXP TAVU_patternBytes(SEXP cache);
SEXP TAVU_scoreComplete(SEXP evaluator, SEXP ranks, SEXP magnitudes, SEXP n,
                        SEXP p, SEXP missing, SEXP cache, SEXP w, SEXP threads,
                        SEXP progress);
SEXP TAVU_evaluatorNew(SEXP residual);
SEXP TAVU_evaluatorIsLive(SEXP pointer);
SEXP TAVU_evaluatorEvaluate(SEXP pointer, SEXP x, SEXP w);
SEXP TAVU_evaluatorEvaluateUnit(SEXP pointer, SEXP x);
SEXP TAVU_evaluatorAddScal(SEXP pointer, SEXP scal);
SEXP TAVU_evaluatorUpdateResidual(SEXP pointer, SEXP residual);
SEXP TAVU_evaluatorState(SEXP pointer);
SEXP TAVU_evaluatorFromState(SEXP state);
SEXP TAVU_evaluatorCopy(SEXP pointer);
SEXP TAVU_rankedFileLayout(SEXP n, SEXP p, SEXP na, SEXP rankBytes, SEXP names,
                           SEXP missingBytes);
SEXP TAVU_mapRankedFile(SEXP path);
SEXP _rcpp_module_boot_evaluator();
}

#include <R_ext/Rdynload.h>

namespace tavu {
// Registers the vector classes of ranked sets mapped from files.
void registerMappedClasses(DllInfo* dll);
}  // namespace tavu

#endif  // TAVU_ROUTINES_H
