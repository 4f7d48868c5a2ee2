# Candidate sets answer as the list of their candidates would; evaluators
# and the thread count are read through documented functions.

test_that("a ranked set answers length(), names(), [[, $ and [ by its candidates", {
  set.seed(34)
  X <- cbind(a = rnorm(12), b = round(rnorm(12)), c = c(NA, rnorm(11)))
  for (na in c("position", "complete")) {
    set <- rankCandidates(X, threads = 1, na = na)
    expect_identical(length(set), 3L)
    expect_identical(names(set), c("a", "b", "c"))
    expect_identical(candidateLength(set), 12)
    expect_null(set$zz)
    expect_null(set[["zz"]])
    expect_error(set[[4]], "subscript out of bounds")
    expect_identical(names(set[c("c", "a")]), c("c", "a"))
    expect_identical(names(rev(set)), c("c", "b", "a"))
    expect_identical(set[[2]], set$b)
    expect_identical(names(as.list(set)), names(set))
    expect_error(set$a <- 1, "cannot be changed in place")
    expect_error(set[[1]] <- 1, "cannot be changed in place")
    expect_error(set[1] <- 1, "cannot be changed in place")
    renamed <- set
    names(renamed) <- c("x", "y", "z")
    e <- new(ScalEvaluator, rnorm(12))
    expect_identical(unname(scoreCandidates(e, renamed, threads = 1, na = na)),
                     unname(scoreCandidates(e, set, threads = 1, na = na)))
    expect_identical(names(scoreCandidates(e, renamed, threads = 1, na = na)),
                     c("x", "y", "z"))
  }
  set <- rankCandidates(X, threads = 1, na = "position")
  for (j in colnames(X))
    expect_identical(set[[j]], list(ranks = tiedRanks(X[, j]),
                                    magnitudes = tiedRanks(abs(X[, j]))))
  expect_identical(rankCandidates(X, na = "complete")$c,
                   c(set$c, list(missing = which(is.na(X[, "c"])))))
  unnamed <- rankCandidates(unname(X), threads = 1, na = "position")
  expect_null(names(unnamed))
  expect_identical(unnamed[[3]], set$c)
  # A set read back from a file is the same list of candidates.
  expect_identical(as.list(unserialize(serialize(set, NULL))), as.list(set))
})

test_that("ranks stored as unsigned 32-bit integers read back whole", {
  # Twice a rank from 2^30 on does not fit a signed integer: R reads those
  # bits as negative, and 2^31 as NA.
  stored <- c(2L, 3L, NA, -2L, -1L)
  expect_identical(TAVU:::storedRanks(stored),
                   c(1, 1.5, 2^30, 2^31 - 1, 2^31 - 0.5))
  expect_identical(TAVU:::storedRanks(c(1, 2.5)), c(1, 2.5))
})

test_that("an evaluator's n and scal count are read without printing it", {
  e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
  expect_identical(c(candidateLength(e), scalCount(e)), c(5, 0))
  e$addScal(1:5)
  d <- e$copy()
  d$addScal(5:1)
  expect_identical(c(scalCount(e), scalCount(d)), c(1L, 2L))
  # A restored evaluator answers before it is rebuilt.
  back <- unserialize(serialize(d, NULL))
  expect_identical(c(candidateLength(back), scalCount(back)), c(5, 2))
  expect_error(scalCount(1:5), "'evaluator' must be a ScalEvaluator")
  expect_error(candidateLength(list()), "'x' must be a ScalEvaluator")
})

test_that("tavuThreads() gives the count a batch call uses", {
  withr::local_envvar(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = "",
                      OMP_NUM_THREADS = "")
  withr::local_options(TAVU.threads = 3)
  expect_identical(tavuThreads(), min(3L, TAVU:::resolveThreads(3)))
  expect_identical(tavuThreads(tasks = 1), 1L)
  expect_identical(tavuThreads(1), 1L)
  withr::local_envvar(OMP_THREAD_LIMIT = "1")
  expect_identical(tavuThreads(8), 1L)
  expect_error(tavuThreads(0), "'threads' must be")
  expect_error(tavuThreads(2, tasks = NA), "'tasks' must be")
})
