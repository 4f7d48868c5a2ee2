# scoreCandidates() under future = TRUE, and candidates given as a function
# of a key: the same scores as the evaluate() loop, bit for bit, whatever the
# chunking, the input form and where the candidates are produced.

# Two local workers for the calling test; the plan in force before is put
# back when the test ends.
local_two_workers <- function(env = parent.frame()) {
  skip_on_cran()
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old), envir = env)
}

test_that("future = TRUE gives the evaluate() scores for every form and chunking", {
  local_two_workers()
  set.seed(11)
  for (case in 1:4) {
    n <- c(17, 200, 1000, 3001)[case]
    p <- c(1, 4, 7, 5)[case]
    e <- random_evaluator(n, scals = c(0, 2, 5, 12)[case])
    cols <- stats::setNames(random_columns(n, p), sprintf("v%02d", seq_len(p)))
    w <- list(NULL, runif(n), c(0, -1, runif(n - 2)), rep(2, n))[[case]]
    X <- do.call(cbind, cols)
    ref <- evaluate_loop(e, cols, w)
    forms <- list(matrix = X, unnamed = unname(X), list = cols,
                  data.frame = as.data.frame(cols),
                  ranked = rankCandidates(X, threads = 1, na = "position"))
    # Each form under another chunking: default, one, two, one per
    # candidate, more chunks than candidates.
    chunkings <- list(NULL, 1, 2, p, p + 5)
    for (f in seq_along(forms)) {
      form <- names(forms)[f]
      chunks <- chunkings[[(f + case) %% 5 + 1]]
      got <- scoreCandidates(e, forms[[form]], w, future = TRUE,
                             chunks = chunks, na = "position")
      want <- if (form == "unnamed") unname(ref) else ref
      expect_identical(got, want,
                       label = sprintf("n = %d, %s, chunks = %s", n, form,
                                       format(chunks)))
    }
    expect_identical(scoreCandidates(e, X, w, threads = 1 + case %% 2,
                                     future = TRUE, na = "position"), ref)
  }
  e <- random_evaluator(40, 1)
  expect_identical(scoreCandidates(e, matrix(0, 40, 0), future = TRUE, na = "position"),
                   numeric(0))
  expect_identical(scoreCandidates(e, list(), future = TRUE, na = "position"), numeric(0))
})

test_that("function candidates are produced where they are scored", {
  local_two_workers()
  set.seed(12)
  n <- 500
  e <- random_evaluator(n, 3)
  cols <- stats::setNames(random_columns(n, 11), paste0("c", 1:11))
  w <- runif(n)
  ref <- evaluate_loop(e, cols, w)
  dir <- tempfile("cands")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE))
  files <- file.path(dir, paste0(names(cols), ".rds"))
  for (j in seq_along(cols)) saveRDS(cols[[j]], files[j])

  # The function reads files named by the key, through a variable and a
  # helper of its own: both travel with it.
  path <- function(key) file.path(dir, paste0(key, ".rds"))
  load <- function(key) readRDS(path(key))

  for (future in c(FALSE, TRUE)) {
    expect_identical(scoreCandidates(e, load, w, keys = names(cols),
                                     future = future, na = "position"), ref)
    expect_identical(scoreCandidates(e, readRDS, w, future = future,
                                     keys = stats::setNames(files, names(cols)), na = "position"),
                     ref)
    # Keys of any kind: a list of numbers, unnamed, gives unnamed scores.
    byIndex <- function(j) cols[[j]]
    expect_identical(scoreCandidates(e, byIndex, w, keys = as.list(1:11),
                                     future = future, chunks = 4, na = "position"),
                     unname(ref))
    expect_identical(scoreCandidates(e, byIndex, w, keys = integer(0),
                                     future = future, na = "position"), numeric(0))
  }
  # Produced in this process without future, on the workers with it.
  parent <- Sys.getpid()
  seen <- new.env()
  mark <- function(key) {
    assign(as.character(key), Sys.getpid(), envir = seen)
    cols[[key]]
  }
  scoreCandidates(e, mark, w, keys = 1:3, na = "position")
  expect_identical(unlist(mget(c("1", "2", "3"), envir = seen),
                          use.names = FALSE), rep(Sys.getpid(), 3))
  onWorker <- function(key) {
    stopifnot(Sys.getpid() != parent)
    cols[[key]]
  }
  expect_identical(scoreCandidates(e, onWorker, w, keys = names(cols),
                                   future = TRUE, na = "position"), ref)
  expect_error(scoreCandidates(e, onWorker, w, keys = names(cols), na = "position"),
               "Sys.getpid")

  # A small budget makes the in-process path score one candidate at a time.
  withr::local_options(TAVU.keyedBytes = 1)
  expect_identical(scoreCandidates(e, load, w, keys = names(cols), na = "position"), ref)
})

