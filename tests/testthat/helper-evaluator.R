# Evaluators and batches for the tests of the evaluator and of the batch
# scorer, and the loop over evaluate() that every batch path must match.

# An evaluator built from `residual`, with each of `scals` added in turn.
new_evaluator <- function(residual, scals = list()) {
  e <- new(ScalEvaluator, residual)
  for (s in scals) e$addScal(s)
  e
}

# A random evaluator of length n with `scals` scals, over what the score's
# edge cases are made of: a tied residual with an NA and a NaN, and scals
# continuous, tied, constant (which voids every discount) and of magnitudes.
random_evaluator <- function(n, scals = 0) {
  residual <- round(rnorm(n), 1)
  residual[sample.int(n, min(n, 2L))] <- c(NA, NaN)[seq_len(min(n, 2L))]
  new_evaluator(residual, lapply(seq_len(scals), function(k)
    switch(k %% 4 + 1, rnorm(n), round(rnorm(n)), rep(1, n),
           abs(round(rnorm(n), 1)))))
}

# A random batch of p candidates of length n, as a list: ties, NaN, NA,
# signed zeros, infinities, constant and equal-magnitude columns, integer
# and logical columns.
random_columns <- function(n, p) {
  lapply(seq_len(p), function(j) {
    switch(j %% 9 + 1,
      rnorm(n),
      round(rnorm(n), 1),
      sample(c(-2, 2), n, TRUE),
      rep(3, n),
      replace(rnorm(n), sample(n, max(1, n %/% 5)), NA),
      replace(round(rnorm(n)), sample(n, 3, TRUE), c(NaN, Inf, -Inf)),
      sample(c(0, -0, 1, -1, NA, NaN), n, TRUE),
      sample(-3:3, n, TRUE),
      sample(c(TRUE, FALSE, NA), n, TRUE))
  })
}

# The scores of a list of candidates as the loop over evaluate() gives them,
# named as the list is; `w` NULL is unit weights.
evaluate_loop <- function(e, columns, w = NULL) {
  if (is.null(w)) w <- rep(1, evaluatorState(e)$n)
  vapply(columns, function(x) e$evaluate(x, w), numeric(1))
}
