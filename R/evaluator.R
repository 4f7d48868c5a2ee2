#' Score candidate vectors by weighted rank correlation with a residual
#'
#' `ScalEvaluator` is a C++ class, exposed through an Rcpp module, that keeps
#' the tie-averaged ranks of a residual and of every scal accepted so far, and
#' scores candidate vectors against them.
#'
#' The score of a candidate `x` under weights `w` is
#' \deqn{|\rho(|x|, r)| \prod_s (1 - |\rho(|x|, s)|)}{|rho(|x|, r)| * prod over scals s of (1 - |rho(|x|, s)|)}
#' where \eqn{\rho}{rho} is the weighted rank correlation of the magnitudes
#' (absolute values) of `x` with the residual `r` and with each scal `s`.
#' Only the magnitudes of `x` enter the correlations; its signs matter only to
#' the test below. The score lies between 0 and 1 apart from rounding and is
#' always finite:
#' * it is 0 when the weighted variance of the ranks of `x`, or of the ranks of
#'   the residual, is at most `1e-5` (for instance a constant candidate);
#' * a residual correlation that is not a number (magnitudes all equal) counts
#'   as 0;
#' * if any scal's correlation is not a number (a constant scal), the whole
#'   discount is dropped and the score is \eqn{|\rho(|x|, r)|}{|rho(|x|, r)|}.
#'
#' Unlike [weightedRho()], the moments inside the score count only elements
#' with a positive weight; every element still takes part in the ranking, so a
#' zero-weight element moves the ranks of the others.
#'
#' @section Usage:
#' ```
#' e <- new(ScalEvaluator, residual)
#' e$updateResidual(residual)
#' e$addScal(scal)
#' e$evaluate(x, w)
#' ```
#'
#' @section Methods:
#' * `new(ScalEvaluator, residual)`: a new evaluator holding the ranks of the
#'   numeric vector `residual`, which sets the length `n` of every later
#'   argument, and no scals.
#' * `$updateResidual(residual)`: replaces the residual, keeping the scals.
#'   While any scal is stored the new residual must have length `n`.
#'   Returns `NULL`.
#' * `$addScal(scal)`: appends the ranks of the numeric vector `scal`, of
#'   length `n`. Scals are never removed; create a new evaluator to start
#'   over. Returns `NULL`.
#' * `$evaluate(x, w)`: the score of the candidate `x` under the weights `w`,
#'   both numeric of length `n`; a double of length 1. It does not change the
#'   evaluator.
#'
#' Arguments may be double, integer or logical vectors; `NA` and `NaN` are
#' ranked by position as in [tiedRanks()]. An argument of the wrong length or
#' type is an error that leaves the evaluator unchanged. Evaluators live in
#' memory only: one saved and restored in a new session is invalid.
#'
#' @seealso [weightedRho()], [tiedRanks()].
#' @examples
#' e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
#' x <- c(-5, 1, 2, -3, 4)
#' w <- rep(1, 5)
#' e$evaluate(x, w)              # 0.9
#' e$addScal(c(3, 1, 2, 5, 4))
#' e$evaluate(x, w)              # 0.36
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
utils::globalVariables(c(".pointer", ".refClassDef"))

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
