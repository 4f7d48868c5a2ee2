# Randomised comparison of the compiled statistics with the slow references
# in helper-reference.R.  The arithmetic order is fixed, so results must agree
# bit for bit (signed zeros included); only NaN payloads are free.

# Runs check(case, info, i) on the fixed cases, then on `n_random` cases
# from generate(), drawn after set.seed(seed); info() describes case i.
for_each_case <- function(seed, fixed, generate, check, n_random = 3000L) {
  set.seed(seed)
  for (i in seq_len(length(fixed) + n_random)) {
    cs <- if (i <= length(fixed)) fixed[[i]] else generate()
    info <- function() paste0("seed ", seed, ", case ", i, ":\n",
                              describe_inputs(cs))
    check(cs, info, i)
  }
}

# Each entry maps a case (x, y, w) to the package's result and the reference.
stat_checks <- list(
  weightedMean = function(cs) list(weightedMean(cs$x, cs$w),
                                   ref_weighted_mean(cs$x, cs$w)),
  weightedVar  = function(cs) list(weightedVar(cs$x, cs$w),
                                   ref_weighted_var(cs$x, cs$w)),
  weightedCov  = function(cs) list(weightedCov(cs$x, cs$y, cs$w),
                                   ref_weighted_cov(cs$x, cs$y, cs$w)),
  weightedR    = function(cs) list(weightedR(cs$x, cs$y, cs$w),
                                   ref_weighted_r(cs$x, cs$y, cs$w)),
  weightedRho  = function(cs) list(weightedRho(cs$x, cs$y, cs$w),
                                   ref_weighted_rho(cs$x, cs$y, cs$w)),
  tiedRanks    = function(cs) list(tiedRanks(cs$x), ref_tied_ranks(cs$x))
)

# Hand-picked inputs run before the random ones.
fixed_stat_cases <- list(
  list(x = numeric(0), y = numeric(0), w = numeric(0)),
  list(x = 7, y = 3, w = 1),
  list(x = c(0, -0), y = c(-0, 0), w = c(1, 1)),
  list(x = c(-0, -0, -0), y = c(1, 2, 3), w = c(1, 2, 1)),
  list(x = c(3, 1, 3, 2), y = c(1, 2, 3, 4), w = c(1, 1, 1, 1)),
  list(x = c(2, 2, 1, NaN, 2), y = c(NA, 1, 2, 3, NaN), w = c(1, 0, 2, 1, 1)),
  list(x = c(1, NaN, 3), y = c(1, 2, 3), w = c(1, 0, 1)),
  list(x = c(1, 2, 3), y = c(3, 1, 2), w = c(1, -1, 2)),
  list(x = c(1, 2), y = c(2, 1), w = c(1e-11, 1e-11)),
  # a total weight of exactly 1e-10 is kept as the divisor
  list(x = c(3, 5), y = c(4, 1), w = c(1e-10, 0)),
  list(x = c(3, 5, 2), y = c(4, 1, 2), w = c(1e-10, 1, -1)),
  list(x = c(Inf, -Inf, 0), y = c(1, 2, 3), w = c(0, 1, 1)),
  list(x = c(1, 2, 3, 4), y = c(5, 6, 7, 9), w = rep(1e-7, 4)),
  list(x = c(1, 2, 3), y = c(1, 3, 2), w = c(NaN, 1, 1))
)

test_that("weighted statistics and ranks agree bit for bit with the reference", {
  for_each_case(20240611L, fixed_stat_cases, gen_stat_case,
                function(cs, info, i) {
    for (fn in names(stat_checks)) {
      res <- stat_checks[[fn]](cs)
      expect_bits(res[[1]], res[[2]],
                  info = function() paste0(fn, ", ", info()))
    }
  })
})

# Builds an evaluator, adds the scals and scores the candidate.  With
# `via_update` the evaluator starts from another residual and receives the
# real one through updateResidual after the scals.
package_score <- function(cs, via_update) {
  start <- if (via_update) rev(cs$residual) + 1 else cs$residual
  e <- new_evaluator(start, cs$scals)
  if (via_update) e$updateResidual(cs$residual)
  e$evaluate(cs$x, cs$w)
}

