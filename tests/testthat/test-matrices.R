# The matrix forms of weightedCov(), weightedR() and weightedRho(): every
# entry identical() to the two-vector call on its two columns (itself checked
# against the slow reference in test-reference.R), on shapes that cross the
# blocks of columns and the chunks of rows the kernel works in; the same
# matrix at every thread count; and sparse matrices of the Matrix package
# identical() to their dense form.

stats3 <- list(weightedCov = weightedCov, weightedR = weightedR,
               weightedRho = weightedRho)

# n x p values with ties, NA, NaN, +-0 and +-Inf, `missing` the share of NA
# and NaN; some columns constant, some clean.
column_values <- function(n, p, missing) {
  cols <- lapply(seq_len(p), function(j) {
    kind <- sample(c("ties", "normal", "specials", "constant", "clean"), 1)
    v <- switch(kind,
      ties = sample(c(-2, -0, 0, 0.5, 3), n, TRUE),
      normal = rnorm(n),
      specials = sample(c(round(rnorm(n), 1), -0, 0, Inf, -Inf), n, TRUE),
      constant = rep(sample(c(0.1, -0, 7), 1), n),
      clean = runif(n))
    if (kind != "clean") {
      v[runif(n) < missing / 2] <- NA
      v[runif(n) < missing / 2] <- NaN
    }
    v
  })
  matrix(as.double(unlist(cols)), n, p)
}

# Weights of one kind: unit, positive, with zeros and negatives, with NA.
row_weights <- function(n) {
  switch(sample(4, 1),
    rep(1, n),
    runif(n, 0.1, 3),
    sample(c(runif(n), 0, -0.5, 2), n, TRUE),
    replace(runif(n), runif(n) < 0.05, NA))
}

# The matrix of f over the column pairs, one two-vector call per entry.
pairwise_matrix <- function(f, X, Y, w, na.rm) {
  out <- matrix(NA_real_, ncol(X), ncol(Y))
  for (i in seq_len(ncol(X))) for (j in seq_len(ncol(Y)))
    out[i, j] <- f(X[, i], Y[, j], w, na.rm = na.rm)
  out
}

test_that("every entry is the two-vector call on its columns, at any thread count", {
  set.seed(41)
  for (k in 1:30) {
    # Rows around the chunks of 64, columns around the blocks of 16 and 32.
    n <- sample(c(0, 1, 2, 5, 63, 64, 65, 150), 1)
    p <- sample(c(1:5, 15:17, 31:34), 1)
    q <- sample(c(1:3, 17, 33), 1)
    missing <- sample(c(0, 0, 0.02, 0.2), 1)
    X <- column_values(n, p, missing)
    Y <- column_values(n, q, missing)
    w <- row_weights(n)
    for (f in names(stats3)) for (na.rm in c(FALSE, TRUE)) {
      info <- sprintf("%s, case %d (n = %d, p = %d, q = %d), na.rm = %s", f, k,
                      n, p, q, na.rm)
      square <- pairwise_matrix(stats3[[f]], X, X, w, na.rm)
      cross <- pairwise_matrix(stats3[[f]], X, Y, w, na.rm)
      for (threads in c(1, 3)) {
        expect_identical(stats3[[f]](X, w = w, na.rm = na.rm,
                                     threads = threads), square, label = info)
        expect_identical(stats3[[f]](X, Y, w, na.rm = na.rm,
                                     threads = threads), cross, label = info)
      }
    }
  }
})

test_that("small matrices agree with the slow reference, entry by entry", {
  set.seed(42)
  refs <- list(weightedCov = ref_weighted_cov, weightedR = ref_weighted_r,
               weightedRho = ref_weighted_rho)
  for (k in 1:6) {
    n <- sample(c(3, 9, 70), 1)
    X <- column_values(n, 5, 0.05)
    w <- row_weights(n)
    w[is.na(w)] <- 1
    for (f in names(stats3)) {
      want <- matrix(NA_real_, 5, 5)
      for (i in 1:5) for (j in 1:5) want[i, j] <- refs[[f]](X[, i], X[, j], w)
      expect_bits(stats3[[f]](X, w = w, threads = 2), want,
                  info = sprintf("%s, case %d", f, k))
    }
  }
})

