# The batch scorer against the per-candidate path: every score must be the
# bits of evaluator$evaluate(x, w) (expect_bits(), signed zeros included),
# for every input form, thread count and state of a ranked set's memory.

# Weights of kind 0 to 5: unit (NULL), positive, with zeros, with negative
# ones, small enough for the small-sum guard, whole numbers.
random_weights <- function(n, kind) {
  switch(kind + 1,
    NULL,
    runif(n),
    replace(runif(n), sample(n, n %/% 4), 0),
    replace(runif(n), sample(n, n %/% 4), -1),
    rep(1e-7, n),
    sample(1:3, n, TRUE))
}

test_that("batches score as the evaluate loop does, in every form", {
  set.seed(10)
  sizes <- c(17, 17, 40, 101, 257, 1000, 3001, 20000, 70000)
  for (i in seq_along(sizes)) {
    n <- sizes[i]
    p <- if (n > 5000) 9 else 18
    cols <- random_columns(n, p)
    names(cols) <- if (i %% 2) paste0("v", seq_len(p)) else NULL
    e <- random_evaluator(n, ((i - 1) * 5) %% 13)
    w <- random_weights(n, i %% 6)
    ref <- evaluate_loop(e, cols, w)
    dbl <- vapply(cols, as.double, numeric(n))
    if (!is.matrix(dbl)) dbl <- matrix(dbl, n)
    colnames(dbl) <- names(cols)
    df <- as.data.frame(cols, col.names = names(cols) %||% paste0("V", 1:p))
    set <- rankCandidates(cols, threads = 2, na = "position")
    for (threads in 1:2) {
      info <- sprintf("n = %d, threads = %d", n, threads)
      expect_bits(scoreCandidates(e, cols, w, threads, na = "position"), ref, info = info)
      expect_bits(scoreCandidates(e, dbl, w, threads, na = "position"), ref, info = info)
      expect_bits(unname(scoreCandidates(e, df, w, threads, na = "position")),
                       unname(ref), info = info)
      expect_bits(scoreCandidates(e, set, w, threads, na = "position"), ref, info = info)
      expect_bits(scoreCandidates(e, set, w, threads, na = "position"), ref, info = info)
    }
  }
})

test_that("names, empty batches and the set's print", {
  e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
  x <- c(-5, 1, 2, -3, 4)
  expect_bits(scoreCandidates(e, list()), numeric(0))
  expect_bits(scoreCandidates(e, matrix(0, 5, 0)), numeric(0))
  expect_bits(scoreCandidates(e, rankCandidates(list())), numeric(0))
  one <- e$evaluate(x, rep(1, 5))
  expect_bits(scoreCandidates(e, list(a = x, b = -x)), c(a = one, b = one))
  expect_named(scoreCandidates(e, cbind(x, y = 1:5)), c("x", "y"))
  expect_named(scoreCandidates(e, unname(cbind(x, 1:5))), NULL)
  expect_named(scoreCandidates(e, data.frame(p = x, q = 1:5)), c("p", "q"))
  e0 <- new(ScalEvaluator, numeric(0))
  zero <- e0$evaluate(numeric(0), numeric(0))
  expect_bits(scoreCandidates(e0, list(a = numeric(0), b = integer(0))),
                   c(a = zero, b = zero))
  expect_bits(scoreCandidates(e0, rankCandidates(list(numeric(0), 1[0]))),
                   c(zero, zero))
  set <- rankCandidates(list(a = x, b = 1:5))
  expect_output(print(set), "2 candidates of n = 5")
  expect_named(scoreCandidates(e, set), c("a", "b"))
  # A subset is the set of those candidates, in the order asked for.
  big <- rankCandidates(list(a = x, b = 1:5, c = -x^2, d = c(1, 1, 2, 2, 1)))
  for (i in list(c("d", "a"), 3:2, c(TRUE, FALSE, TRUE, TRUE), integer(0)))
    expect_bits(scoreCandidates(e, big[i]), scoreCandidates(e, big)[i])
  expect_output(print(big[2:3]), "2 candidates of n = 5")
  expect_error(big["z"], "undefined candidates")
  # A set travels as a plain object and starts without memory.
  path <- tempfile(fileext = ".rds")
  saveRDS(set, path)
  back <- readRDS(path)
  unlink(path)
  expect_bits(scoreCandidates(e, back), scoreCandidates(e, set))
})

test_that("a ranked set's memory is never stale", {
  set.seed(11)
  n <- 60
  cols <- random_columns(n, 12)
  set <- rankCandidates(cols, threads = 2, na = "position")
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
        expect_bits(scoreCandidates(ev, set, w, threads = 2, na = "position"),
                    evaluate_loop(ev, cols, w), info = paste("step", i))
      }
  }
  # A copy of the set shares its memory; a copy given other ranks must not
  # use it.
  cols2 <- random_columns(n, 12)[c(2:12, 1)]
  other <- set
  fresh <- rankCandidates(cols2, na = "position")
  attr(other, "ranks") <- attr(fresh, "ranks")
  attr(other, "magnitudes") <- attr(fresh, "magnitudes")
  for (s in list(set, other, set, other))
    expect_bits(scoreCandidates(e, s, w1, na = "position"),
                     evaluate_loop(e, if (identical(s, set)) cols else cols2, w1))
})

