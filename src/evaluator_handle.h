// From the external pointer of an R evaluator object to the C++ evaluator,
// for routines that take an evaluator from R code: the pointer is checked
// against the evaluators that exist, so a stale, foreign or forged pointer is
// an R error rather than a read of whatever lies at its address.

#ifndef TAVU_EVALUATOR_HANDLE_H
#define TAVU_EVALUATOR_HANDLE_H

#include <Rcpp.h>

#include "ScalEvaluator.h"

namespace tavu {

inline ScalEvaluator& evaluatorFromPointer(SEXP p, const char* arg) {
  if (TYPEOF(p) != EXTPTRSXP) Rcpp::stop("'%s' must be a ScalEvaluator", arg);
  void* address = R_ExternalPtrAddr(p);
  if (address == nullptr || !ScalEvaluator::isLive(address))
    Rcpp::stop("'%s' has no live C++ evaluator behind it", arg);
  return *static_cast<ScalEvaluator*>(address);
}

}  // namespace tavu

#endif  // TAVU_EVALUATOR_HANDLE_H
