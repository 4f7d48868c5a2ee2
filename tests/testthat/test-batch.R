# The batch scorer against the per-candidate path: every score must be the
# bits of evaluator$evaluate(x, w), for every input form, thread count and
# state of a ranked set's memory.

`%||%` <- function(a, b) if (is.null(a)) b else a

loop_scores <- function(e, cols, w) {
  s <- vapply(cols, function(x) e$evaluate(x, w), numeric(1))
  if (is.null(names(cols))) unname(s) else s
}

# A random batch with what the score's edge cases are made of: ties, NaN,
# NA, signed zeros, infinities, constant and equal-magnitude columns,
# integer and logical columns.
random_columns <- function(n, p) {
  lapply(seq_len(p), function(j) {
    kind <- j %% 9
    x <- switch(kind + 1,
      rnorm(n),
      round(rnorm(n), 1),
      sample(c(-2, 2), n, TRUE),
      rep(3, n),
      replace(rnorm(n), sample(n, max(1, n %/% 5)), NA),
      replace(round(rnorm(n)), sample(n, 3, TRUE), c(NaN, Inf, -Inf)),
      sample(c(0, -0, 1, -1), n, TRUE),
      sample(-3:3, n, TRUE),
      sample(c(TRUE, FALSE, NA), n, TRUE))
    x
  })
}

random_weights <- function(n, kind) {
  switch(kind + 1,
    NULL,
    runif(n),
    replace(runif(n), sample(n, n %/% 4), 0),
    replace(runif(n), sample(n, n %/% 4), -1),
    rep(1e-7, n),
    sample(1:3, n, TRUE))
}

random_evaluator <- function(n, scals) {
  e <- new(ScalEvaluator, replace(round(rnorm(n), 1), 1, NA))
  for (k in seq_len(scals)) {
    s <- switch(k %% 4 + 1, rnorm(n), round(rnorm(n)), rep(1, n),
                abs(rnorm(n)))
    e$addScal(s)
  }
  e
}

test_that("batches score as the evaluate loop does, in every form", {
  set.seed(10)
  sizes <- c(17, 17, 40, 101, 257, 1000, 3001, 20000)
  for (i in seq_along(sizes)) {
    n <- sizes[i]
    p <- if (n > 5000) 9 else 18
    cols <- random_columns(n, p)
    names(cols) <- if (i %% 2) paste0("v", seq_len(p)) else NULL
    e <- random_evaluator(n, (i * 5) %% 13)
    w <- random_weights(n, i %% 6)
    ref <- loop_scores(e, cols, if (is.null(w)) rep(1, n) else w)
    dbl <- vapply(cols, as.double, numeric(n))
    if (!is.matrix(dbl)) dbl <- matrix(dbl, n)
    colnames(dbl) <- names(cols)
    df <- as.data.frame(cols, col.names = names(cols) %||% paste0("V", 1:p))
    set <- rankCandidates(cols, threads = 2)
    for (threads in 1:2) {
      info <- sprintf("n = %d, threads = %d", n, threads)
      expect_identical(scoreCandidates(e, cols, w, threads), ref, info = info)
      expect_identical(scoreCandidates(e, dbl, w, threads), ref, info = info)
      expect_identical(unname(scoreCandidates(e, df, w, threads)),
                       unname(ref), info = info)
      expect_identical(scoreCandidates(e, set, w, threads), ref, info = info)
      expect_identical(scoreCandidates(e, set, w, threads), ref, info = info)
    }
  }
})

test_that("names, empty batches and the set's print", {
  e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
  x <- c(-5, 1, 2, -3, 4)
  expect_identical(scoreCandidates(e, list()), numeric(0))
  expect_identical(scoreCandidates(e, matrix(0, 5, 0)), numeric(0))
  expect_identical(scoreCandidates(e, rankCandidates(list())), numeric(0))
  one <- e$evaluate(x, rep(1, 5))
  expect_identical(scoreCandidates(e, list(a = x, b = -x)), c(a = one, b = one))
  expect_named(scoreCandidates(e, cbind(x, y = 1:5)), c("x", "y"))
  expect_named(scoreCandidates(e, unname(cbind(x, 1:5))), NULL)
  expect_named(scoreCandidates(e, data.frame(p = x, q = 1:5)), c("p", "q"))
  set <- rankCandidates(list(a = x, b = 1:5))
  expect_output(print(set), "2 candidates of n = 5")
  expect_named(scoreCandidates(e, set), c("a", "b"))
  # A set travels as a plain object and starts without memory.
  path <- tempfile(fileext = ".rds")
  saveRDS(set, path)
  back <- readRDS(path)
  unlink(path)
  expect_identical(scoreCandidates(e, back), scoreCandidates(e, set))
})

