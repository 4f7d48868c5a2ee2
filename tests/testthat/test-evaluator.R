# The worked example: ranks of the residual (5, 1, 3, 2, 4); the candidate's
# magnitudes rank (5, 1, 2, 3, 4).
residual <- c(0.9, 0.1, 0.3, 0.2, 0.5)
cand <- c(-5, 1, 2, -3, 4)
unit <- rep(1, 5)

test_that("scores follow the worked example through each added scal", {
  e <- new(ScalEvaluator, residual)
  expect_equal(e$evaluate(cand, unit), 0.9)
  expect_null(e$addScal(c(3, 1, 2, 5, 4)))
  expect_equal(e$evaluate(cand, unit), 0.36)
  e$addScal(c(2, 1, 3, 4, 5))
  expect_equal(e$evaluate(cand, unit), 0.216)
  # A constant scal has an undefined correlation, which voids every discount.
  e$addScal(c(7, 7, 7, 7, 7))
  expect_equal(e$evaluate(cand, unit), 0.9)
  expect_identical(e$evaluate(cand, unit), e$evaluate(cand, unit))
})

test_that("degenerate candidates, residuals and weights fall back as defined", {
  score <- function(r, x, w = rep(1, length(x)), scals = list())
    new_evaluator(r, scals)$evaluate(x, w)
  expect_equal(score(residual, rep(3, 5)), 0)
  expect_equal(score(rep(1, 5), cand), 0)
  expect_equal(score(residual, c(-2, 2, -2, 2, 2)), 0)
  expect_equal(score(numeric(), numeric(), numeric()), 0)
  expect_equal(score(residual, cand, rep(1e-6, 5)), 0)
  expect_equal(score(residual, cand, scals = list(abs(cand))), 0)
  expect_equal(score(-residual, cand), score(residual, cand))
  expect_equal(score(residual, -cand), score(residual, cand))
  expect_equal(score(residual, cand, unit * 4), score(residual, cand))
  expect_identical(score(residual, -cand, scals = list(1:5)),
                   score(residual, cand, scals = list(1:5)))
  expect_lt(score(residual, cand, scals = list(-abs(cand))), 1e-12)
})

test_that("a zero-weight element still moves the ranks of the others", {
  e <- new(ScalEvaluator, residual)
  w <- c(1, 1, 0, 1, 1)
  a <- e$evaluate(cand, w)
  b <- e$evaluate(replace(cand, 3, 10), w)
  expect_equal(a, 0.962, tolerance = 1e-3)
  expect_equal(b, 0.990, tolerance = 1e-3)
})

test_that("updateResidual replaces the residual and keeps the scals", {
  e <- new_evaluator(residual, list(c(3, 1, 2, 5, 4)))
  before <- e$evaluate(cand, unit)
  other <- c(5, 4, 3, 2, 1)
  expect_null(e$updateResidual(other))
  fresh <- new(ScalEvaluator, other)
  fresh$addScal(c(3, 1, 2, 5, 4))
  expect_identical(e$evaluate(cand, unit), fresh$evaluate(cand, unit))
  e$updateResidual(residual)
  e$updateResidual(residual)
  expect_identical(e$evaluate(cand, unit), before)
})

test_that("the evaluator keeps its own copy of what it was given", {
  r <- residual + 0
  s <- c(3, 1, 2, 5, 4)
  e <- new(ScalEvaluator, r)
  e$addScal(s)
  before <- e$evaluate(cand, unit)
  r[1] <- -100
  s[1] <- 100
  expect_identical(e$evaluate(cand, unit), before)
})

test_that("integer arguments give the results of the equal doubles", {
  a <- new(ScalEvaluator, c(9L, 1L, 3L, 2L, 5L))
  b <- new(ScalEvaluator, c(9, 1, 3, 2, 5))
  a$addScal(c(3L, 1L, 2L, 5L, 4L))
  b$addScal(c(3, 1, 2, 5, 4))
  expect_identical(a$evaluate(c(-5L, 1L, 2L, -3L, 4L), rep(1L, 5)),
                   b$evaluate(cand, unit))
})

test_that("refused arguments leave the evaluator as it was", {
  e <- new_evaluator(residual, list(c(3, 1, 2, 5, 4)))
  before <- e$evaluate(cand, unit)
  refusal <- "[Nn]ot compatible with requested type"
  expect_error(e$addScal("a"), refusal)
  expect_error(e$updateResidual(list(1, 2)), refusal)
  expect_error(e$evaluate(cand, NULL), refusal)
  expect_error(e$addScal(1:4), "'scal' must have the same length as the residual (4 vs 5)", fixed = TRUE)
  expect_error(e$updateResidual(1:6), "'residual' must have the same length as the residual (6 vs 5)", fixed = TRUE)
  expect_error(e$evaluate(1:4, unit), "'x' must have the same length as the residual (4 vs 5)", fixed = TRUE)
  expect_error(e$evaluate(cand, 1), "'w' must have the same length as the residual (1 vs 5)", fixed = TRUE)
  expect_identical(e$evaluate(cand, unit), before)
  # Without scals the residual may change length.
  f <- new(ScalEvaluator, residual)
  f$updateResidual(1:3)
  expect_equal(f$evaluate(c(-1, 2, 3), c(1, 1, 1)), 1)
})

