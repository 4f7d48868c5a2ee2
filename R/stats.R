#' Weighted moments and correlation
#'
#' Weighted mean, unbiased weighted variance and covariance for reliability
#' weights, and the weighted Pearson correlation. Every sum is accumulated in
#' index order in one double, each operation rounded on its own, so results
#' are reproducible to the last bit.
#'
#' With \eqn{S_1 = \sum w_i}{S1 = sum(w)}, \eqn{S_2 = \sum w_i^2}{S2 = sum(w^2)}
#' and \eqn{T = \sum w_i (x_i - \bar x)(y_i - \bar y)}{T = sum(w * (x - mx) * (y - my))},
#' the second moments are \eqn{S_1 T / (S_1^2 - S_2)}{S1 * T / (S1^2 - S2)},
#' i.e. \eqn{T / (S_1 - S_2 / S_1)}{T / (S1 - S2 / S1)}; with unit weights this
#' is the ordinary sample variance with divisor \eqn{n - 1}.
#'
#' Which elements count:
#' * `weightedMean()` counts only elements whose weight is greater than zero;
#'   an element with a zero, negative or `NaN` weight is skipped, whatever
#'   its value.
#' * `weightedVar()`, `weightedCov()` and `weightedR()` count every element,
#'   whatever its weight, about centres taken from `weightedMean()`. A zero
#'   weight on a `NaN` value therefore still gives `NaN`.
#'
#' A total weight or sum of squared weights below `1e-10` is replaced by 1
#' where it divides. Degenerate input gives IEEE results rather than errors:
#' empty input or a single unit weight gives a `NaN` variance, a constant
#' vector a `NaN` correlation.
#'
#' @param x,y Numeric vectors (double, integer or logical; integer and logical
#'   values are coerced to double) of one length. `NA` and `NaN` propagate
#'   through the sums as IEEE arithmetic dictates.
#' @param w Numeric vector of weights, of the length of `x`; defaults to unit
#'   weights.
#' @return A double of length 1. `NaN` is returned as `NaN`, not as `NA`.
#' @seealso [weightedRho()] for the rank correlation, [tiedRanks()].
#' @examples
#' x <- c(1, 2, 3, 4)
#' weightedMean(x)                 # 2.5
#' weightedVar(x)                  # 5/3, the sample variance
#' weightedVar(c(1, 2, 3), c(1, 2, 1))
#' weightedCov(x, 2 * x)           # 10/3
#' weightedR(mtcars$mpg, mtcars$wt, mtcars$cyl)
#' @name weighted-moments
NULL

#' @rdname weighted-moments
#' @export
weightedMean <- function(x, w = rep(1, length(x))) {
  .Call(TAVU_weightedMean, x, w)
}

#' @rdname weighted-moments
#' @export
weightedVar <- function(x, w = rep(1, length(x))) {
  .Call(TAVU_weightedVar, x, w)
}

#' @rdname weighted-moments
#' @export
weightedCov <- function(x, y, w = rep(1, length(x))) {
  .Call(TAVU_weightedCov, x, y, w)
}

#' @rdname weighted-moments
#' @export
weightedR <- function(x, y, w = rep(1, length(x))) {
  .Call(TAVU_weightedR, x, y, w)
}

#' Tie-averaged ranks and weighted rank correlation
#'
#' `tiedRanks()` gives ascending ranks from 1 to `length(x)`, tied values
#' sharing the mean of the ranks they occupy; `-0` and `0` are equal and the
#' infinities are ordinary values at either end. Without `NaN` the result
#' equals `rank(x)` (ties averaged).
#'
#' A `NaN` (or `NA`) is ranked by its position: every element before it counts
#' as greater and every element after it as smaller, so a `NaN` at position
#' `q` has rank `length(x) + 1 - q`, and each other element ranks one higher
#' for every `NaN` after it. Equal values separated by a `NaN` may therefore
#' get different ranks. The ranks always sum to `n * (n + 1) / 2`.
#'
#' `weightedRho()` is [weightedR()] applied to `tiedRanks(x)` and
#' `tiedRanks(y)`: every element takes part in the ranking and in the sums,
#' whatever its weight.
#'
#' @inheritParams weighted-moments
#' @return `tiedRanks()`: a double vector of the length of `x`. `weightedRho()`:
#'   a double of length 1.
#' @seealso [weightedR()], [ScalEvaluator].
#' @examples
#' tiedRanks(c(3, 1, 3, 2))        # 3.5 1.0 3.5 2.0
#' tiedRanks(c(1, NaN, 2))         # 2 2 2
#' weightedRho(1:4, c(4, 3, 2, 1)) # -1
#' weightedRho(mtcars$mpg, mtcars$hp, mtcars$wt)
#' @name ranks
NULL

#' @rdname ranks
#' @export
tiedRanks <- function(x) {
  .Call(TAVU_tiedRanks, x)
}

#' @rdname ranks
#' @export
weightedRho <- function(x, y, w = rep(1, length(x))) {
  .Call(TAVU_weightedRho, x, y, w)
}
