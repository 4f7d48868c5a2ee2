#' Weighted mean, variance, covariance and correlation
#'
#' The weighted mean, the unbiased weighted variance and covariance for
#' reliability weights, and the weighted Pearson correlation. Every sum is
#' accumulated in index order in one double, each operation rounded on its
#' own, so the results are reproducible to the last bit. Reproducible is not
#' correctly rounded: the rounding errors of a plain index-order sum grow with
#' the length, so over hundreds of thousands of elements a variance can be off
#' by a few parts in \eqn{10^{12}}{10^12} (more than the error of
#' [stats::cov.wt()] on the same data), while every run gives the same bits.
#'
#' @section Formulas:
#' The mean counts only the elements whose weight is positive:
#' \deqn{\bar x = \frac{\sum_{w_i > 0} w_i x_i}{\sum_{w_i > 0} w_i}.}{mean = sum(w * x over w > 0) / sum(w over w > 0).}
#' When every element that it counts has the same value, the mean is that
#' value exactly (a zero as `+0`), not the quotient of the two sums, which
#' with weights that are not powers of two can miss it in the last bits. The
#' small-sum guard below comes first.
#' The second moments count every element, about those means. With
#' \eqn{S_1 = \sum_i w_i}{S1 = sum(w)}, \eqn{S_2 = \sum_i w_i^2}{S2 = sum(w^2)}
#' and \eqn{T = \sum_i w_i (x_i - \bar x)(y_i - \bar y)}{T = sum(w * (x - mean(x)) * (y - mean(y)))},
#' the covariance is
#' \deqn{\frac{S_1 T}{S_1^2 - S_2} = \frac{T}{S_1 - S_2 / S_1},}{S1 * T / (S1^2 - S2) = T / (S1 - S2 / S1),}
#' the variance is the covariance of `x` with itself, and the correlation is
#' \eqn{\mathrm{cov}(x, y) / \sqrt{\mathrm{var}(x)\,\mathrm{var}(y)}}{cov(x, y) / sqrt(var(x) * var(y))}.
#'
#' This is the unbiased estimator for *reliability* weights, the one
#' [stats::cov.wt()] computes with `method = "unbiased"`: with positive
#' weights the results agree with it up to rounding, and with unit weights
#' the variance is the ordinary sample variance [stats::var()], with divisor
#' \eqn{n - 1}. Weights need not sum to 1; multiplying them all by one
#' positive factor changes nothing, apart from rounding, the small-sum
#' guard below and overflow: \eqn{S_1^2}{S1^2} and \eqn{S_2}{S2} overflow
#' to `Inf` once weights reach about `1e152` (less for long vectors), and
#' the second moments are then `NaN` (a [ScalEvaluator] score falls back to
#' 0). They are not frequency weights: two elements of weight 1 are not the
#' same as one element of weight 2.
#'
#' @section Which elements count:
#' * `weightedMean()` counts only elements whose weight is greater than zero.
#'   An element with a zero, negative, `NA` or `NaN` weight is skipped,
#'   whatever its value, so `weightedMean(c(1, NaN, 3), c(1, 0, 1))` is 2.
#' * `weightedVar()`, `weightedCov()` and `weightedR()` count every element,
#'   whatever its weight, about centres taken from `weightedMean()`. A zero
#'   weight on an `NA`, `NaN` or infinite value still makes the result `NA`
#'   or `NaN` (0 times `NaN` is `NaN`), an `NA` weight does too, and negative
#'   weights enter the sums, so the variance can come out negative.
#'
#' @section Small sums:
#' A total weight \eqn{S_1}{S1} or a sum of squared weights \eqn{S_2}{S2}
#' below `1e-10` is replaced by 1 where it divides, each on its own. Very
#' small weights are therefore not scale-free: the weights `c(1e-11, 1e-11)`
#' give a mean of `3e-11` for `c(1, 2)` rather than 1.5, and 1000 weights of
#' `1e-7` (whose squares sum to `1e-11`) give a negative variance.
#'
#' @section Degenerate input:
#' None of these is an error; each gives an IEEE value:
#' * empty input, or weights that are all zero: the mean is 0 and the second
#'   moments are `NaN`;
#' * a single element of weight 1: the variance is 0 / 0, `NaN`;
#' * a constant `x` (or one whose counted elements are all equal): the mean
#'   is its value, the variance and covariances are exactly 0 and the
#'   correlation is `NaN`, whatever the weights, unless the small-sum guard
#'   applies.
#'
#' @param x Numeric vector: double, integer or logical (integer and logical
#'   values are coerced to double, a matrix is read as the vector of its
#'   elements, names are ignored). Any other type, `NULL` included, is an
#'   error. `NA` and `NaN` are not removed: in an element that counts (see
#'   the section on which elements count) they make the result `NA` or `NaN`.
#'
#'   `y` and `w` must have the length of `x`: a mismatch is an error that
#'   names the argument and both lengths, as in
#'   `'w' must have the same length as 'x' (2 vs 3)`.
#' @param y Numeric vector of the same length as `x`, taken as `x` is.
#' @param w Numeric vector of weights of the same length as `x`; defaults to
#'   unit weights. Any double is accepted; the sections below say what
#'   zero, negative, `NA` and `NaN` weights do.
#' @return A double of length 1: the mean (`weightedMean()`), variance
#'   (`weightedVar()`), covariance (`weightedCov()`) or correlation
#'   (`weightedR()`). A value that is not a number is returned as the
#'   arithmetic gives it, `NaN` from 0/0 or `NA` carried from the input;
#'   test for either with [is.na()].
#' @seealso [weightedRho()] for the rank correlation, [tiedRanks()],
#'   [ScalEvaluator] for the scoring built on these moments;
#'   [stats::weighted.mean()] and [stats::cov.wt()].
#' @examples
#' x <- c(1, 2, 3, 4)
#' weightedMean(x)                        # 2.5
#' weightedVar(x)                         # 5/3, as var(x)
#' weightedVar(c(1, 2, 3), c(1, 2, 1))    # 0.8
#' weightedCov(x, 2 * x)                  # 10/3
#' weightedR(x, 2 * x)                    # 1
#'
#' # Reliability weights, as stats::cov.wt() uses them
#' weightedVar(mtcars$mpg, mtcars$cyl)
#' cov.wt(mtcars["mpg"], wt = mtcars$cyl)$cov
#' weightedR(mtcars$mpg, mtcars$wt, mtcars$cyl)
#'
#' # Only the mean skips zero, negative and NaN weights
#' weightedMean(c(1, NaN, 3), c(1, 0, 1)) # 2
#' weightedVar(c(1, NaN, 3), c(1, 0, 1))  # NaN: every element counts
#' weightedMean(c(1, 2, 3), c(1, -1, 2))  # 7/3
#' weightedVar(c(1, 2, 3), c(1, -1, 2))   # negative
#'
#' # The small-sum guard
#' weightedMean(c(1, 2), c(1e-11, 1e-11)) # 3e-11, not 1.5
#' weightedVar(1:1000, rep(1e-7, 1000))   # negative
#'
#' # Equal values are their own mean, so a constant has no variance
#' weightedVar(rep(0.1, 10))             # 0
#' weightedR(rep(0.1, 10), 1:10)          # NaN
#' weightedMean(c(2, 2), c(1e-11, 1e-11)) # 4e-11: the guard comes first
#'
#' # Degenerate input gives IEEE values, not errors
#' weightedMean(numeric(0))               # 0
#' weightedVar(5)                         # NaN
#' weightedR(c(2, 2, 2), 1:3)             # NaN
#'
#' # Lengths must match
#' try(weightedMean(1:3, c(1, 1)))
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
#' sharing the mean of the ranks they occupy. `weightedRho()` is the weighted
#' rank (Spearman) correlation: [weightedR()] of the two rank vectors.
#'
#' @section Ranks:
#' The rank of element \eqn{k} of \eqn{n} is
#' \deqn{n - G_k - E_k / 2,}{n - G[k] - E[k] / 2,}
#' where \eqn{G_k}{G[k]} counts the elements greater than \eqn{x_k}{x[k]} and
#' \eqn{E_k}{E[k]} the other elements equal to it. `-0` and `0` are equal
#' (in every rounding mode the processor may have been left in) and the
#' infinities are ordinary values at either end. Without `NA` or
#' `NaN` the result is `rank(x)`, ties averaged, to the last bit.
#'
#' `NA` and `NaN` are ranked by position, not put last: every element before
#' one counts as greater than it and every element after it as smaller. A
#' missing value at position \eqn{q} therefore ranks \eqn{n + 1 - q}, and
#' each other element ranks one higher for every missing value after it.
#' Equal values separated by a missing value can get different ranks:
#' `tiedRanks(c(2, 2, 1, NaN, 2))` is `c(4, 4, 2, 2, 3)`. The ranks always
#' sum to \eqn{n(n + 1)/2}.
#'
#' @section Weighted rank correlation:
#' `weightedRho(x, y, w)` is `weightedR(tiedRanks(x), tiedRanks(y), w)`.
#' Every element is ranked, whatever its weight, and every element enters
#' the sums of [weightedR()], about centres that count only positive
#' weights. An element of weight 0 adds nothing to those sums, but its value
#' still moves the ranks of the others, so giving it weight 0 is not the
#' same as dropping it; a negative weight enters the sums, and an `NA` or
#' `NaN` weight makes the result `NA` or `NaN`. A missing value in `x` or
#' `y` does not: it is ranked by position, as above.
#'
#' @param x Numeric vector: double, integer or logical (integer and logical
#'   values are coerced to double, a matrix is read as the vector of its
#'   elements, names are ignored). Any other type, `NULL` included, is an
#'   error. `NA` and `NaN` are ranked by position (see the section on ranks).
#' @param y Numeric vector of the same length as `x`, ranked as `x` is.
#' @param w Numeric vector of weights of the same length as `x`; defaults to
#'   unit weights. The section on the weighted rank correlation says what
#'   zero, negative, `NA` and `NaN` weights do. A `y` or `w` whose length
#'   differs from that of `x` is an error that names the argument and both
#'   lengths.
#' @return `tiedRanks()`: a double vector of the length of `x`, without
#'   names, holding whole and half-whole numbers from 1 to `length(x)`.
#'   `weightedRho()`: a double of length 1, between -1 and 1 apart from
#'   rounding, `NaN` when either vector is constant.
#' @seealso [weightedR()] for the correlation of the values,
#'   [ScalEvaluator] for scoring by rank correlation, [rank()].
#' @examples
#' tiedRanks(c(3, 1, 3, 2))          # 3.5 1.0 3.5 2.0
#' x <- c(5, -0, 0, Inf, 2, 5)
#' identical(tiedRanks(x), rank(x))  # TRUE without NA or NaN
#'
#' # NA and NaN are ranked by position
#' tiedRanks(c(NaN, 1, 2))           # 3 1 2
#' tiedRanks(c(1, NA, 2))            # 2 2 2
#' tiedRanks(c(2, 2, 1, NaN, 2))     # 4 4 2 2 3
#'
#' weightedRho(1:4, c(4, 3, 2, 1))   # -1
#' weightedRho(mtcars$mpg, mtcars$hp)
#' cor(mtcars$mpg, mtcars$hp, method = "spearman")
#' weightedRho(mtcars$mpg, mtcars$hp, mtcars$wt)
#'
#' # A zero weight still moves the ranks of the others
#' weightedRho(c(1, 3, 2, 2.5), 1:4, c(1, 1, 1, 0))
#' weightedRho(c(1, 3, 2), 1:3)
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