test_that("the class lists one constructor and three methods with their signatures", {
  expect_identical(ScalEvaluator@constructors[[1]]$signature,
                   "ScalEvaluator(Rcpp::NumericVector)")
  expect_length(ScalEvaluator@constructors, 1)
  expect_length(ScalEvaluator@fields, 0)
  m <- ScalEvaluator@methods
  v <- "Rcpp::Vector<14, Rcpp::PreserveStorage>"
  expect_identical(names(m), c("addScal", "evaluate", "updateResidual"))
  expect_identical(
    unname(vapply(m, function(x) x$signatures, "")),
    c(paste0("void addScal(", v, ")"),
      paste0("double evaluate(", v, ", ", v, ")"),
      paste0("void updateResidual(", v, ")")))
  expect_identical(unname(vapply(m, function(x) x$nargs, 1L)), c(1L, 2L, 1L))
  expect_true(all(vapply(m, function(x) x$docstrings, "") == ""))
  expect_identical(ScalEvaluator@docstring, "")
})

# Wrong argument counts of the constructor and the methods, and creation
# without an argument, are in the table of test-bad-input.R.

test_that("an evaluator restored in a new session scores as the original", {
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  e <- new(ScalEvaluator, residual)
  saveRDS(e, f)
  run_table(list(gives(
    "evaluate on an evaluator saved by another session",
    function(file) readRDS(file)$evaluate(1:5, rep(1, 5)), list(f),
    e$evaluate(1:5, unit))))
})

test_that("booting the module again changes nothing for new objects", {
  boot <- TAVU:::`_rcpp_module_boot_evaluator`
  expect_type(.Call(boot), "externalptr")
  expect_type(.Call(boot), "externalptr")
  e <- new(ScalEvaluator, residual)
  e$addScal(c(3, 1, 2, 5, 4))
  expect_equal(e$evaluate(cand, unit), 0.36)
})

test_that("dropped evaluators give their memory back", {
  churn <- function() {
    for (i in 1:40) {
      e <- new(ScalEvaluator, runif(2e4))
      for (k in 1:5) e$addScal(runif(2e4))
      e$evaluate(runif(2e4), rep(1, 2e4))
    }
    rm(e)
    invisible(gc())
  }
  churn()
  before <- gc()[2, 1]
  churn()
  after <- gc()[2, 1]
  # 40 evaluators of six 2e4-double vectors would hold ~4.8e6 cells.
  expect_lt(after - before, 2e5)
})

test_that("without scals, evaluate is |weightedRho| of the magnitudes and the residual", {
  # With every weight positive, the evaluator's moments (positive weights
  # only) and weightedRho()'s (every element) sum the same terms in the same
  # order, so the score and the statistic agree to the bit; a product and
  # the sides of a covariance commute exactly. Lengths span both sides of
  # the sort's thresholds; inputs bring ties, signed zeros, NaN, NA and
  # infinities, which the two paths must rank alike.
  set.seed(20240614)
  kinds <- list(
    continuous = function(n) rnorm(n),
    ties = function(n) sample(c(-2, -1, -0, 0, 0.5, 1, 3), n, replace = TRUE),
    rounded = function(n) round(rnorm(n), 1),
    specials = function(n) {
      x <- rnorm(n)
      hit <- runif(n) < 0.05
      x[hit] <- sample(c(NaN, NA, -0, Inf, -Inf), sum(hit), replace = TRUE)
      x
    },
    wide = function(n) rnorm(n) * 10^sample(-300:300, n, replace = TRUE)
  )
  weights <- list(ones = function(n) rep(1, n),
                  positive = function(n) runif(n, 0.05, 3),
                  whole = function(n) as.double(sample(1:3, n, replace = TRUE)))
  for (n in c(50L, 300L, 4095L, 4096L, 20000L, 100000L)) {
    for (kind in names(kinds)) {
      x <- kinds[[kind]](n)
      r <- kinds[[sample(names(kinds), 1)]](n)
      wk <- sample(names(weights), 1)
      w <- weights[[wk]](n)
      e <- new(ScalEvaluator, r)
      expect_bits(e$evaluate(x, w), abs(weightedRho(abs(x), r, w)),
                  info = sprintf("n = %d, %s candidate, %s weights", n, kind, wk))
    }
  }
})