test_that("a ranked set's memory is never stale", {
  set.seed(11)
  n <- 60
  cols <- random_columns(n, 12)
  set <- rankCandidates(cols, threads = 2)
  e <- random_evaluator(n, 3)
  f <- random_evaluator(n, 5)
  w1 <- runif(n)
  w2 <- replace(w1, 3, 0)
  # Each step changes one thing, in an order that revisits earlier states.
  steps <- list(
    function() NULL,
    function() e$addScal(rnorm(n)),
    function() e$updateResidual(rnorm(n)),
    function() { e$addScal(round(rnorm(n))); e$updateResidual(rnorm(n)) },
    function() NULL,
    function() e$addScal(rep(2, n)),
    function() e$addScal(rnorm(n)))
  for (i in seq_along(steps)) {
    steps[[i]]()
    for (ev in list(e, f, e))
      for (w in list(w1, w2, NULL, w1)) {
        ww <- if (is.null(w)) rep(1, n) else w
        expect_identical(scoreCandidates(ev, set, w, threads = 2),
                         loop_scores(ev, cols, ww), info = paste("step", i))
      }
  }
  # A copy of the set shares its memory; a copy given other ranks must not
  # use it.
  cols2 <- random_columns(n, 12)[c(2:12, 1)]
  other <- set
  fresh <- rankCandidates(cols2)
  other$ranks <- fresh$ranks
  other$magnitudes <- fresh$magnitudes
  for (s in list(set, other, set, other))
    expect_identical(scoreCandidates(e, s, w1),
                     loop_scores(e, if (identical(s, set)) cols else cols2, w1))
})

test_that("bad input is refused before any work, naming what is wrong", {
  r <- c(0.9, 0.1, 0.3, 0.2, 0.5)
  x <- c(-5, 1, 2, -3, 4)
  e <- new(ScalEvaluator, r)
  e$addScal(c(3, 1, 2, 5, 4))
  before <- e$evaluate(x, rep(1, 5))
  set <- rankCandidates(list(x, 1:5))
  dead <- unserialize(serialize(e, NULL))
  cases <- list(
    list(quote(scoreCandidates(e, list(a = x, b = 1:4))),
         "candidate 'b' must have the same length as the residual \\(4 vs 5\\)"),
    list(quote(scoreCandidates(e, list(x, x, 1:6))),
         "candidate 3 must have the same length as the residual \\(6 vs 5\\)"),
    list(quote(scoreCandidates(e, list(x, letters[1:5]))),
         "candidate 2 must be a double, integer or logical vector, not character"),
    list(quote(scoreCandidates(e, data.frame(a = x, f = factor(x)))),
         "candidate 'f' must be .* not a factor"),
    list(quote(scoreCandidates(e, list(x, list(1)))), "candidate 2 .* not list"),
    list(quote(scoreCandidates(e, matrix(1, 4, 2))),
         "columns of 'candidates' must have the same length as the residual \\(4 vs 5\\)"),
    list(quote(scoreCandidates(e, matrix("a", 5, 2))),
         "'candidates' must be a numeric matrix, not character"),
    list(quote(scoreCandidates(e, x)), "'candidates' must be a numeric matrix, a data frame"),
    list(quote(scoreCandidates(e, list(x), w = 1:4)),
         "'w' must have the same length as the residual \\(4 vs 5\\)"),
    list(quote(scoreCandidates(e, set, w = rep(1, 6))),
         "'w' must have the same length as the residual \\(6 vs 5\\)"),
    list(quote(scoreCandidates(e, list(x), w = letters[1:5])), "'w' must be a numeric vector"),
    list(quote(scoreCandidates(e, rankCandidates(list(1:4)))),
         "must have the same length as the residual \\(4 vs 5\\)"),
    list(quote(scoreCandidates(r, list(x))), "'evaluator' must be a ScalEvaluator"),
    list(quote(scoreCandidates(dead, list(x))), "'evaluator' has no live C\\+\\+ evaluator"),
    list(quote(scoreCandidates(e, list(x), threads = 0)), "'threads' must be"),
    list(quote(rankCandidates(list(a = x, b = 1:4))),
         "candidate 'b' must have the same length as candidate 1 \\(4 vs 5\\)"),
    list(quote(rankCandidates("a")), "'candidates' must be"),
    list(quote(scoreCandidates(e, list(x), keys = 1)), "'keys'"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
    expect_identical(e$evaluate(x, rep(1, 5)), before)
  }
  expect_identical(scoreCandidates(e, set), c(before, e$evaluate(1:5, rep(1, 5))))
})

test_that("the batch routines are registered with their exact arities", {
  arity <- vapply(getDLLRegisteredRoutines("TAVU")$.Call,
                  function(r) r$numParameters, integer(1))
  expect_identical(
    arity[c("TAVU_scoreCandidates", "TAVU_rankCandidates", "TAVU_scoreRanked")],
    c(TAVU_scoreCandidates = 5L, TAVU_rankCandidates = 3L,
      TAVU_scoreRanked = 8L))
})
