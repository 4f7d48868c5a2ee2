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
#include "arguments.h"

namespace tavu {

inline ScalEvaluator& evaluatorFromPointer(SEXP p, const char* arg) {
  if (TYPEOF(p) != EXTPTRSXP) Rcpp::stop("'%s' must be a ScalEvaluator", arg);
  void* address = R_ExternalPtrAddr(p);
  if (address == nullptr || !ScalEvaluator::isLive(address))
    Rcpp::stop("'%s' has no live C++ evaluator behind it", arg);
  return *static_cast<ScalEvaluator*>(address);
}

// The external pointer owns the evaluator and deletes it when collected. It
// is made under unwind protection, and takes the evaluator only once it
// exists: when R cannot allocate it, the evaluator is freed by its owner
// here.
inline SEXP wrapEvaluator(std::unique_ptr<ScalEvaluator> e) {
  ScalEvaluator* address = e.get();
  SEXP xp = rCall([address] {
    SEXP p = PROTECT(R_MakeExternalPtr(address, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(
        p,
        Rcpp::finalizer_wrapper<ScalEvaluator,
                                Rcpp::standard_delete_finalizer<ScalEvaluator>>,
        FALSE);
    UNPROTECT(1);
    return p;
  });
  e.release();
  return xp;
}

}  // namespace tavu

#endif  // TAVU_EVALUATOR_HANDLE_H