fixed_score_cases <- local({
  res <- c(0.9, 0.1, 0.3, 0.2, 0.5)
  x <- c(-5, 1, 2, -3, 4)
  ones <- rep(1, 5)
  s1 <- c(3, 1, 2, 5, 4)
  s2 <- c(2, 1, 3, 4, 5)
  list(
    list(residual = res, scals = list(), x = x, w = ones),
    list(residual = res, scals = list(s1, s2), x = x, w = ones),
    list(residual = res, scals = list(s1, s2, rep(7, 5)), x = x, w = ones),
    list(residual = -res, scals = list(), x = x, w = ones),
    list(residual = res, scals = list(abs(x)), x = x, w = ones),
    list(residual = res, scals = list(-abs(x)), x = x, w = ones),
    list(residual = res, scals = list(), x = c(-2, 2, -2, 2, 2), w = ones),
    list(residual = res, scals = list(), x = x, w = c(1, 1, 0, 1, 1)),
    list(residual = res, scals = list(), x = c(-5, 1, 10, -3, 4),
         w = c(1, 1, 0, 1, 1)),
    list(residual = res, scals = list(s1), x = x, w = rep(1e-6, 5)),
    list(residual = rep(1, 5), scals = list(), x = x, w = ones),
    list(residual = numeric(0), scals = list(numeric(0)), x = numeric(0),
         w = numeric(0))
  )
})

test_that("ScalEvaluator scores agree bit for bit with the reference", {
  for_each_case(20240612L, fixed_score_cases, gen_score_case,
                function(cs, info, i) {
    via_update <- i %% 2L == 0L
    expect_bits(package_score(cs, via_update),
                ref_score(cs$residual, cs$scals, cs$x, cs$w),
                info = function() paste0("evaluate (via updateResidual: ",
                                         via_update, "), ", info()))
  })
})

# Candidates whose ranks vary by about the threshold of the variance test,
# and weights that leave part of the candidate almost weightless: the test
# must fall as the written arithmetic has it, on either side, however the
# evaluator settles it. The weight of one group of values is scanned across
# the threshold. The shapes take every way to the ranks of x: values none of
# which is negative, all negative, of both signs, of both signs with the
# negative ones almost weightless but varied within (`starved`), and with a
# NaN.
test_that("scores near the variance threshold agree bit for bit with the reference", {
  set.seed(20261223L)
  for (n in c(20L, 61L, 130L)) {
    residual <- rnorm(n)
    scal <- rnorm(n)
    two <- rep(c(0, 1), c(n - n %/% 3, n %/% 3))
    x <- list(
      two = two,
      negative = -1 - two,
      three = sample(rep(c(-1, 0, 2), length.out = n)),
      starved = rnorm(n),
      nan = replace(two, n %/% 2, NaN)
    )
    light <- list(
      two = two == 1,
      negative = two == 1,
      three = x$three == 2,
      starved = rank(x$starved) <= n / 2,
      nan = two == 1
    )
    for (shape in names(x)) {
      for (e in 10^seq(-16, 0, by = 0.125)) {
        cs <- list(residual = residual, scals = list(scal), x = x[[shape]],
                   w = ifelse(light[[shape]], e, 1))
        expect_bits(package_score(cs, FALSE),
                    ref_score(cs$residual, cs$scals, cs$x, cs$w),
                    info = function() sprintf("n = %d, %s, weight %g", n,
                                              shape, e))
      }
    }
  }
})

# For long inputs the pair rule is too slow in R; its closed form is used
# instead.  A non-NaN element ranks as among the non-NaN elements (ties
# averaged) plus the number of NaNs after it; a NaN at position q ranks
# n + 1 - q.
closed_form_ranks <- function(x) {
  n <- length(x)
  nan <- is.na(x)
  nan_after <- rev(cumsum(rev(nan))) - nan
  out <- numeric(n)
  out[!nan] <- rank(x[!nan], ties.method = "average") + nan_after[!nan]
  out[nan] <- n + 1 - which(nan)
  out
}

