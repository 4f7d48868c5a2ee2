# Candidates in a matrix of the Matrix package score and rank as the dense
# matrix does, bit for bit, a block of columns made dense at a time.

# A random sparse matrix whose stored entries hold what the score's edge
# cases are made of: ties, NA, NaN, infinities, signed zeros stored
# explicitly, empty and full columns.
random_sparse <- function(n, p) {
  cols <- lapply(seq_len(p), function(j) {
    x <- numeric(n)
    k <- switch(j %% 5 + 1, 0, n, max(1, n %/% 10), n %/% 2, 3)
    at <- sample(n, min(n, k))
    x[at] <- switch(j %% 4 + 1, rnorm(length(at)), round(rnorm(length(at))),
                    sample(c(NA, NaN, Inf, -Inf, -0, 1), length(at), TRUE),
                    sample(c(-2, 2), length(at), TRUE))
    list(i = at, x = x[at])
  })
  Matrix::sparseMatrix(
    i = unlist(lapply(cols, `[[`, "i")),
    j = rep(seq_len(p), vapply(cols, function(c) length(c$i), 1L)),
    x = unlist(lapply(cols, `[[`, "x")), dims = c(n, p),
    dimnames = list(NULL, paste0("c", seq_len(p))))
}

test_that("sparse candidates score and rank as the dense matrix does", {
  skip_if_not_installed("Matrix")
  set.seed(31)
  for (n in c(1, 9, 200, 3001)) {
    S <- random_sparse(n, 23)
    D <- as.matrix(S)
    e <- new(ScalEvaluator, replace(round(rnorm(n), 1), 1, NA))
    e$addScal(rnorm(n))
    w <- replace(runif(n), seq_len(n) %% 7 == 0, 0)
    forms <- list(dgC = S, dgT = methods::as(S, "TsparseMatrix"),
                  dge = methods::as(S, "unpackedMatrix"))
    for (threads in 1:2) for (form in names(forms)) {
      info <- sprintf("n = %d, %s, threads = %d", n, form, threads)
      # A budget of three columns a block cuts the batch into several.
      withr::local_options(TAVU.keyedBytes = 3 * 8 * n)
      expect_bits(scoreCandidates(e, forms[[form]], w, threads),
                  scoreCandidates(e, D, w, threads), info = info)
      set <- rankCandidates(forms[[form]], threads)
      dense <- rankCandidates(D, threads)
      expect_identical(as.list(set), as.list(dense), info = info)
      expect_bits(scoreCandidates(e, set, w, threads),
                  scoreCandidates(e, D, w, threads), info = info)
      expect_bits(scoreCandidates(e, forms[[form]], w, threads,
                                  na = "complete"),
                  scoreCandidates(e, D, w, threads, na = "complete"),
                  info = info)
    }
  }
})

test_that("logical, pattern and symmetric sparse matrices score as their dense values", {
  skip_if_not_installed("Matrix")
  set.seed(32)
  n <- 60
  e <- new(ScalEvaluator, rnorm(n))
  S <- random_sparse(n, n)
  cases <- list(
    logical = S != 0,
    pattern = methods::as(S, "nMatrix"),
    symmetric = Matrix::forceSymmetric(S))
  for (case in names(cases)) {
    D <- as.matrix(cases[[case]])
    storage.mode(D) <- "double"
    expect_bits(scoreCandidates(e, cases[[case]], threads = 1),
                scoreCandidates(e, D, threads = 1), info = case)
  }
})

test_that("the blocks of a sparse batch hold the budget, one column at least per thread", {
  withr::local_options(TAVU.keyedBytes = 8 * 100 * 4)
  blocks <- TAVU:::sparseBlocks(100, 10, 1)
  expect_identical(lengths(blocks, use.names = FALSE), c(4L, 4L, 2L))
  expect_identical(unlist(blocks, use.names = FALSE), 1:10)
  expect_identical(lengths(TAVU:::sparseBlocks(1e9, 5, 2), use.names = FALSE),
                   c(2L, 2L, 1L))
  expect_identical(TAVU:::sparseBlocks(100, 0, 1), list())
})

test_that("sparse batches are checked as dense ones are, and score under future", {
  skip_if_not_installed("Matrix")
  set.seed(33)
  S <- random_sparse(30, 4)
  e <- new(ScalEvaluator, rnorm(30))
  f <- new(ScalEvaluator, rnorm(31))
  expect_error(scoreCandidates(f, S),
               "the columns of 'candidates' must have the same length as the residual (30 vs 31)",
               fixed = TRUE)
  # Ranked for the complete rule, with the rows of its stored NAs.
  S[3, 2] <- NA
  D <- as.matrix(S)
  expect_identical(scoreCandidates(e, rankCandidates(S), threads = 1),
                   scoreCandidates(e, rankCandidates(D), threads = 1))
  expect_identical(scoreCandidates(e, rankCandidates(S), threads = 1),
                   scoreCandidates(e, D, threads = 1))
  expect_identical(scoreCandidates(e, S[, 0]), numeric(0))
  expect_identical(length(rankCandidates(S[, 0])), 0L)
  skip_if_not_installed("future")
  future::plan(future::sequential)
  expect_error(scoreCandidates(f, S, future = TRUE),
               "the columns of 'candidates' must have the same length as the residual (30 vs 31)",
               fixed = TRUE)
  expect_bits(scoreCandidates(e, S, future = TRUE, chunks = 3),
              scoreCandidates(e, as.matrix(S)))
})