test_that("bad keys, chunks and function results are refused, naming them", {
  local_two_workers()
  set.seed(13)
  n <- 30
  e <- random_evaluator(n, 1)
  X <- matrix(rnorm(n * 3), n)
  good <- function(key) X[, key]
  cases <- list(
    list(list(e, good), "'keys' must be given"),
    list(list(e, good, future = TRUE), "'keys' must be given"),
    list(list(e, X, keys = 1:3, future = TRUE), "'keys' is used only"),
    list(list(e, function() 1, keys = 1:3), "function of one argument"),
    list(list(e, good, keys = c(1, NA, 3)), "'keys' must not be NA"),
    list(list(e, good, keys = mean), "'keys' must be a vector"),
    list(list(e, X, future = TRUE, chunks = 0), "'chunks' must be"),
    list(list(e, X, future = TRUE, chunks = 1.5), "'chunks' must be"),
    list(list(e, X, future = TRUE, chunks = NA), "'chunks' must be"),
    list(list(e, X, future = TRUE, chunks = "2"), "'chunks' must be"),
    list(list(e, X, future = TRUE, threads = 0), "'threads' must be"),
    list(list(e, function(k) X, keys = c(a = 1)),
         "for key 'a' it returned a 30 x 3 matrix"),
    list(list(e, function(k) NULL, keys = "b", future = TRUE),
         "for key 'b' it returned NULL"),
    list(list(e, function(k) as.list(X[, 1]), keys = "c", future = TRUE),
         "for key 'c' it returned an object of class 'list'"),
    list(list(e, function(k) stop("no such file: ", k), keys = "d.rds",
              future = TRUE), "no such file: d.rds"),
    # Checked here, before anything is sent: named by place in the batch.
    list(list(e, list(X[, 1], X[, 2], 1:3), future = TRUE, chunks = 3),
         "candidate 3 must have the same length as the residual (3 vs 30)"),
    list(list(e, list(a = X[, 1], b = factor(X[, 2])), future = TRUE),
         "candidate 'b' must be a double, integer or logical vector, not a factor"),
    list(list(e, X[-1, ], future = TRUE),
         "the columns of 'candidates' must have the same length as the residual (29 vs 30)"),
    list(list(e, rankCandidates(X[-1, ], threads = 1), future = TRUE),
         "must have the same length as the residual (29 vs 30)"),
    list(list(e, list("x"), future = TRUE), "must be a double, integer or logical vector"),
    list(list(e, "no-such-shard.tavu", future = TRUE), "'no-such-shard.tavu' cannot be opened"),
    list(list(e, X, w = rep(1, n + 1), future = TRUE),
         "'w' must have the same length as the residual (31 vs 30)"),
    list(list(e, good, w = letters, keys = 1:3, future = TRUE),
         "'w' must be a numeric vector")
  )
  for (case in cases)
    expect_error(do.call(scoreCandidates, case[[1]]), case[[2]],
                 fixed = TRUE)
  # A candidate of the wrong length is named by its key.
  expect_error(scoreCandidates(e, function(k) rnorm(n + k), keys = c(x = 0, y = 2),
                               future = TRUE), "'y'")
  # The evaluator is unchanged after the failures.
  expect_identical(scoreCandidates(e, X, future = TRUE, na = "position"),
                   evaluate_loop(e, lapply(1:3, function(j) X[, j])))
  expect_error(TAVU:::requireFuture("TAVUnoSuchPackage"),
               "install.packages(\"TAVUnoSuchPackage\")", fixed = TRUE)
})