test_that("tiedRanks of long vectors matches the closed form of the pair rule", {
  seed <- 20240613L
  set.seed(seed)
  long_cases <- list(
    ties_nan = function(n) {
      x <- sample(c(-1, 0, -0, 2.5, 3, Inf, -Inf), n, replace = TRUE)
      x[runif(n) < 0.05] <- NaN
      x[runif(n) < 0.02] <- NA_real_
      x
    },
    continuous_nan = function(n) {
      x <- rnorm(n)
      x[runif(n) < 0.01] <- NaN
      x
    },
    integers_no_nan = function(n) round(rnorm(n) * 50),
    # 256 exponents, all the sort counts by its top 16 bits at once; twice
    # as many, with both signs, take the sort a byte at a time.
    exponents_256 = function(n) 2^sample(-127:128, n, TRUE) * runif(n, 1, 2),
    exponents_wide = function(n) {
      x <- sample(c(-1, 1), n, TRUE) * 2^runif(n, -1000, 1000)
      x[runif(n) < 0.01] <- NaN
      x
    },
    mostly_nan = function(n) {
      x <- sample(1:5 + 0, n, replace = TRUE)
      x[runif(n) < 0.7] <- NaN
      x
    },
    # Too many distinct values for the table of few ones, each repeated:
    # the sort's ties.
    many_ties = function(n) round(rnorm(n) * 2e4),
    # Few values in every sample of the input, then many at its end: the
    # table fills up and the sort takes over.
    few_then_many = function(n) {
      x <- sample(c(-2, 0.5, 7, Inf), n, replace = TRUE)
      tail <- seq_len(n) > 0.9 * n
      x[tail] <- rnorm(sum(tail))
      x
    }
  )
  # 1e4 and 1e5 values take the byte-wise sort with its two top bytes in one
  # 16-bit pass (a byte at a time for the wide exponents); 3e6 the sort of
  # large inputs: most significant bytes first, and the ranks written a
  # window of the result at a time. At every size, inputs of few distinct
  # values are ranked from a table of them instead.
  for (n in c(10000L, 100000L, 3000007L)) {
    for (kind in names(long_cases)) {
      x <- long_cases[[kind]](n)
      expect_bits(tiedRanks(x), closed_form_ranks(x),
                  info = paste0("seed ", seed, ", ", kind, ", n = ", n))
    }
  }
})

test_that("long candidates of few distinct values score as the reference", {
  # A long candidate of few distinct magnitudes has its ranks
  # from a table of them, not from its sort. The reference ranks by the
  # closed form here: counting pairs would take hours at this length.
  fast <- new.env(parent = environment(ref_score))
  fast$ref_tied_ranks <- closed_form_ranks
  for (f in c("ref_score", "ref_ranked_moments")) {
    g <- get(f)
    environment(g) <- fast
    assign(f, g, envir = fast)
  }
  fast_ref_score <- fast$ref_score
  seed <- 20261225L
  set.seed(seed)
  n <- 70000L
  residual <- replace(round(rnorm(n), 1), 5, NaN)
  scals <- list(rnorm(n), sample(-3:3, n, TRUE))
  e <- new_evaluator(residual, scals)
  candidates <- list(
    signs = sample(c(-2, 2), n, TRUE),
    binary = sample(0:1, n, TRUE) + 0,
    rounded = round(rnorm(n), 1),
    negative = -sample(c(0.5, 1, 4), n, TRUE),
    with_nan = replace(sample(c(-1, 0, -0, 1, Inf), n, TRUE),
                       sample(n, 300), NaN),
    # Few magnitudes, but twice as many values of x as the table holds: the
    # ranks of x from their sort.
    many_signed = sample(1:4000, n, TRUE) * sample(c(-1, 1), n, TRUE)
  )
  weights <- list(runif(n), replace(runif(n), sample(n, n %/% 2), 0))
  for (kind in names(candidates)) {
    for (k in seq_along(weights)) {
      x <- candidates[[kind]]
      w <- weights[[k]]
      expect_bits(e$evaluate(x, w), fast_ref_score(residual, scals, x, w),
                  info = paste0("seed ", seed, ", ", kind, ", weights ", k))
    }
  }
})
