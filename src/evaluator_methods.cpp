// The routines behind the R face of ScalEvaluator: construction and the three
// methods, called from R closures that match their arguments by name. Each
// converts its arguments as the module does and calls the very member the
// module calls, so results, errors and their order are the module's (with
// one refusal more: a bit64 integer64 vector, which the module would read as
// the bits of doubles). Each routine makes its R allocations (the result,
// the coerced arguments) before it takes an Rcpp handle on any of them, so
// that an R error there cannot jump over a live C++ object.

#include <Rcpp.h>

#include <algorithm>
#include <memory>

#include "ScalEvaluator.h"
#include "arguments.h"
#include "evaluator_handle.h"
#include "routines.h"

using Rcpp::NumericVector;
using Rcpp::Shield;

SEXP TAVU_evaluatorNew(SEXP residualSEXP) {
  BEGIN_RCPP
  Shield<SEXP> r(tavu::doublesArgument(residualSEXP, "residual"));
  const NumericVector residual(r);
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
  Shield<SEXP> out(Rf_allocVector(REALSXP, 1));
  Shield<SEXP> xs(tavu::doublesArgument(xSEXP, "x"));
  Shield<SEXP> ws(tavu::doublesArgument(wSEXP, "w"));
  const NumericVector x(xs);
  const NumericVector w(ws);
  REAL(out)[0] = e.evaluate(x, w);
  return out;
  END_RCPP
}

// evaluate(x) with unit weights, the same bits as passing rep(1, n).
SEXP TAVU_evaluatorEvaluateUnit(SEXP pointer, SEXP xSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  Shield<SEXP> out(Rf_allocVector(REALSXP, 1));
  Shield<SEXP> xs(tavu::doublesArgument(xSEXP, "x"));
  Shield<SEXP> ws(Rf_allocVector(REALSXP, e.residual().size()));
  std::fill(REAL(ws), REAL(ws) + XLENGTH(ws), 1.0);
  const NumericVector x(xs);
  const NumericVector w(ws);
  REAL(out)[0] = e.evaluate(x, w);
  return out;
  END_RCPP
}

SEXP TAVU_evaluatorAddScal(SEXP pointer, SEXP scalSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  Shield<SEXP> s(tavu::doublesArgument(scalSEXP, "scal"));
  const NumericVector scal(s);
  e.addScal(scal);
  return R_NilValue;
  END_RCPP
}

SEXP TAVU_evaluatorUpdateResidual(SEXP pointer, SEXP residualSEXP) {
  BEGIN_RCPP
  ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  Shield<SEXP> r(tavu::doublesArgument(residualSEXP, "residual"));
  const NumericVector residual(r);
  e.updateResidual(residual);
  return R_NilValue;
  END_RCPP
}