test_that("bad input is refused before any work, naming what is wrong", {
  r <- c(0.9, 0.1, 0.3, 0.2, 0.5)
  x <- c(-5, 1, 2, -3, 4)
  e <- new(ScalEvaluator, r)
  e$addScal(c(3, 1, 2, 5, 4))
  before <- e$evaluate(x, rep(1, 5))
  set <- rankCandidates(list(x, 1:5))
  # A saved evaluator is rebuilt from its state on first use; one without
  # the state has nothing behind it.
  back <- unserialize(serialize(e, NULL))
  expect_bits(scoreCandidates(back, list(x)), before)
  dead <- unserialize(serialize(e, NULL))
  rm(".state", envir = as.environment(dead))
  short <- set
  attr(short, "magnitudes") <- attr(short, "magnitudes")[-1]
  uncached <- set
  attr(uncached, "cache") <- NULL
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
    list(quote(scoreCandidates(e, short)), "not a ranked candidate set"),
    list(quote(scoreCandidates(e, uncached)), "not a ranked candidate set"),
    list(quote(scoreCandidates(r, list(x))), "'evaluator' must be a ScalEvaluator"),
    list(quote(scoreCandidates(dead, list(x))), "no C\\+\\+ (object|evaluator)"),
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
  # An evaluator read back is rebuilt from its ranks, and scores as before.
  restored <- unserialize(serialize(e, NULL))
  expect_identical(scoreCandidates(restored, list(x)), before)
})

test_that("the batch routines are registered with their exact arities", {
  arity <- vapply(getDLLRegisteredRoutines("TAVU")$.Call,
                  function(r) r$numParameters, integer(1))
  expect_identical(
    arity[c("TAVU_scoreCandidates", "TAVU_rankCandidates", "TAVU_scoreRanked")],
    c(TAVU_scoreCandidates = 5L, TAVU_rankCandidates = 3L,
      TAVU_scoreRanked = 9L))
})

test_that("an interrupt stops a batch between chunks and changes nothing", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("tavu-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  # The child scores a batch that would take minutes, and is sent SIGINT by
  # this process once it has started; then it interrupts a ranked round and
  # a ranking itself, from their progress callbacks, between two chunks.
  writeLines(c(
    "suppressMessages(library(TAVU))",
    "dir <- commandArgs(TRUE)[1]",
    "set.seed(1); n <- 2e4; x <- rnorm(n); one <- rep(1, n)",
    "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
    "before <- e$evaluate(x, one)",
    "stopped <- function(expr) tryCatch({ expr; 'finished' },",
    "                                   interrupt = function(c) 'interrupted')",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "a <- stopped(scoreCandidates(e, rep(list(x), 1e6), threads = 2))",
    "m <- 300; cols <- lapply(1:2e4, function(j) round(rnorm(m), 1))",
    "f <- new(ScalEvaluator, rnorm(m)); f$addScal(rnorm(m)); w <- runif(m)",
    "set <- rankCandidates(cols, threads = 2)",
    "warm <- scoreCandidates(f, set, w, threads = 2)",
    "stop <- function(k) tools::pskill(Sys.getpid(), tools::SIGINT)",
    "b <- stopped(.Call(TAVU:::TAVU_scoreRanked, TAVU:::evaluatorPointer(f),",
    "  TAVU:::ranksOf(set), TAVU:::magnitudesOf(set), candidateLength(set),",
    "  length(set), TAVU:::cacheOf(set), runif(m), 2L, stop))",
    "c <- stopped(.Call(TAVU:::TAVU_rankCandidates, cols, 2L, stop))",
    "loop <- function() vapply(cols, function(v) f$evaluate(v, w), 0)",
    "same <- identical(warm, loop()) &&",
    "  identical(scoreCandidates(f, set, w, threads = 2), loop())",
    "f$addScal(rnorm(m))",
    "same2 <- identical(scoreCandidates(f, set, w, threads = 2), loop())",
    "writeLines(c(a, b, c, identical(before, e$evaluate(x, one)),",
    "             same && same2),",
    "           file.path(dir, 'out'))"), script)
  child_rscript(script, shQuote(dir), wait = FALSE, debugger = "")
  waitFor <- function(file, seconds) {
    for (i in seq_len(seconds * 20)) {
      if (file.exists(file) && length(readLines(file)) > 0) return(TRUE)
      Sys.sleep(0.05)
    }
    FALSE
  }
  expect_true(waitFor(file.path(dir, "pid"), 60))
  Sys.sleep(0.5)
  tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
  expect_true(waitFor(file.path(dir, "out"), 120))
  expect_identical(readLines(file.path(dir, "out")),
                   c("interrupted", "interrupted", "interrupted", "TRUE",
                     "TRUE"))
})

