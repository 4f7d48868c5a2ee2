refusal <- "[Nn]ot compatible with requested type"

test_that("entry points answer by name as well as through the registered symbols", {
  x <- c(1, 2, 3, 4)
  w <- rep(1, 4)
  expect_identical(.Call("TAVU_weightedMean", x, w, PACKAGE = "TAVU"), 2.5)
  expect_identical(.Call("TAVU_tiedRanks", c(3, 1, 3, 2), PACKAGE = "TAVU"),
                   c(3.5, 1, 3.5, 2))
  # The entry points of the statistics take the arguments x, y and w of their R fronts
  # (routine_arity, helper-expect.R); the batch and state routines
  # come on top. Every routine has an exact argument count, never -1; wrong
  # counts are in test-bad-input.R.
  routines <- getDLLRegisteredRoutines("TAVU")$.Call
  arity <- vapply(routines, function(r) r$numParameters, integer(1))
  expect_true(all(names(routine_arity) %in% names(arity)))
  expect_identical(arity[names(routine_arity)], routine_arity)
  expect_true(all(arity >= 0L))
})

test_that("results are bare length-1 doubles; NaN stays NaN", {
  v <- weightedVar(c(a = 1), c(b = 1))
  expect_identical(typeof(v), "double")
  expect_null(attributes(v))
  expect_true(is.nan(v))
})

test_that("integer, logical, raw and complex arguments are coerced to double", {
  x <- c(1, 0, 1, 1)
  w <- c(2, 1, 1, 3)
  expect_identical(weightedMean(c(1L, 0L, 1L, 1L), w), weightedMean(x, w))
  expect_identical(weightedMean(c(TRUE, FALSE, TRUE, TRUE), w), weightedMean(x, w))
  expect_identical(weightedVar(as.raw(c(1, 0, 1, 1)), w), weightedVar(x, w))
  expect_identical(suppressWarnings(weightedCov(x + 0i, x, w)), weightedCov(x, x, w))
  expect_identical(weightedRho(1:4, c(2L, 1L, 4L, 3L), c(1L, 1L, 1L, 1L)),
                   weightedRho(c(1, 2, 3, 4), c(2, 1, 4, 3), rep(1, 4)))
})

test_that("other types are refused with Rcpp's not_compatible condition", {
  # The entry points themselves; the R functions refuse these first, with
  # errors of their own that name the argument (test-r-face.R).
  bad <- list(NULL, "a", list(1, 2), sum, globalenv())
  calls <- list(
    function(a) .Call(TAVU_weightedMean, a, 1),
    function(a) .Call(TAVU_weightedMean, 1, a),
    function(a) .Call(TAVU_weightedVar, a, 1),
    function(a) .Call(TAVU_weightedCov, 1, a, 1),
    function(a) .Call(TAVU_weightedR, 1, 1, a),
    function(a) .Call(TAVU_weightedRho, a, 1, 1),
    function(a) .Call(TAVU_tiedRanks, a)
  )
  for (f in calls) for (b in bad) {
    err <- tryCatch(f(b), error = identity)
    expect_s3_class(err, "Rcpp::not_compatible")
    expect_identical(class(err)[-1], c("C++Error", "error", "condition"))
    expect_match(conditionMessage(err), refusal)
  }
})

test_that("mismatched lengths are an error that names both arguments", {
  expect_error(weightedMean(1:3, c(1, 1)), "'w' must have the same length as 'x' (2 vs 3)", fixed = TRUE)
  expect_error(weightedVar(1:3, rep(1, 4)), "'w' must have the same length as 'x' (4 vs 3)", fixed = TRUE)
  expect_error(weightedCov(1:3, 1:2, rep(1, 3)), "'y' must have the same length as 'x' (2 vs 3)", fixed = TRUE)
  expect_error(weightedR(1:3, 1:3, 1), "'w' must have the same length as 'x' (1 vs 3)", fixed = TRUE)
  expect_error(weightedRho(1:30, 1:31, rep(1, 30)), "'y' must have the same length as 'x' (31 vs 30)", fixed = TRUE)
  expect_error(weightedRho(1:30, 1:30, numeric()), "'w'", fixed = TRUE)
})

test_that("no entry point writes into its double arguments", {
  set.seed(2)
  x <- c(rnorm(30), NaN, -0)
  y <- rnorm(32)
  w <- runif(32)
  keep <- list(x, y, w)
  tiedRanks(x); weightedMean(x, w); weightedVar(x, w)
  weightedCov(x, y, w); weightedR(x, y, w); weightedRho(x, y, w)
  expect_identical(list(x, y, w), keep)
})
