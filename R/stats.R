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
#' `1e-7` (whose squares sum to `1e-11`) give a negative variance. A
#' negative total is below `1e-10` too: with the weights `c(1, -2, -2, 1)`,
#' \eqn{S_1 = -2}{S1 = -2} is replaced by 1, and
#' `weightedVar(1:4, c(1, -2, -2, 1))` is \eqn{T / (1 - S_2)}{T / (1 - S2)}
#' \eqn{= -3.5 / 9 = -0.3889}{= -3.5 / 9 = -0.3889}, not the formula's
#' \eqn{S_1 T / (S_1^2 - S_2) = 1.1667}{S1 * T / (S1^2 - S2) = 1.1667}.
#'
#' @section Accuracy of near-constant data:
#' The deviations from the mean are formed from the mean as it was summed,
#' in index order, and its rounding error enters the variance squared: the
#' relative error of the variance grows as \eqn{(\bar x / s)^2}{(mean/sd)^2}
#' times the square of the mean's relative error, where
#' \eqn{s}{sd} is the standard deviation. Data whose spread is tiny next to
#' its level (a column of values near \eqn{10^{10}}{1e10} that differ in
#' the eleventh significant digit, say) thus lose digits that [stats::var()],
#' which refines its mean in a second pass, keeps. The variance does not
#' change when a constant is subtracted first, so centre such data near
#' their level (`weightedVar(x - x[1], w)`) before the call.
#'
#' @section Other packages' weighted variances:
#' Several packages export functions of the same names, or weighted
#' variances of the same data, that read weights as *frequency* weights
#' (counts of repeated observations), with the divisor
#' \eqn{S_1 - 1}{S1 - 1}: `matrixStats::weightedVar()`,
#' `collapse::fvar()` and `Hmisc::wtd.var(normwt = FALSE)`. Those match
#' these functions only when the weights are all 1. The functions that
#' compute the same reliability-weight estimator as `weightedVar()` are
#' [stats::cov.wt()] (with its default `method = "unbiased"`) and
#' `Hmisc::wtd.var(normwt = TRUE)`.
#'
#' \pkg{matrixStats} exports `weightedMean()` and `weightedVar()`: attached
#' after TAVU (`library(matrixStats)` later in the session), its functions
#' mask TAVU's, and R notes that only when the package is attached, in a
#' message that is easy to miss. On `mtcars`,
#' `weightedVar(mtcars$disp, mtcars$mpg)` is then 13517.18 instead of
#' TAVU's 13970.81. Call `TAVU::weightedVar()` where both packages are
#' attached.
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
#' * so in the matrix form of `weightedR()` a constant column has `NaN`
#'   on the diagonal as well as in its row and column, where [stats::cor()]
#'   puts 1 on the diagonal (and `NA`, with a warning, elsewhere).
#'
#' @section Missing values:
#' By default nothing is removed: an `NA` or `NaN` in an element that counts
#' makes the result `NA` or `NaN`, as the sections above say. With
#' `na.rm = TRUE`, every element where `x`, `y` or `w` is `NA` or `NaN` is
#' dropped first, and the result has the bits of the same call on the
#' elements that remain: `weightedMean(x, w, na.rm = TRUE)` is
#' `weightedMean(x[k], w[k])` with `k <- !is.na(x) & !is.na(w)`. When
#' nothing remains, the result is that of empty input.
#'
#' @section Matrices:
#' Given a numeric matrix or a data frame of numeric columns as `x` and no
#' `y`, `weightedCov()` and `weightedR()` return the matrix of all pairs of
#' columns, as [stats::cov.wt()] and [stats::cor()] do; with `y` a matrix or
#' data frame too, the matrix of the columns of `x` against those of `y`, as
#' `cor(x, y)` gives it. Entry `[i, j]` has the bits of the same function of
#' column `i` and column `j`, and the column names become the dimnames. `w`
#' then holds one weight per row and defaults to unit weights. With
#' `na.rm = TRUE`, each entry leaves out the rows where either of its two
#' columns or the weight is missing, as
#' `cor(use = "pairwise.complete.obs")` does. The columns are spread over
#' `threads` threads; the result does not depend on their number.
#'
#' Each column's mean and variance are formed once, and each pair of
#' columns then needs one more sum, formed for blocks of pairs at a time in
#' the order of the two-vector call, so that every entry keeps its bits.
#'
#' A sparse matrix of the \pkg{Matrix} package (a `dgCMatrix`, or any
#' `sparseMatrix`, which is converted to one) is read column by column: no
#' more than a block of rows of a few columns is ever written out dense, and
#' the result is identical to that of `as.matrix(x)`.
#'
#' A matrix beside a vector `y` (or as `y` beside a vector `x`) is read as
#' the vector of its elements, as the other functions read it.
#'
#' @section Types:
#' Double, integer and logical vectors are read as numbers (`NA` of any of
#' them as a missing value); names, dimensions and other attributes are
#' ignored. Complex vectors (their real parts, with a warning) and raw
#' vectors (their byte values) are read as well, as the native routines
#' read them. Two kinds of numeric storage are refused, because they would
#' be read wrongly without a word: a factor, whose level codes would stand
#' for its values, and a `bit64::integer64` vector, whose 64-bit integers
#' would be read as the bits of doubles; convert them first. Any other type,
#' `NULL`, a list or a data frame included, is an error that names the
#' argument and what it got, as in
#' `'w' must be a numeric vector (double, integer or logical), not a character vector`.
#'
#' @param x Numeric vector (see the section on types). For `weightedCov()`
#'   and `weightedR()`, also a numeric matrix, a data frame of numeric
#'   columns or a sparse matrix of the \pkg{Matrix} package (see the
#'   section on matrices).
#'
#'   `y` and `w` must have the length of `x`: a mismatch is an error that
#'   names the argument and both lengths, as in
#'   `'w' must have the same length as 'x' (2 vs 3)`.
#' @param y Numeric vector of the same length as `x`, taken as `x` is; or,
#'   with a matrix or data frame `x`, missing or a matrix or data frame with
#'   as many rows.
#' @param w Numeric vector of weights of the same length as `x` (of one per
#'   row in the matrix forms); defaults to unit weights. Any double is
#'   accepted; the sections above say what zero, negative, `NA` and `NaN`
#'   weights do.
#' @param na.rm `TRUE` to drop the elements where any argument is `NA` or
#'   `NaN` first (see the section on missing values); `FALSE`, the default,
#'   keeps them.
#' @param threads Number of threads for the matrix forms; `NULL` (the
#'   default) takes `getOption("TAVU.threads")`, else the environment
#'   variable `OMP_NUM_THREADS`, else half the cores, capped by
#'   `OMP_THREAD_LIMIT`. Vectors are always computed on the calling thread.
#' @return A double of length 1: the mean (`weightedMean()`), variance
#'   (`weightedVar()`), covariance (`weightedCov()`) or correlation
#'   (`weightedR()`). A value that is not a number is returned as the
#'   arithmetic gives it, `NaN` from 0/0 or `NA` carried from the input;
#'   test for either with [is.na()]. The matrix forms return a double
#'   matrix with a row per column of `x` and a column per column of `y`
#'   (of `x` when there is no `y`).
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
#' weightedVar(1:4, c(1, -2, -2, 1))      # -0.3889: a negative total too
#'
#' # Frequency weights, as matrixStats, collapse::fvar() and
#' # Hmisc::wtd.var(normwt = FALSE) read them, have the divisor sum(w) - 1
#' x <- mtcars$disp
#' w <- mtcars$mpg
#' weightedVar(x, w)                      # 13970.81
#' sum(w * (x - weightedMean(x, w))^2) / (sum(w) - 1)  # 13517.18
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
#' # Missing values
#' x <- c(1, NA, 3, NaN, 5)
#' weightedMean(x)                        # NA
#' weightedMean(x, na.rm = TRUE)          # 3, the mean of c(1, 3, 5)
#' weightedVar(x, c(1, 1, NA, 1, 1), na.rm = TRUE) # that of c(1, 5)
#'
#' # Matrices, as cov.wt() and cor() give them
#' weightedR(mtcars[c("mpg", "wt", "hp")], threads = 1)
#' weightedCov(mtcars[c("mpg", "wt")], w = mtcars$cyl, threads = 1)
#' weightedR(mtcars[c("mpg", "wt")], mtcars[c("hp", "qsec", "drat")],
#'           threads = 1)
#'
#' # Lengths must match, and arguments be numbers
#' try(weightedMean(1:3, c(1, 1)))
#' try(weightedMean(1:3, letters[1:3]))
#' try(weightedMean(factor(c(10, 20, 30))))
#' @name weighted-moments
NULL