test_that("progress goes to progressr once a chunk, and changes no score", {
  skip_if_not_installed("progressr")
  loadNamespace("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  set.seed(12)
  n <- 3e4
  cols <- lapply(1:150, function(j) round(rnorm(n), 2))
  e <- new(ScalEvaluator, rnorm(n))
  e$addScal(rnorm(n))
  steps <- function(expr) {
    got <- numeric()
    value <- withCallingHandlers(expr, progression = function(c)
      if (identical(c$type, "update")) got <<- c(got, c$amount))
    list(value = value, got = got)
  }
  raw <- steps(scoreCandidates(e, cols, threads = 2))
  ranked <- steps(rankCandidates(cols, threads = 2))
  again <- steps(scoreCandidates(e, ranked$value, threads = 2))
  for (r in list(raw, ranked, again)) {
    expect_gt(length(r$got), 1)
    expect_identical(sum(r$got), 150)
  }
  expect_identical(raw$value, evaluate_loop(e, cols, rep(1, n)))
  expect_identical(again$value, raw$value)
})

# Later rounds on a ranked set fold several candidates in one pass; each
# case scores a first round, changes the evaluator, and scores again: the
# set's p (against the pass of eight), the evaluator's scals before and the
# scals added (one, or enough to span several blocks), whether the residual
# changes, whether the next round comes from another evaluator (the set
# starts its discounts again), and the weights.
later_round_cases <- list(
  list(n = 13, p = 1, before = 0, add = 1, residual = TRUE, w = 1),
  list(n = 3, p = 5, before = 1, add = 1, residual = TRUE, w = 2),
  list(n = 100, p = 7, before = 2, add = 1, residual = FALSE, w = 2),
  list(n = 257, p = 9, before = 1, add = 9, residual = TRUE, w = 3),
  list(n = 64, p = 8, before = 0, add = 5, residual = FALSE, w = 4),
  list(n = 1001, p = 17, before = 3, add = 2, residual = TRUE, w = 5),
  list(n = 999, p = 16, before = 2, add = 0, residual = TRUE, w = 0),
  list(n = 200, p = 11, before = 4, add = 13, residual = TRUE, w = 6,
       switch = TRUE),
  list(n = 5003, p = 10, before = 10, add = 1, residual = TRUE, w = 2),
  list(n = 20011, p = 41, before = 2, add = 2, residual = TRUE, w = 3))

# The scores of each case's later round, from the batch and from the
# evaluate loop. Self-contained, so that a child R process can run it too.
later_rounds <- function(cases, threads = 2) {
  weights_of <- function(n, kind) switch(kind + 1,
    NULL, runif(n), replace(runif(n), seq(1, n, 3), 0),
    replace(runif(n), seq(2, n, 4), -1), rep(1e-7, n),
    replace(runif(n), seq(1, n, 5), NaN), sample(1:3, n, TRUE))
  set.seed(31)
  lapply(cases, function(cs) {
    n <- cs$n
    cols <- random_columns(n, cs$p)
    set <- rankCandidates(cols, threads = threads, na = "position")
    e <- random_evaluator(n, cs$before)
    w <- weights_of(n, cs$w)
    invisible(scoreCandidates(e, set, w, threads = threads, na = "position"))
    for (k in seq_len(cs$add))
      e$addScal(if (k %% 3) rnorm(n) else round(rnorm(n)))
    if (cs$residual) e$updateResidual(rnorm(n))
    if (isTRUE(cs$switch)) {
      f <- random_evaluator(n, cs$add)
      invisible(scoreCandidates(e, set, w, threads = threads, na = "position"))
      e <- f
    }
    ww <- if (is.null(w)) rep(1, n) else w
    list(batch = scoreCandidates(e, set, w, threads = threads,
                                 na = "position"),
         loop = vapply(cols, function(x) e$evaluate(x, ww), numeric(1)))
  })
}

test_that("later rounds on a ranked set score as the evaluate loop does", {
  got <- later_rounds(later_round_cases)
  for (i in seq_along(got))
    expect_bits(got[[i]]$batch, got[[i]]$loop,
                info = paste("case", i, deparse(later_round_cases[[i]])))
  # Every build of the pass over several candidates (wider vectors where the
  # processor has them, and the portable build) gives the same bits.
  skip_on_cran()
  dir <- tempfile("tavu-vectors")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  define <- function(name)
    paste(name, "<-", paste(deparse(get(name)), collapse = "\n"))
  writeLines(c("suppressMessages(library(TAVU))",
               define("new_evaluator"), define("random_columns"),
               define("random_evaluator"),
               define("later_rounds"),
               "args <- commandArgs(TRUE)",
               "saveRDS(later_rounds(readRDS(args[1]), 1), args[2])"),
             script)
  saveRDS(later_round_cases, file.path(dir, "cases.rds"))
  for (build in c("portable", "avx2", "")) {
    out <- file.path(dir, paste0("out-", build, ".rds"))
    system2(file.path(R.home("bin"), "Rscript"),
            shQuote(c(script, file.path(dir, "cases.rds"), out)),
            env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    paste0("TAVU_VECTORS=", build)))
    child <- readRDS(out)
    for (i in seq_along(got))
      expect_bits(child[[i]]$batch, got[[i]]$batch,
                  info = paste("build", build, "case", i))
  }
})
