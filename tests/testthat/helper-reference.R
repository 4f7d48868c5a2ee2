# Slow reference implementations of the weighted statistics, the tie-averaged
# ranks and the scal score, written as plain scalar R loops.
#
# Every sum starts at 0.0 and grows by one double addition per counted
# element, in index order; every product, difference and quotient is a
# separate R operation, so each one is rounded to double on its own.  No
# vectorised reduction (sum(), mean(), crossprod(), ...) is used, because R
# may accumulate those in extended precision.
#
# R's comparisons return NA when either side is NaN or NA, where IEEE
# comparisons are simply false; the small predicates below give the IEEE
# answer.

ieee_gt <- function(a, b) {
  r <- a > b
  !is.na(r) && r
}

ieee_lt <- function(a, b) {
  r <- a < b
  !is.na(r) && r
}

ieee_eq <- function(a, b) {
  r <- a == b
  !is.na(r) && r
}

# A total weight or a sum of squared weights below 1e-10 is replaced by 1.0
# where it divides.  NaN compares false and is kept.
ref_guard <- function(s) {
  if (ieee_lt(s, 1e-10)) 1.0 else s
}

# Square root of a double; a negative argument gives NaN (quietly).
ref_sqrt <- function(v) {
  suppressWarnings(sqrt(v))
}

# Unbiased second moment for reliability weights: (S1' * T) / (S1' * S1' - S2').
ref_unbiased <- function(s1, s2, t) {
  s1g <- ref_guard(s1)
  s2g <- ref_guard(s2)
  (s1g * t) / (s1g * s1g - s2g)
}

# ---------------------------------------------------------------------------
# Weighted moments
# ---------------------------------------------------------------------------

# Weighted mean over the elements whose weight is greater than zero.  When
# every counted value equals the first counted one (NaN equals nothing) and
# the total weight is not below the guard, the mean is that value, a zero
# being +0.
ref_weighted_mean <- function(x, w) {
  s1 <- 0.0
  sxw <- 0.0
  first <- NULL
  same <- TRUE
  for (i in seq_along(x)) {
    if (ieee_gt(w[i], 0)) {
      s1 <- s1 + w[i]
      sxw <- sxw + x[i] * w[i]
      if (is.null(first)) first <- x[i]
      same <- same && ieee_eq(x[i], first)
    }
  }
  if (same && !is.null(first) && !ieee_lt(s1, 1e-10)) {
    return(if (first == 0) 0.0 else first)
  }
  sxw / ref_guard(s1)
}

# Weighted second moment of x and y about the centres mx and my, over every
# element, or over those of positive weight only.
ref_second_moment <- function(x, y, w, mx, my, positive_only) {
  s1 <- 0.0
  s2 <- 0.0
  t <- 0.0
  for (i in seq_along(x)) {
    if (!positive_only || ieee_gt(w[i], 0)) {
      s1 <- s1 + w[i]
      s2 <- s2 + w[i] * w[i]
      t <- t + ((x[i] - mx) * (y[i] - my)) * w[i]
    }
  }
  ref_unbiased(s1, s2, t)
}

# Weighted variance and covariance about the weighted means; every element
# counts.
ref_weighted_var <- function(x, w) {
  m <- ref_weighted_mean(x, w)
  ref_second_moment(x, x, w, m, m, FALSE)
}
ref_weighted_cov <- function(x, y, w) {
  ref_second_moment(x, y, w, ref_weighted_mean(x, w), ref_weighted_mean(y, w),
                    FALSE)
}

# Weighted variance and covariance about given centres; positive weights
# only.
ref_weighted_var2 <- function(x, w, m) ref_second_moment(x, x, w, m, m, TRUE)
ref_weighted_cov2 <- function(x, y, w, mx, my) {
  ref_second_moment(x, y, w, mx, my, TRUE)
}

# Weighted Pearson correlation: c / sqrt(vy * vx), no guard.
ref_weighted_r <- function(x, y, w) {
  c <- ref_weighted_cov(x, y, w)
  vx <- ref_weighted_var(x, w)
  vy <- ref_weighted_var(y, w)
  c / ref_sqrt(vy * vx)
}

# ---------------------------------------------------------------------------
# Tied ranks and weighted rank correlation
# ---------------------------------------------------------------------------

