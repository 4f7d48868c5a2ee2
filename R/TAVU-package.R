#' TAVU: exact weighted moments, tied ranks and rank-correlation scoring
#'
#' Weighted statistics whose sums are accumulated in index order, one rounded
#' operation at a time, so that every result is fixed to the last bit:
#' [weightedMean()], [weightedVar()], [weightedCov()], [weightedR()],
#' [tiedRanks()] and [weightedRho()], and the [ScalEvaluator] class that scores
#' candidate vectors against a residual.
#'
#' Start with `vignette("scoring", package = "TAVU")`, a worked selection
#' loop on `mtcars`, or run the same code with
#' `demo("scoring", package = "TAVU")`.
#'
#' @keywords internal
#' @useDynLib TAVU, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom utils globalVariables
#' @import methods
"_PACKAGE"
