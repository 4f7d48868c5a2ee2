// The Rcpp module `evaluator`, which exposes ScalEvaluator to R.

#include <Rcpp.h>

#include "ScalEvaluator.h"
#include "routines.h"

RCPP_MODULE(evaluator) {
  Rcpp::class_<ScalEvaluator>("ScalEvaluator")
      .constructor<Rcpp::NumericVector>()
      .method("updateResidual", &ScalEvaluator::updateResidual)
      .method("addScal", &ScalEvaluator::addScal)
      .method("evaluate", &ScalEvaluator::evaluate);
}
