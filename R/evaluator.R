#' Score candidate vectors by weighted rank correlation with a residual
#'
#' `ScalEvaluator` is a C++ class, exposed through an Rcpp module, for
#' selection loops. It keeps the tie-averaged ranks of a residual and of
#' every *scal* (accepted vector) added so far, and scores candidate vectors:
#' how strongly the magnitudes of a candidate rank-correlate with the
#' residual, discounted by how strongly they rank-correlate with each scal.
#'
#' @section Usage:
#' ```
#' e <- new(ScalEvaluator, residual)
#' e$evaluate(x, w)
#' e$addScal(scal)
#' e$updateResidual(residual)
#' ```
#'
#' @section Arguments:
#' * `residual`: numeric vector whose ranks the evaluator keeps. Its length
#'   `n` is the length that every later argument must have. While scals are
#'   stored, a new residual must have length `n` too; an evaluator without
#'   scals takes a residual of any length.
#' * `scal`: numeric vector of length `n`, ranked as given. To discount the
#'   candidates that resemble an accepted candidate `x`, add its magnitudes,
#'   `abs(x)`: candidates are compared by magnitude, and only then does the
#'   accepted candidate itself score 0.
#' * `x`: the candidate, numeric of length `n`.
#' * `w`: the weights, numeric of length `n`. They have no default: pass
#'   `rep(1, n)` for unit weights (`e$evaluate(x)` fails with
#'   `could not find valid method`).
#'
#' Each may be a double, integer or logical vector; any other type is an
#' error. `NA` and `NaN` are ranked by position, as [tiedRanks()] ranks them,
#' so they never make a score `NA`. An argument of the wrong length is an
#' error that names it and gives both lengths, as in
#' `'x' must have the same length as the residual (4 vs 5)`, and an argument
#' refused for its length or type leaves the evaluator unchanged.
#'
#' @section Methods:
#' * `new(ScalEvaluator, residual)`: a new evaluator holding the ranks of
#'   `residual` and no scals. The residual is required: `new(ScalEvaluator)`
#'   is an error.
#' * `$evaluate(x, w)`: the score of the candidate `x` under the weights `w`.
#'   It changes nothing, so any number of candidates can be scored in turn.
#' * `$addScal(scal)`: appends the ranks of `scal`; every later score carries
#'   one more discount factor. Scals are never removed: create a new
#'   evaluator to start over.
#' * `$updateResidual(residual)`: replaces the residual, as after a refit of
#'   the model, and keeps the scals.
#'
#' @section The score:
#' For a candidate `x` under weights `w`, with the residual `r` and the scals
#' `s`, the score is
#' \deqn{|\rho(|x|, r)| \prod_s \bigl(1 - |\rho(|x|, s)|\bigr),}{|rho(|x|, r)| * prod over s of (1 - |rho(|x|, s)|),}
#' where \eqn{\rho}{rho} is the weighted rank correlation of the magnitudes
#' `abs(x)` with the residual and with each scal. With positive or zero
#' weights this is, up to rounding,
#' `abs(weightedRho(abs(x), r, w)) * prod(1 - abs(weightedRho(abs(x), s, w)))`.
#'
#' * Magnitudes: the correlations rank `abs(x)`, so `x` and `-x` score the
#'   same. The signs of `x` matter only to the variance test below.
#' * Weights: the means, variances and covariances inside the score count
#'   only elements with a positive weight (as [weightedMean()] does; unlike
#'   [weightedRho()], which counts every element). Every element is ranked
#'   whatever its weight, so an element of weight 0 still moves the ranks of
#'   the others.
#' * Variance test: the score is 0 when the weighted variance of the ranks of
#'   `x`, or of the ranks of the residual, is at most `1e-5`: a constant
#'   candidate, or any candidate of an evaluator whose residual is constant.
#'   Weights so small that the small-sum guard of [weightedVar()] applies
#'   (a sum of squared weights below `1e-10`) make those variances negative,
#'   and the score 0 too.
#' * A residual correlation that is not a number (a candidate whose
#'   magnitudes are all equal, such as `c(-2, 2, -2, 2)`) counts as 0.
#' * A scal whose correlation is not a number (a constant scal) voids the
#'   whole discount, every other scal's included: the score is then
#'   \eqn{|\rho(|x|, r)|}{|rho(|x|, r)|}.
#'
#' The score is thus always a finite number, between 0 and 1 apart from
#' rounding.
#'
#' @section Lifetime:
#' An evaluator lives in memory only. One that has been serialised, by
#' [saveRDS()], [save()] or a saved workspace, and read back, in the same
#' session or a new one, is an empty shell: calling any of its methods is an
#' error. Keep the residual and the scals instead, and build a new evaluator
#' from them.
#'
#' `e$copy()` does not duplicate the evaluator: the copy refers to the same
#' C++ object, so a scal added through either shows in both.
#'
#' @return `new(ScalEvaluator, residual)` returns the evaluator, an object of
#'   the reference class `Rcpp_ScalEvaluator`. `$evaluate()` returns the
#'   score, a double of length 1. `$addScal()` and `$updateResidual()`
#'   return `NULL` invisibly.
#' @seealso [weightedRho()] and [tiedRanks()], on which the score is built;
#'   `vignette("scoring", package = "TAVU")` for a worked selection loop.
#' @examples
#' e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
#' x <- c(-5, 1, 2, -3, 4)
#' w <- rep(1, 5)
#' e$evaluate(x, w)              # 0.9
#' e$evaluate(-x, w)             # 0.9: only magnitudes count
#' e$addScal(c(3, 1, 2, 5, 4))
#' e$evaluate(x, w)              # 0.9 * (1 - 0.6) = 0.36
#' e$evaluate(rep(3, 5), w)      # 0: a constant candidate
#' e$addScal(rep(7, 5))
#' e$evaluate(x, w)              # 0.9: a constant scal voids the discount
#'
#' # A selection loop: score, accept the best, score the rest again
#' r <- residuals(lm(mpg ~ wt, data = mtcars))
#' X <- sapply(mtcars[c("hp", "qsec", "drat", "gear")],
#'             function(v) v - median(v))
#' w <- rep(1, nrow(X))
#' e <- new(ScalEvaluator, r)
#' for (k in 1:3) {
#'   s <- apply(X, 2, function(x) e$evaluate(x, w))
#'   print(round(s, 3))
#'   e$addScal(abs(X[, which.max(s)]))
#' }
#' @name ScalEvaluator
#' @aliases Rcpp_ScalEvaluator Rcpp_ScalEvaluator-class
#' @export ScalEvaluator
NULL

loadModule("evaluator", TRUE)

# Rcpp's generated initializer makes a placeholder object with no C++ object
# behind it when called without arguments, and calling a method on that
# placeholder aborts the R process. Always go through the C++ constructor
# instead, which refuses an empty argument list with an ordinary error, and
# let copy() alias the existing object as the stock copy() does, without the
# placeholder step.
# Fields of every Rcpp object, bound in the object's own environment.
globalVariables(c(".pointer", ".refClassDef"))

setLoadAction(function(ns) {
  generator <- get("ScalEvaluator", envir = ns)@generator
  generator$methods(
    initialize = function(...) {
      Rcpp::cpp_object_initializer(.self, .refClassDef, ...)
    },
    copy = function(shallow = FALSE) {
      methods::new(.refClassDef, .object_pointer = .pointer)
    }
  )
}, aname = "TAVU_mend_initializer")

# The external pointer of an evaluator object, for the package's routines,
# which check it against the evaluators that exist.
evaluatorPointer <- function(e, arg = "evaluator") {
  if (!methods::is(e, "Rcpp_ScalEvaluator"))
    stop(sprintf("'%s' must be a ScalEvaluator, not %s", arg,
                 class(e)[1L]), call. = FALSE)
  e@.xData$.pointer
}
