// Registration of the native routines with R, with their exact argument
// counts: R then refuses a .Call with the wrong number of arguments instead
// of handing the routine whatever lies on the stack.

#include <R_ext/Rdynload.h>

#include "routines.h"

// Tells R which native routines the library offers and how they may be reached. When R loads the
// library it runs R_init_TAVU, which passes this table to R and then closes off lookup of other
// symbols. The DL_FUNC cast erases each signature, so the compiler cannot check the counts:
// TAVU_weightedCov takes x, y and w, hence 3. The NULL row ends the table and must stay last.
static const R_CallMethodDef callMethods[] = {
    {"TAVU_weightedMean", (DL_FUNC)&TAVU_weightedMean, 2},
    {"TAVU_weightedVar", (DL_FUNC)&TAVU_weightedVar, 2},
    {"TAVU_weightedCov", (DL_FUNC)&TAVU_weightedCov, 3},
    {"TAVU_weightedR", (DL_FUNC)&TAVU_weightedR, 3},
    {"TAVU_weightedRho", (DL_FUNC)&TAVU_weightedRho, 3},
    {"TAVU_tiedRanks", (DL_FUNC)&TAVU_tiedRanks, 1},
    {"TAVU_maxThreads", (DL_FUNC)&TAVU_maxThreads, 0},
    {"TAVU_statMatrix", (DL_FUNC)&TAVU_statMatrix, 6},
    {"TAVU_scoreCandidates", (DL_FUNC)&TAVU_scoreCandidates, 5},
    {"TAVU_rankCandidates", (DL_FUNC)&TAVU_rankCandidates, 3},
    {"TAVU_scoreRanked", (DL_FUNC)&TAVU_scoreRanked, 9},
    {"TAVU_permutationScores", (DL_FUNC)&TAVU_permutationScores, 10},
    {"TAVU_missingRows", (DL_FUNC)&TAVU_missingRows, 1},
    {"TAVU_evaluatorComplete", (DL_FUNC)&TAVU_evaluatorComplete, 1},
    {"TAVU_patternBytes", (DL_FUNC)&TAVU_patternBytes, 1},
    {"TAVU_scoreComplete", (DL_FUNC)&TAVU_scoreComplete, 10},
    {"TAVU_evaluatorNew", (DL_FUNC)&TAVU_evaluatorNew, 1},
    {"TAVU_evaluatorIsLive", (DL_FUNC)&TAVU_evaluatorIsLive, 1},
    {"TAVU_evaluatorEvaluate", (DL_FUNC)&TAVU_evaluatorEvaluate, 3},
    {"TAVU_evaluatorEvaluateUnit", (DL_FUNC)&TAVU_evaluatorEvaluateUnit, 2},
    {"TAVU_evaluatorAddScal", (DL_FUNC)&TAVU_evaluatorAddScal, 2},
    {"TAVU_evaluatorUpdateResidual", (DL_FUNC)&TAVU_evaluatorUpdateResidual, 2},
    {"TAVU_evaluatorState", (DL_FUNC)&TAVU_evaluatorState, 1},
    {"TAVU_evaluatorFromState", (DL_FUNC)&TAVU_evaluatorFromState, 1},
    {"TAVU_evaluatorCopy", (DL_FUNC)&TAVU_evaluatorCopy, 1},
    {"TAVU_rankedFileLayout", (DL_FUNC)&TAVU_rankedFileLayout, 6},
    {"TAVU_mapRankedFile", (DL_FUNC)&TAVU_mapRankedFile, 1},
    {"_rcpp_module_boot_evaluator", (DL_FUNC)&_rcpp_module_boot_evaluator, 0},
    {NULL, NULL, 0}};

// R finds this hook by its unmangled name, R_init_ plus the library's name, hence extern "C".
extern "C" void R_init_TAVU(DllInfo* dll) {
  // The NULLs stand for the .C, .Fortran and .External tables, which are not used.
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  // With FALSE, a routine left out of callMethods cannot be found by its name from R.
  R_useDynamicSymbols(dll, FALSE);
  tavu::registerMappedClasses(dll);
}