# Tie-averaged ranks by the pair rule.  Every pair of positions k < j is
# compared once, while k is being ranked:
#   x[j] >  x[k]          -> k counts one more greater element;
#   x[k] == x[j]          -> both count one more tie;
#   otherwise (x[j] < x[k], or a NaN on either side)
#                         -> j counts one more greater element.
# A NaN (or NA) compares neither greater nor equal, so any pair holding one
# falls to the last case; it is tested first here only because R's
# comparisons give NA rather than FALSE.
# rank_k = (2 * (n - C) - D + 1) * 0.5 with C the greater count of k and D
# its tie count, itself included.
ref_tied_ranks <- function(x) {
  n <- length(x)
  ranks <- numeric(n)
  greater <- integer(n)   # greater elements found among earlier positions
  ties <- integer(n)      # equal elements found among earlier positions
  if (n <= 0L) {
    return(ranks)
  }
  nan <- is.na(x)
  for (k in seq_len(n)) {
    C <- greater[k]
    D <- ties[k] + 1L
    j <- k + 1L
    while (j <= n) {
      if (nan[k] || nan[j]) {
        greater[j] <- greater[j] + 1L
      } else if (x[j] > x[k]) {
        C <- C + 1L
      } else if (x[k] == x[j]) {
        D <- D + 1L
        ties[j] <- ties[j] + 1L
      } else {
        greater[j] <- greater[j] + 1L
      }
      j <- j + 1L
    }
    ranks[k] <- as.double(2L * (n - C) - D + 1L) * 0.5
  }
  ranks
}

ref_weighted_rho <- function(x, y, w) {
  rx <- ref_tied_ranks(x)
  ry <- ref_tied_ranks(y)
  ref_weighted_r(rx, ry, w)
}

# ---------------------------------------------------------------------------
# Scal score
# ---------------------------------------------------------------------------

# Ranks of a vector (or the vector itself when it already holds ranks) with
# their positive-weight mean and their variance about that mean.
ref_ranked_moments <- function(v, w, ranked) {
  ranks <- if (ranked) v else ref_tied_ranks(v)
  m <- ref_weighted_mean(ranks, w)
  list(ranks = ranks, mean = m, variance = ref_weighted_var2(ranks, w, m))
}

ref_abs <- function(v) {
  out <- numeric(length(v))
  for (i in seq_along(v)) out[i] <- abs(v[i])
  out
}

# Score of candidate `x` under weights `w` for an evaluator built on
# `residual` to which the raw scal vectors in the list `scals` were added, in
# list order.  The residual and the scals are ranked once, as when they enter
# the evaluator.
ref_score <- function(residual, scals, x, w) {
  residual_ranks <- ref_tied_ranks(residual)
  scal_ranks <- list()
  for (s in scals) scal_ranks[[length(scal_ranks) + 1L]] <- ref_tied_ranks(s)

  # 1-2: moments of the candidate's ranks and of the residual's ranks
  mx <- ref_ranked_moments(x, w, ranked = FALSE)
  mr <- ref_ranked_moments(residual_ranks, w, ranked = TRUE)

  # 3: variance test, residual first; NaN fails
  if (!(ieee_gt(mr$variance, 1e-5) && ieee_gt(mx$variance, 1e-5))) {
    return(0)
  }

  # 4: moments of the ranks of the magnitudes
  ma <- ref_ranked_moments(ref_abs(x), w, ranked = FALSE)

  # 5-6: discount for every scal, oldest first
  f <- 1.0
  for (sr in scal_ranks) {
    ms <- ref_ranked_moments(ref_abs(sr), w, ranked = TRUE)
    cv <- ref_weighted_cov2(ms$ranks, ma$ranks, w, ms$mean, ma$mean)
    c <- abs(cv / ref_sqrt(ma$variance * ms$variance))
    f <- (1 - c) * f
  }

  # 7: a discount that is not finite is dropped altogether
  if (!is.finite(f)) f <- 1.0

  # 8: correlation of the magnitudes with the residual
  cv <- ref_weighted_cov2(mr$ranks, ma$ranks, w, mr$mean, ma$mean)
  r <- cv / ref_sqrt(ma$variance * mr$variance)
  if (!is.finite(r)) r <- 0

  # 9
  f * abs(r)
}

# ---------------------------------------------------------------------------
# Random inputs
# ---------------------------------------------------------------------------

special_values <- c(NaN, NA_real_, 0, -0, Inf, -Inf)

# Mostly 4..60, with extra weight on the tiny lengths.
gen_length <- function(p_tiny = 0.2) {
  if (runif(1) < p_tiny) sample(0:3, 1) else sample(4:60, 1)
}

# Values of one of several flavours, optionally sprinkled with NaN, NA,
# signed zeros and infinities.
gen_values <- function(n, p_special = NULL, styles = NULL) {
  if (is.null(styles)) {
    styles <- c("continuous", "ties", "integers", "wide", "constant")
  }
  all_prob <- c(continuous = 0.3, ties = 0.3, integers = 0.2, wide = 0.1,
                constant = 0.1)
  style <- if (length(styles) == 1L) styles else
    sample(styles, 1, prob = all_prob[styles])
  x <- switch(style,
    continuous = rnorm(n),
    ties = {
      pool <- sample(c(-2, -1, -0, 0, 0.5, 1, 3), sample(1:4, 1))
      pool[sample.int(length(pool), n, replace = TRUE)]
    },
    integers = round(rnorm(n) * 3),
    wide = rnorm(n) * 10^sample(-8:8, n, replace = TRUE),
    constant = rep(sample(c(-0, 0, 2.5, -7), 1), n)
  )
  if (is.null(p_special)) {
    p_special <- if (runif(1) < 0.6) 0 else runif(1, 0, 0.15)
  }
  hit <- runif(n) < p_special
  x[hit] <- special_values[sample.int(length(special_values), sum(hit),
                                      replace = TRUE)]
  x
}

