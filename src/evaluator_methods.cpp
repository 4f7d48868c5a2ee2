// The routines behind the R face of ScalEvaluator: construction and the three
// methods, called from R closures that match their arguments by name. Each
// converts its arguments as the module does and calls the very member the
// module calls, so results, errors and their order are the module's.

#include <Rcpp.h>

#include <memory>

#include "ScalEvaluator.h"
#include "evaluator_handle.h"
#include "routines.h"

using Rcpp::as;
using Rcpp::NumericVector;

SEXP TAVU_evaluatorNew(SEXP residualSEXP) {
  BEGIN_RCPP
  const NumericVector residual = as<NumericVector>(residualSEXP);
  return tavu::wrapEvaluator(
      std::unique_ptr<ScalEvaluator>(new ScalEvaluator(residual)));
  END_RCPP
}

SEXP TAVU_evaluatorIsLive(SEXP pointer) {
  return Rf_ScalarLogical(TYPEOF(pointer) == EXTPTRSXP &&
                          R_ExternalPtrAddr(pointer) != nullptr &&
                          ScalEvaluator::isLive(R_ExternalPtrAddr(pointer)));
}

SEXP TAVU_evaluatorEvaluate(SEXP pointer, SEXP xSEXP, SEXP wSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  const NumericVector x = as<NumericVector>(xSEXP);
  const NumericVector w = as<NumericVector>(wSEXP);
  return Rcpp::wrap(e.evaluate(x, w));
  END_RCPP
}

// evaluate(x) with unit weights, the same bits as passing rep(1, n).
SEXP TAVU_evaluatorEvaluateUnit(SEXP pointer, SEXP xSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  const NumericVector x = as<NumericVector>(xSEXP);
  NumericVector w(e.residual().size(), 1.0);
  return Rcpp::wrap(e.evaluate(x, w));
  END_RCPP
}

SEXP TAVU_evaluatorAddScal(SEXP pointer, SEXP scalSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  const NumericVector scal = as<NumericVector>(scalSEXP);
  e.addScal(scal);
  return R_NilValue;
  END_RCPP
}

SEXP TAVU_evaluatorUpdateResidual(SEXP pointer, SEXP residualSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  const NumericVector residual = as<NumericVector>(residualSEXP);
  e.updateResidual(residual);
  return R_NilValue;
  END_RCPP
}