#' @rdname weighted-moments
#' @export
weightedMean <- function(x, w = rep(1, length(x)), na.rm = FALSE) {
  if (plainPair(x, w, w, na.rm)) return(.Call(TAVU_weightedMean, x, w))
  oneVector("mean", x, w, na.rm)
}

#' @rdname weighted-moments
#' @export
weightedVar <- function(x, w = rep(1, length(x)), na.rm = FALSE) {
  if (plainPair(x, w, w, na.rm)) return(.Call(TAVU_weightedVar, x, w))
  oneVector("var", x, w, na.rm)
}

#' @rdname weighted-moments
#' @export
weightedCov <- function(x, y, w = rep(1, length(x)), na.rm = FALSE,
                        threads = NULL) {
  if (!missing(y) && plainPair(x, y, w, na.rm))
    return(.Call(TAVU_weightedCov, x, y, w))
  twoVectors("cov", x, y, w, missing(w), na.rm, threads)
}

#' @rdname weighted-moments
#' @export
weightedR <- function(x, y, w = rep(1, length(x)), na.rm = FALSE,
                      threads = NULL) {
  if (!missing(y) && plainPair(x, y, w, na.rm))
    return(.Call(TAVU_weightedR, x, y, w))
  twoVectors("r", x, y, w, missing(w), na.rm, threads)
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
#' @section Missing values:
#' By default `weightedRho()` ranks an `NA` or `NaN` by position, as
#' `tiedRanks()` does, so a missing value never makes the result `NA`; it is
#' the rule of [ScalEvaluator], and `weightedRho()` keeps it so that its
#' results are those of the scores' correlations, bit for bit.
#' `cor(method = "spearman")` gives `NA` instead. With `na.rm = TRUE`, every
#' element where `x`, `y` or `w` is `NA` or `NaN` is dropped before the
#' ranking, and the result has the bits of the same call on the elements
#' that remain, as `cor(method = "spearman", use = "complete.obs")` ranks
#' only the complete pairs.
#'
#' @section Matrices:
#' Given a numeric matrix or a data frame of numeric columns as `x` and no
#' `y`, `weightedRho()` returns the matrix of the rank correlations of all
#' pairs of columns; with `y` a matrix or data frame too, of the columns of
#' `x` against those of `y`, as `cor(x, y, method = "spearman")` gives
#' them. Each column is ranked once, entry `[i, j]` has the bits of
#' `weightedRho()` of columns `i` and `j`, and the column names become the
#' dimnames; `w` holds one weight per row. With `na.rm = TRUE`, each entry
#' leaves out, and ranks without, the rows where either of its columns or
#' the weight is missing (`use = "pairwise.complete.obs"`). The columns are
#' spread over `threads` threads; the result does not depend on their
#' number. A sparse matrix of the \pkg{Matrix} package is read as
#' [weightedR()] reads it, a few columns at a time, and gives the result of
#' `as.matrix(x)`; the ranks of a sparse column are kept as those of its
#' stored entries beside the one rank of its zeros. A matrix beside a
#' vector is read as the vector of its elements.
#'
#' @section Memory:
#' Ranking \eqn{n} values takes 16\eqn{n} bytes of scratch memory beside the
#' result, but for values that take few distinct values: from 1,024 values
#' on, those of at most 16,384 distinct values, and at most one for every 16
#' values, are ranked from a table of those values (a few kilobytes for a
#' few hundred values, 768 KB at most) in two passes, without a sort or its
#' scratch. `tiedRanks()` ranks an integer or logical vector of few values
#' so as it stands; other integer and logical vectors are first copied as
#' doubles (8\eqn{n} bytes). The ranks are the same either way, to the bit.
#'
#' The result is an ordinary R vector, counted by [gc()] and bound by
#' [mem.maxVSize()] like any other. The scratch of a ranking is freed when it
#' returns, but for that of the last sort of at most 1,048,576 values
#' (16 MB at most), which is kept for the next sort of as many values or
#' fewer: the first writes to fresh memory cost the operating system a page
#' fault per page, which a loop of rankings would otherwise pay on every
#' call. The package runs no garbage collection.
#'
#' @section Types:
#' As for [weightedMean()]: double, integer and logical vectors are read as
#' numbers, complex (real parts, with a warning) and raw vectors as the
#' native routines read them; a factor or a `bit64::integer64` vector is
#' refused, as is any other type, with an error that names the argument.
#'
#' @param x Numeric vector (see the section on types); for `weightedRho()`
#'   also a numeric matrix or data frame (see the section on matrices).
#'   `NA` and `NaN` are ranked by position (see the section on ranks).
#' @param y Numeric vector of the same length as `x`, ranked as `x` is; or,
#'   with a matrix or data frame `x`, missing or a matrix or data frame with
#'   as many rows.
#' @param w Numeric vector of weights of the same length as `x` (one per
#'   row in the matrix forms); defaults to unit weights. The section on the
#'   weighted rank correlation says what zero, negative, `NA` and `NaN`
#'   weights do. A `y` or `w` whose length differs from that of `x` is an
#'   error that names the argument and both lengths.
#' @param na.rm `TRUE` to drop the elements where any argument is `NA` or
#'   `NaN` before ranking (see the section on missing values); `FALSE`, the
#'   default, ranks them by position.
#' @param threads Number of threads for the matrix forms; `NULL` (the
#'   default) takes `getOption("TAVU.threads")`, else `OMP_NUM_THREADS`,
#'   else half the cores, capped by `OMP_THREAD_LIMIT`.
#' @return `tiedRanks()`: a double vector of the length of `x`, without
#'   names, holding whole and half-whole numbers from 1 to `length(x)`.
#'   `weightedRho()`: a double of length 1, between -1 and 1 apart from
#'   rounding, `NaN` when either vector is constant; in the matrix forms, a
#'   double matrix with a row per column of `x` and a column per column of
#'   `y` (of `x` when there is no `y`).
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
#'
#' # Missing values: ranked by position, or left out
#' x <- c(1, NA, 3, 4, 2)
#' y <- c(2, 1, 4, 3, 5)
#' weightedRho(x, y)                 # the NA ranked by position
#' weightedRho(x, y, na.rm = TRUE)   # that of x[-2] and y[-2]
#' cor(x, y, method = "spearman", use = "complete.obs")
#'
#' # The matrix of the columns, ranked once each
#' weightedRho(mtcars[c("mpg", "wt", "hp")], threads = 1)
#' @name ranks
NULL

#' @rdname ranks
#' @export
tiedRanks <- function(x) {
  checkNumeric(x, "'x'")
  .Call(TAVU_tiedRanks, x)
}

#' @rdname ranks
#' @export
weightedRho <- function(x, y, w = rep(1, length(x)), na.rm = FALSE,
                        threads = NULL) {
  if (!missing(y) && plainPair(x, y, w, na.rm))
    return(.Call(TAVU_weightedRho, x, y, w))
  twoVectors("rho", x, y, w, missing(w), na.rm, threads)
}

# The checks of the wrappers, made before any entry point sees an argument,
# so that an error names the argument and what it got. The entry points
# themselves keep their own conversion and its condition.

# The package's one way to raise an error: the message as sprintf() makes it
# from `fmt` and `...`, and the call to name, if any. The statistics name
# the user's call, as R's own functions do; the batch functions and the
# evaluator name none, as their checks run several calls below the user's.
stopf <- function(fmt, ..., call = NULL)
  stop(simpleError(if (...length()) sprintf(fmt, ...) else fmt, call))

# The types the entry points read as numbers.
numericTypes <- c("double", "integer", "logical", "complex", "raw")

# Errors unless `v` can stand for numbers, of one of `types`; `label` names
# it in the message, quotes included. Two classes of numeric storage are
# refused as well, because the entry points would read them wrongly without
# a word: a factor (its level codes) and a bit64 integer64 (its 64-bit
# integers taken as the bits of doubles).
checkNumeric <- function(v, label, call = 1L, types = numericTypes) {
  # The common case first, in primitives only: the check is paid on every
  # call of the statistics.
  if ((is.double(v) || is.integer(v) || is.logical(v)) && !is.object(v))
    return(invisible())
  if (!is.object(v) && typeof(v) %in% types) return(invisible())
  call <- callOf(call)
  if (is.factor(v))
    stopf(paste("%s is a factor, whose level codes would be taken as",
                "its values; convert it first: as.numeric(as.character(.))",
                "for numbers stored as levels, as.integer(.) for the codes"),
          label, call = call)
  if (inherits(v, "integer64"))
    stopf(paste("%s is a bit64 integer64 vector, whose bits would be read",
                "as doubles; convert it first with as.double(.)"), label,
          call = call)
  if (!(typeof(v) %in% types))
    stopf("%s must be a numeric vector (double, integer or logical), not %s",
          label, describeType(v), call = call)
  invisible()
}

describeType <- function(v) {
  if (is.data.frame(v)) return("a data frame")
  switch(typeof(v),
         "NULL" = "NULL",
         character = "a character vector",
         list = "a list",
         closure = , builtin = , special = "a function",
         environment = "an environment",
         S4 = "an S4 object",
         symbol = "a name",
         language = "a call",
         paste("an object of type", typeof(v)))
}

# The call to name in an error: `call` itself, or with a whole number k the
# call k frames above the function that asks. Taken before stopf() is
# called, whose lazy argument would count the frames from elsewhere.
callOf <- function(call) {
  if (is.numeric(call)) sys.call(-call - 1L) else call
}

checkFlag <- function(v, arg, call = 1L) {
  if (is.logical(v) && length(v) == 1L && !is.na(v)) return(v)
  call <- callOf(call)
  stopf("'%s' must be TRUE or FALSE", arg, call = call)
}

# The arguments without every element where any of them is NA or NaN, in
# their order; the first is the one the others must match in length.
dropMissing <- function(args, call = 1L) {
  n <- length(args[[1L]])
  for (a in names(args)[-1L]) {
    if (length(args[[a]]) != n) {
      call <- callOf(call)
      stopf("'%s' must have the same length as '%s' (%.0f vs %.0f)", a,
            names(args)[1L], as.double(length(args[[a]])), as.double(n),
            call = call)
    }
  }
  keep <- !is.na(args[[1L]])
  for (a in args[-1L]) keep <- keep & !is.na(a)
  if (all(keep)) return(args)
  lapply(args, function(a) a[keep])
}

# Whether a statistic can go straight to its entry point: plain vectors (w
# given twice for the one-vector statistics), x not a matrix, nothing to
# remove. Primitives only, as this is paid on every call.
plainPair <- function(x, y, w, na.rm) {
  is.logical(na.rm) && length(na.rm) == 1L && !is.na(na.rm) && !na.rm &&
    is.null(dim(x)) &&
    (is.double(x) || is.integer(x) || is.logical(x)) && !is.object(x) &&
    (is.double(y) || is.integer(y) || is.logical(y)) && !is.object(y) &&
    (is.double(w) || is.integer(w) || is.logical(w)) && !is.object(w)
}

# The routine of statistic `which` on vectors that have passed the checks.
callStatistic <- function(which, x, y, w) {
  switch(which,
         mean = .Call(TAVU_weightedMean, x, w),
         var = .Call(TAVU_weightedVar, x, w),
         cov = .Call(TAVU_weightedCov, x, y, w),
         r = .Call(TAVU_weightedR, x, y, w),
         rho = .Call(TAVU_weightedRho, x, y, w))
}

# A one-vector statistic ("mean", "var"), its arguments checked, without the
# missing elements under na.rm. Errors name the call of the statistic, two
# frames up from the checks.
oneVector <- function(which, x, w, na.rm) {
  checkNumeric(x, "'x'", 2L)
  checkNumeric(w, "'w'", 2L)
  if (checkFlag(na.rm, "na.rm", 2L)) {
    a <- dropMissing(list(x = x, w = w), 2L)
    return(callStatistic(which, a$x, NULL, a$w))
  }
  callStatistic(which, x, NULL, w)
}

# A two-vector statistic ("cov", "r", "rho"), or the matrix of it in the
# matrix forms; `unit` says that `w` was not given.
twoVectors <- function(which, x, y, w, unit, na.rm, threads) {
  call <- sys.call(-1L)
  if (isMatrixForm(x, y))
    return(statMatrix(match(which, c("cov", "r", "rho")) - 1L, x,
                      if (!missing(y)) y, if (!unit) w, na.rm, threads,
                      call))
  checkNumeric(x, "'x'", call)
  if (missing(y))
    stopf(paste("argument 'y' is missing: give 'y', or give 'x' as a matrix",
                "or data frame for the matrix of its columns"), call = call)
  checkNumeric(y, "'y'", call)
  checkNumeric(w, "'w'", call)
  if (checkFlag(na.rm, "na.rm", call)) {
    a <- dropMissing(list(x = x, y = y, w = w), call)
    return(callStatistic(which, a$x, a$y, a$w))
  }
  callStatistic(which, x, y, w)
}

# The matrix forms: `x` a matrix, a data frame or a Matrix package matrix,
# and `y` missing or one too.
isMatrixForm <- function(x, y) {
  isColumns <- function(v) is.matrix(v) || is.data.frame(v) || isMatrixPkg(v)
  isColumns(x) && (missing(y) || isColumns(y))
}

# A matrix of the Matrix package (an S4 object: Matrix is loaded if it
# exists).
isMatrixPkg <- function(v) isS4(v) && methods::is(v, "Matrix")

# The columns of a matrix or data frame as a double matrix, each column
# checked as a vector argument would be; a sparse matrix of the Matrix
# package as a dgCMatrix, which the routine reads column by column without
# writing it out whole, and a dense one as a base matrix.
asColumns <- function(v, arg, call) {
  if (isMatrixPkg(v)) {
    if (methods::is(v, "sparseMatrix")) {
      if (!methods::is(v, "dgCMatrix"))
        v <- methods::as(methods::as(methods::as(v, "dMatrix"),
                                     "generalMatrix"), "CsparseMatrix")
      return(v)
    }
    v <- as.matrix(v)
    storage.mode(v) <- "double"
    return(v)
  }
  if (is.data.frame(v)) {
    n <- nrow(v)
    cols <- unclass(v)
    for (k in seq_along(cols)) {
      label <- sprintf("column '%s' of '%s'", names(v)[k], arg)
      checkNumeric(cols[[k]], label, call)
      if (!is.null(dim(cols[[k]])) || length(cols[[k]]) != n)
        stopf("%s must be a plain vector", label, call = call)
    }
    m <- matrix(as.double(unlist(lapply(cols, as.double), use.names = FALSE)),
                n, length(cols))
    colnames(m) <- names(v)
    return(m)
  }
  checkNumeric(v, sprintf("'%s'", arg), call)
  m <- v
  if (!is.double(m) || is.object(m)) {
    m <- matrix(as.double(m), nrow(v), ncol(v))
    colnames(m) <- colnames(v)
  }
  m
}

# p x p (y NULL) or cross matrix of statistic 0 (covariance), 1 (Pearson) or
# 2 (rank correlation) of the columns; `w` NULL for unit weights. Errors name
# `call`, the user's.
statMatrix <- function(statistic, x, y, w, na.rm, threads, call) {
  X <- asColumns(x, "x", call)
  Y <- if (!is.null(y)) asColumns(y, "y", call)
  n <- nrow(X)
  if (!is.null(Y) && nrow(Y) != n)
    stopf("'y' must have as many rows as 'x' (%d vs %d)", nrow(Y), n,
          call = call)
  if (is.null(w)) {
    w <- rep(1, n)
  } else {
    checkNumeric(w, "'w'", call)
    if (length(w) != n)
      stopf("'w' must have one weight per row of 'x' (%.0f vs %d)",
            as.double(length(w)), n, call = call)
    w <- as.double(w)
  }
  na.rm <- checkFlag(na.rm, "na.rm", call)
  threads <- resolveThreads(threads, ncol(X))
  out <- .Call(TAVU_statMatrix, X, Y, w, statistic, na.rm, threads)
  rows <- colnames(X)
  cols <- if (is.null(Y)) rows else colnames(Y)
  if (!is.null(rows) || !is.null(cols)) dimnames(out) <- list(rows, cols)
  out
}