# Weights of one of several flavours: all 1, positive, integer, mixed
# (1, positive, zero, negative, NaN, tiny), or uniformly tiny so that the
# small-sum guard replaces S2 (1e-6, 1e-7) or both S1 and S2 (1e-12).
gen_weights <- function(n, style = NULL) {
  if (is.null(style)) {
    style <- sample(c("ones", "positive", "integer", "mixed", "ones_zero",
                      "tiny6", "tiny7", "tiny12", "zeros"), 1,
                    prob = c(0.2, 0.2, 0.05, 0.25, 0.1, 0.05, 0.05, 0.05, 0.05))
  }
  switch(style,
    ones = rep(1, n),
    positive = runif(n, 0.05, 3),
    integer = as.double(sample(1:3, n, replace = TRUE)),
    mixed = {
      p_nan <- if (runif(1) < 0.5) 0 else 0.05
      kind <- sample(1:7, n, replace = TRUE,
                     prob = c(0.3, 0.3, 0.1, 0.1, p_nan, 0.1, 0.05))
      w <- numeric(n)
      for (i in seq_len(n)) {
        w[i] <- switch(kind[i], 1, runif(1, 0.01, 5), 0, -runif(1, 0.01, 2),
                       NaN, 1e-7, 1e-12)
      }
      w
    },
    ones_zero = as.double(runif(n) >= 0.2),
    tiny6 = rep(1e-6, n),
    tiny7 = runif(n, 0.5, 2) * 1e-7,
    tiny12 = rep(1e-12, n),
    zeros = rep(0, n)
  )
}

# One case for the statistics: x, y (sometimes an exact function of x) and w.
gen_stat_case <- function() {
  n <- gen_length()
  x <- gen_values(n)
  y <- switch(sample(1:6, 1, prob = c(0.5, 0.1, 0.1, 0.1, 0.1, 0.1)),
    gen_values(n),
    x,
    -x,
    2 * x + 1,
    rev(x),
    gen_values(n, p_special = 0)
  )
  list(x = x, y = y, w = gen_weights(n))
}

# One case for the evaluator: residual, 0-4 raw scals, candidate, weights.
# Specials are rarer here so that most cases pass the variance test.
gen_score_case <- function() {
  n <- gen_length(p_tiny = 0.1)
  few_specials <- function() if (runif(1) < 0.7) 0 else runif(1, 0, 0.15)
  varied <- if (runif(1) < 0.85) c("continuous", "ties", "integers") else NULL
  residual <- gen_values(n, few_specials(), varied)
  x <- switch(sample(1:5, 1, prob = c(0.7, 0.08, 0.08, 0.07, 0.07)),
    gen_values(n, few_specials(), varied),
    rep(sample(c(-3, 0, 1.5), 1), n),                 # constant candidate
    sample(c(-2, 2), n, replace = TRUE),              # constant magnitudes
    residual,
    -residual
  )
  scals <- list()
  for (s in seq_len(sample(0:4, 1))) {
    scals[[s]] <- switch(sample(1:5, 1, prob = c(0.7, 0.1, 0.05, 0.05, 0.1)),
      gen_values(n, few_specials()),
      rep(7, n),                                      # constant scal
      abs(x),
      -abs(x),
      residual
    )
  }
  u <- runif(1)
  w <- if (u < 0.35) {
    rep(1, n)
  } else if (u < 0.8) {
    gen_weights(n, sample(c("positive", "integer", "mixed", "ones_zero"), 1))
  } else {
    gen_weights(n)
  }
  list(residual = residual, scals = scals, x = x, w = w)
}

# ---------------------------------------------------------------------------
# Bitwise comparison
# ---------------------------------------------------------------------------

fmt_bits <- function(v) {
  if (!is.double(v)) {
    return(paste(deparse(v), collapse = " "))
  }
  paste0("[", length(v), "] ", paste(sprintf("%a", v), collapse = " "))
}

# TRUE when `actual` and `expected` are double vectors of one length that
# agree bit for bit, except that any NaN/NA matches any NaN/NA (their
# payloads are not fixed by the arithmetic).  +0 and -0 differ.
same_bits <- function(actual, expected) {
  if (!is.double(actual) || !is.double(expected) ||
      length(actual) != length(expected) ||
      !identical(attributes(actual), attributes(expected))) {
    return(FALSE)
  }
  na_a <- is.na(actual)
  na_e <- is.na(expected)
  identical(na_a, na_e) &&
    identical(actual[!na_a], expected[!na_e], num.eq = FALSE)
}

# Exact, pasteable description of a list of inputs.
describe_inputs <- function(inputs) {
  paste(deparse(inputs, control = c("keepNA", "niceNames", "hexNumeric")), collapse = "\n")
}