test_that("a sparse matrix gives the bits of its dense form", {
  skip_if_not_installed("Matrix")
  set.seed(43)
  sparse_of <- function(n, p, density) {
    nnz <- round(n * p * density)
    cells <- sample(n * p, nnz)
    x <- sample(c(round(rnorm(nnz), 1), -0, 0, Inf, -Inf, NA, NaN), nnz, TRUE)
    M <- Matrix::sparseMatrix(i = (cells - 1) %% n + 1,
                              j = (cells - 1) %/% n + 1, x = x,
                              dims = c(n, p))
    # An empty column and a full one.
    if (p > 2) {
      M[, 1] <- 0
      M[, 2] <- rnorm(n)
    }
    M
  }
  for (k in 1:12) {
    n <- sample(c(1, 10, 64, 65, 200), 1)
    p <- sample(c(3, 6, 20, 35), 1)
    M <- sparse_of(n, p, sample(c(0.05, 0.3, 0.9), 1))
    N <- sparse_of(n, 4, 0.2)
    D <- as.matrix(M)
    w <- row_weights(n)
    for (f in names(stats3)) for (na.rm in c(FALSE, TRUE)) {
      info <- sprintf("%s, case %d, na.rm = %s", f, k, na.rm)
      g <- function(...) stats3[[f]](..., na.rm = na.rm, threads = 2)
      expect_identical(g(M, w = w), g(D, w = w), label = info)
      expect_identical(g(M, w = w), stats3[[f]](D, w = w, na.rm = na.rm,
                                               threads = 1), label = info)
      expect_identical(g(M, N, w), g(D, as.matrix(N), w), label = info)
      expect_identical(g(D, N, w), g(D, as.matrix(N), w), label = info)
    }
  }
  # Long sparse columns, ranked from their table of few values.
  n <- 70000
  M <- Matrix::sparseMatrix(i = sample(n, 3000), j = rep(1:3, 1000),
                            x = round(rnorm(3000), 1), dims = c(n, 3))
  w <- runif(n)
  expect_identical(weightedRho(M, w = w, threads = 2),
                   weightedRho(as.matrix(M), w = w, threads = 2))
  # Other sparse classes are converted; names become the dimnames.
  S <- sparse_of(30, 4, 0.3)
  colnames(S) <- letters[1:4]
  for (f in stats3) {
    expect_identical(f(methods::as(S, "TsparseMatrix")), f(as.matrix(S)))
    expect_identical(f(S != 0), f(as.matrix(S != 0) + 0))
  }
})

test_that("sums carried over blocks of rows and groups of tasks keep their bits", {
  skip_if_not_installed("Matrix")
  set.seed(44)
  # Long enough that the pair sums take the rows in more than one block of
  # 64-row chunks (n not a multiple of 64), and wide enough that the tasks
  # of the square form go in more than one group.
  for (shape in list(c(30001, 40), c(150, 760))) {
    n <- shape[1]
    p <- shape[2]
    X <- column_values(n, p, 0)
    X[n - 1, 7] <- NaN
    S <- methods::as(X * (runif(n * p) < 0.1), "CsparseMatrix")
    D <- as.matrix(S)
    Y <- column_values(n, 3, 0)
    w <- row_weights(n)
    w[is.na(w)] <- 1
    pairs <- rbind(c(1, 1), c(1, p), c(p, p), c(7, 8),
                   cbind(sample(p, 20), sample(p, 20)))
    for (f in names(stats3)) {
      g <- stats3[[f]]
      info <- sprintf("%s, n = %d, p = %d", f, n, p)
      square <- g(X, w = w, threads = 4)
      cross <- g(X, Y, w, threads = 4)
      expect_identical(g(X, w = w, threads = 1), square, label = info)
      expect_identical(g(X, Y, w, threads = 1), cross, label = info)
      for (k in seq_len(nrow(pairs))) {
        i <- pairs[k, 1]
        j <- pairs[k, 2]
        expect_identical(square[i, j], g(X[, i], X[, j], w), label = info)
      }
      for (j in 1:3)
        expect_identical(cross[p, j], g(X[, p], Y[, j], w), label = info)
      expect_identical(g(S, w = w, threads = 4), g(D, w = w, threads = 1),
                       label = info)
      expect_identical(g(S, Y, w, threads = 4), g(D, Y, w, threads = 1),
                       label = info)
    }
  }
})

test_that("the routine refuses a dgCMatrix whose slots would be read out of bounds", {
  skip_if_not_installed("Matrix")
  M <- Matrix::sparseMatrix(i = c(1, 3, 2, 4), j = c(1, 1, 2, 2),
                            x = c(1, 2, 3, 4), dims = c(5, 2))
  w <- rep(1, 5)
  broken <- list(
    row_past_end = function(m) { m@i[2] <- 5L; m },
    negative_row = function(m) { m@i[1] <- -1L; m },
    rows_unsorted = function(m) { m@i[1:2] <- c(2L, 0L); m },
    starts_short = function(m) { m@p <- m@p[-3]; m },
    starts_past_end = function(m) { m@p[3] <- 9L; m },
    values_short = function(m) { m@x <- m@x[-1]; m })
  for (b in names(broken)) {
    m <- broken[[b]](M)
    expect_error(.Call(TAVU_statMatrix, m, NULL, w, 1L, FALSE, 1L),
                 "dgCMatrix", label = b)
  }
  expect_identical(.Call(TAVU_statMatrix, M, NULL, w, 1L, FALSE, 1L),
                   unname(weightedR(as.matrix(M))))
})
