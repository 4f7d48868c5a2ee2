// From the external pointer of an R evaluator object to the C++ evaluator,
// for routines that take an evaluator from R code: the pointer is checked
// against the evaluators that exist, so a stale, foreign or forged pointer is
// an R error rather than a read of whatever lies at its address. And back:
// a new evaluator handed to R.

#ifndef TAVU_EVALUATOR_HANDLE_H
#define TAVU_EVALUATOR_HANDLE_H

#include <Rcpp.h>

#include <memory>

#include "ScalEvaluator.h"

namespace tavu {

inline ScalEvaluator& evaluatorFromPointer(SEXP p, const char* arg) {
  if (TYPEOF(p) != EXTPTRSXP) Rcpp::stop("'%s' must be a ScalEvaluator", arg);
  void* address = R_ExternalPtrAddr(p);
  if (address == nullptr || !ScalEvaluator::isLive(address))
    Rcpp::stop("'%s' has no live C++ evaluator behind it", arg);
  return *static_cast<ScalEvaluator*>(address);
}

// The external pointer owns the evaluator and deletes it when collected.
inline SEXP wrapEvaluator(std::unique_ptr<ScalEvaluator> e) {
  Rcpp::XPtr<ScalEvaluator> xp(e.get(), true);
  e.release();
  return xp;
}

}  // namespace tavu

#endif  // TAVU_EVALUATOR_HANDLE_H
