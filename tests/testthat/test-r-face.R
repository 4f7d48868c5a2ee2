# The R face of the statistics: arguments refused with errors that name them,
# na.rm, and the matrix forms. Every result is compared with identical()
# against the same function on the subset, or column by column: the two-vector
# calls are the reference, checked against slow ones in test-reference.R.

# Values with ties, NA, NaN, infinities and both zeros, n of them.
messy <- function(n, missing = 0.15) {
  v <- sample(c(round(rnorm(n), 1), -0, 0, Inf, -Inf), n, replace = TRUE)
  v[runif(n) < missing / 2] <- NA
  v[runif(n) < missing / 2] <- NaN
  v
}
weights <- function(n, missing = 0.1) {
  w <- sample(c(runif(n, 0.1, 3), 0, -0.5), n, replace = TRUE)
  w[runif(n) < missing] <- NA
  w
}
int64 <- function(v) structure(as.double(v), class = "integer64")

test_that("the R functions name the argument they refuse, and what it got", {
  cases <- list(
    list(quote(weightedMean(1:3, letters[1:3])),
         "'w' must be a numeric vector (double, integer or logical), not a character vector"),
    list(quote(weightedMean(mtcars["mpg"])), "'x' must be a numeric vector (double, integer or logical), not a data frame"),
    list(quote(weightedVar(list(1, 2))), "'x' must be a numeric vector (double, integer or logical), not a list"),
    list(quote(weightedCov(1:3, NULL)), "'y' must be a numeric vector (double, integer or logical), not NULL"),
    list(quote(weightedR(1:3, 1:3, sum)), "'w' must be a numeric vector (double, integer or logical), not a function"),
    list(quote(weightedRho(globalenv(), 1:3)), "'x' must be a numeric vector (double, integer or logical), not an environment"),
    list(quote(tiedRanks(quote(a))), "'x' must be a numeric vector (double, integer or logical), not a name"),
    list(quote(weightedRho(mtcars["mpg"], mtcars$hp)), "'x' must be a numeric vector (double, integer or logical), not a data frame"),
    list(quote(weightedMean(factor(c(10, 20)))), "'x' is a factor, whose level codes"),
    list(quote(weightedVar(1:3, factor(1:3))), "'w' is a factor"),
    list(quote(weightedCov(1:3, factor(1:3))), "'y' is a factor"),
    list(quote(tiedRanks(factor(3:1))), "'x' is a factor"),
    list(quote(weightedMean(int64(c(1, 2, 3, 10)))), "'x' is a bit64 integer64 vector, whose bits would be read as doubles"),
    list(quote(weightedRho(1:4, 1:4, int64(rep(1, 4)))), "'w' is a bit64 integer64 vector"),
    list(quote(weightedR(1:3)), "argument 'y' is missing: give 'y', or give 'x' as a matrix or data frame"),
    list(quote(weightedMean(1:3, na.rm = NA)), "'na.rm' must be TRUE or FALSE"),
    list(quote(weightedRho(1:3, 1:3, na.rm = c(TRUE, TRUE))), "'na.rm' must be TRUE or FALSE"),
    list(quote(weightedCov(mtcars[1:2], na.rm = "yes")), "'na.rm' must be TRUE or FALSE"),
    list(quote(weightedMean(c(1, NA, 3), c(1, 1), na.rm = TRUE)), "'w' must have the same length as 'x' (2 vs 3)"),
    list(quote(weightedRho(1:3, 1:4, na.rm = TRUE)), "'y' must have the same length as 'x' (4 vs 3)"),
    list(quote(weightedCov(mtcars[1:2], w = 1:3)), "'w' must have one weight per row of 'x' (3 vs 32)"),
    list(quote(weightedR(mtcars[1:2], as.matrix(mtcars[1:3, 1:2]))), "'y' must have as many rows as 'x' (3 vs 32)"),
    list(quote(weightedRho(iris)), "column 'Species' of 'x' is a factor"),
    list(quote(weightedR(mtcars[1:2], data.frame(a = letters[1:32]))), "column 'a' of 'y' must be a numeric vector (double, integer or logical), not a character vector"),
    list(quote(weightedCov(matrix(letters[1:4], 2))), "'x' must be a numeric vector (double, integer or logical), not a character vector"),
    list(quote(weightedR(mtcars[1:2], threads = 0)), "'threads' must be a single positive whole number")
  )
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err) == cs[[2]] ||
                       startsWith(conditionMessage(err), cs[[2]]), TRUE,
                     label = paste(deparse(cs[[1]]), "->", conditionMessage(err)))
  }
  # The call in the message is the user's, not a helper's.
  err <- tryCatch(weightedMean(1:3, letters[1:3]), error = identity)
  expect_identical(conditionCall(err), quote(weightedMean(1:3, letters[1:3])))
})

test_that("complex and raw are still read as the entry points read them", {
  x <- c(1, 0, 3, 2)
  expect_identical(weightedMean(as.raw(x)), weightedMean(x))
  expect_identical(suppressWarnings(weightedRho(x + 1i, 4:1)), weightedRho(x, 4:1))
  expect_identical(tiedRanks(as.raw(x)), tiedRanks(x))
})

test_that("na.rm = TRUE gives the bits of the call on the complete elements", {
  set.seed(11)
  two <- list(weightedMean = weightedMean, weightedVar = weightedVar)
  three <- list(weightedCov = weightedCov, weightedR = weightedR,
                weightedRho = weightedRho)
  for (k in 1:60) {
    n <- sample(c(0:5, 20, 60, 300), 1)
    x <- messy(n)
    y <- messy(n)
    w <- weights(n)
    if (k %% 5 == 0) x <- as.integer(ifelse(is.finite(x), round(x * 3), NA))
    if (k %% 7 == 0) y <- rep(NA_real_, n)
    kxw <- !is.na(x) & !is.na(w)
    kxyw <- kxw & !is.na(y)
    for (f in names(two)) {
      expect_identical(two[[f]](x, w, na.rm = TRUE), two[[f]](x[kxw], w[kxw]),
                       label = sprintf("%s, case %d", f, k))
      expect_identical(two[[f]](x, w), two[[f]](x, w, na.rm = FALSE))
      expect_identical(two[[f]](x, na.rm = TRUE), two[[f]](x[!is.na(x)]))
    }
    for (f in names(three)) {
      expect_identical(three[[f]](x, y, w, na.rm = TRUE),
                       three[[f]](x[kxyw], y[kxyw], w[kxyw]),
                       label = sprintf("%s, case %d", f, k))
      kxy <- !is.na(x) & !is.na(y)
      expect_identical(three[[f]](x, y, na.rm = TRUE),
                       three[[f]](x[kxy], y[kxy]))
      expect_identical(three[[f]](x, y, w), three[[f]](x, y, w, na.rm = FALSE))
    }
  }
  # The default keeps the entry points' bits, NA and position ranks included.
  x <- c(1, NA, 3, 4, 2)
  y <- c(2, 1, 4, 3, 5)
  expect_identical(weightedRho(x, y), .Call(TAVU_weightedRho, x, y, rep(1, 5)))
  expect_identical(weightedRho(x, y, na.rm = TRUE), weightedRho(x[-2], y[-2]))
  expect_identical(weightedMean(c(NA, NaN), na.rm = TRUE), 0)
  expect_identical(weightedVar(c(NA, 1, NaN), na.rm = TRUE), NaN)
})

# The matrix of f over the column pairs, one two-vector call per entry.
by_columns <- function(f, X, Y = X, w, na.rm) {
  X <- as.data.frame(X)
  Y <- as.data.frame(Y)
  out <- matrix(NA_real_, ncol(X), ncol(Y))
  for (i in seq_along(X)) for (j in seq_along(Y))
    out[i, j] <- f(X[[i]], Y[[j]], w, na.rm = na.rm)
  out
}

test_that("matrix forms hold the two-column calls, entry by entry", {
  set.seed(12)
  fs <- list(weightedCov = weightedCov, weightedR = weightedR,
             weightedRho = weightedRho)
  for (k in 1:24) {
    n <- sample(c(0, 1, 7, 40, 120), 1)
    p <- sample(1:6, 1)
    q <- sample(1:4, 1)
    X <- matrix(messy(n * p, missing = sample(c(0, 0.05, 0.3), 1)), n, p)
    Y <- matrix(messy(n * q, missing = sample(c(0, 0.05), 1)), n, q)
    w <- if (k %% 2) weights(n, missing = 0.05) else runif(n)
    for (f in names(fs)) for (na.rm in c(FALSE, TRUE)) {
      label <- sprintf("%s, case %d, na.rm = %s", f, k, na.rm)
      want <- by_columns(fs[[f]], X, X, w, na.rm)
      expect_identical(fs[[f]](X, w = w, na.rm = na.rm, threads = 1), want,
                       label = label)
      expect_identical(fs[[f]](X, w = w, na.rm = na.rm, threads = 2), want,
                       label = label)
      expect_identical(fs[[f]](X, Y, w, na.rm = na.rm, threads = 2),
                       by_columns(fs[[f]], X, Y, w, na.rm), label = label)
    }
  }
  # Long columns of few values, ranked from their table, with missing
  # values in each that na.rm leaves out pair by pair.
  n <- 70000
  X <- cbind(round(rnorm(n), 1), sample(1:5, n, TRUE) + 0, rnorm(n))
  X[sample(length(X), 60)] <- NA
  w <- runif(n)
  for (na.rm in c(FALSE, TRUE))
    expect_identical(weightedRho(X, w = w, na.rm = na.rm, threads = 2),
                     by_columns(weightedRho, X, X, w, na.rm),
                     label = paste("long tied columns, na.rm =", na.rm))
})

test_that("matrix forms take data frames, name the dimensions, default to unit weights", {
  d <- mtcars[c("mpg", "cyl", "am", "wt")]
  d$cyl <- as.integer(d$cyl)
  d$am <- d$am == 1
  w <- rep(1, nrow(d))
  for (f in list(weightedCov, weightedR, weightedRho)) {
    m <- by_columns(f, d, d, w, FALSE)
    dimnames(m) <- list(names(d), names(d))
    expect_identical(f(d), m)
    expect_identical(f(as.matrix(d)), m)
    cross <- f(d, as.matrix(mtcars[c("hp", "qsec")]), w = mtcars$drat)
    m <- by_columns(f, d, mtcars[c("hp", "qsec")], mtcars$drat, FALSE)
    dimnames(m) <- list(names(d), c("hp", "qsec"))
    expect_identical(cross, m)
  }
  expect_null(dimnames(weightedR(matrix(1:6, 3))))
  expect_identical(dimnames(weightedR(matrix(1:6, 3), mtcars[1:3, 1:2])),
                   list(NULL, c("mpg", "cyl")))
  expect_identical(weightedCov(matrix(0, 0, 0)), matrix(0, 0, 0))
  expect_identical(weightedR(matrix(numeric(), 0, 2)), matrix(NaN, 2, 2))
  # A matrix beside a vector is read as the vector of its elements, as before.
  expect_identical(weightedR(matrix(1:6, 3), c(6, 1:5)), weightedR(1:6, c(6, 1:5)))
  # As cor() and cov.wt() give them, up to rounding.
  expect_equal(weightedR(mtcars), cor(mtcars))
  expect_equal(weightedRho(mtcars), cor(mtcars, method = "spearman"))
  expect_equal(weightedCov(mtcars, w = mtcars$wt),
               cov.wt(mtcars, mtcars$wt)$cov)
})

# The score of candidate x on the rows where x, the residual, every scal and
# the weight are present, by an evaluator built from those rows alone.
complete_score <- function(residual, scals, x, w) {
  keep <- !is.na(residual) & !is.na(x) & !is.na(w)
  for (s in scals) keep <- keep & !is.na(s)
  new_evaluator(residual[keep], lapply(scals, function(s) s[keep]))$evaluate(
    x[keep], w[keep])
}

test_that("na = \"complete\" scores as an evaluator of the complete rows alone", {
  set.seed(13)
  for (k in 1:40) {
    n <- sample(c(2, 9, 40, 150), 1)
    holes <- function(v, rate = runif(1, 0, 0.3)) {
      v[runif(n) < rate] <- sample(c(NA, NaN), 1)
      v
    }
    residual <- holes(round(rnorm(n), sample(0:2, 1)))
    scals <- replicate(sample(0:3, 1), holes(abs(rnorm(n)), 0.1),
                       simplify = FALSE)
    # Most candidates miss the residual's rows only, some miss rows of
    # their own, some none.
    X <- sapply(1:sample(1:6, 1), function(j) {
      x <- round(rnorm(n), sample(0:2, 1))
      switch(j %% 3 + 1, holes(x), replace(x, is.na(residual), NA), x)
    })
    colnames(X) <- paste0("c", seq_len(ncol(X)))
    w <- if (k %% 3) NULL else holes(runif(n, 0, 2), 0.1)
    e <- new_evaluator(residual, scals)
    before <- scoreCandidates(e, X, w, threads = 1)
    want <- vapply(colnames(X), function(j)
      complete_score(residual, scals, X[, j], if (is.null(w)) rep(1, n) else w),
      numeric(1))
    label <- sprintf("case %d", k)
    expect_identical(scoreCandidates(e, X, w, threads = 2, na = "complete"),
                     want, label = label)
    expect_identical(scoreCandidates(e, as.data.frame(X), w, threads = 1,
                                     na = "complete"), want, label = label)
    expect_identical(scoreCandidates(e, lapply(as.data.frame(X), identity), w,
                                     na = "complete", threads = 1),
                     want, label = label)
    set <- unserialize(serialize(rankCandidates(X, na = "complete"), NULL))
    expect_identical(scoreCandidates(e, set, w, threads = 2, na = "complete"),
                     want, label = label)
    # Again from what the set keeps, and from a copy read back.
    expect_identical(scoreCandidates(e, set, w, threads = 1, na = "complete"),
                     want, label = label)
    set <- unserialize(serialize(set, NULL))
    expect_identical(scoreCandidates(e, set, w, threads = 1, na = "complete"),
                     want, label = label)
    # The evaluator is left as it was.
    expect_identical(scoreCandidates(e, X, w, threads = 1), before)
  }
})

test_that("a set ranked for na = \"complete\" follows a selection loop", {
  set.seed(14)
  n <- 80
  r <- rnorm(n)
  r[sample(n, 10)] <- NA
  X <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, letters[1:5]))
  X[sample(n, 4), 2] <- NaN
  set <- rankCandidates(X, na = "complete")
  e <- new(ScalEvaluator, r)
  scals <- list()
  for (round in 1:3) {
    want <- vapply(colnames(X), function(j)
      complete_score(r, scals, X[, j], rep(1, n)), numeric(1))
    expect_identical(scoreCandidates(e, set, na = "complete", threads = 2), want)
    best <- names(which.max(want))
    scals <- c(scals, list(abs(X[, best])))
    e$addScal(abs(X[, best]))
    r <- r + rnorm(n) / 10
    if (round == 2) r[1:3] <- NA
    e$updateResidual(r)
  }
  expect_output(print(set), "5 candidates of n = 80 \\(na = \"complete\"\\)")
  # Chunks of the set score as the whole does.
  whole <- scoreCandidates(e, set, na = "complete", threads = 1)
  expect_identical(c(scoreCandidates(e, set[c("d", "a")], na = "complete"),
                     scoreCandidates(e, set[-c(1, 4)], na = "complete")),
                   whole[c("d", "a", "b", "c", "e")])
  expect_identical(scoreCandidates(e, set[0], na = "complete"),
                   stats::setNames(numeric(0), character(0)))
  expect_error(set["z"], "undefined candidates")
})

test_that("na = \"complete\" takes missing rows out of the score, not into it", {
  n <- 50
  id <- cbind(id = seq_len(n))
  e <- new(ScalEvaluator, rep(NA_real_, n))
  expect_identical(scoreCandidates(e, id, threads = 1, na = "position"),
                   c(id = 1))
  expect_identical(scoreCandidates(e, id, threads = 1), c(id = 0))
  expect_identical(scoreCandidates(e, rankCandidates(id), threads = 1),
                   c(id = 0))
  expect_error(scoreCandidates(e, rankCandidates(id, na = "position")),
               "ranked for na = \"position\"")
  expect_error(scoreCandidates(e, list(a = 1:n, b = 1:3), na = "complete"),
               "candidate 'b' must have the same length as the residual (3 vs 50)",
               fixed = TRUE)
  expect_error(scoreCandidates(e, data.frame(a = 1:n, f = factor(1:n)),
                               na = "complete"),
               "candidate 'f' must be a double, integer or logical vector, not a factor",
               fixed = TRUE)
  expect_error(scoreCandidates(e, list(1:n, int64(1:n)), na = "complete"),
               "candidate 2 must be a double, integer or logical vector, not a bit64 integer64 vector",
               fixed = TRUE)
  expect_error(scoreCandidates(e, cbind(1:3), na = "complete"),
               "the columns of 'candidates' must have the same length as the residual (3 vs 50)",
               fixed = TRUE)
  expect_error(scoreCandidates(e, id, w = 1:3, na = "complete"),
               "'w' must have the same length as the residual (3 vs 50)",
               fixed = TRUE)
  expect_identical(scoreCandidates(e, matrix(0, n, 0), na = "complete"),
                   numeric(0))
})

test_that("the matrix routine refuses what its R front would never send", {
  X <- matrix(as.double(1:20), 5)
  w <- rep(1, 5)
  bad <- list(
    list(1:20, NULL, w, 0L, FALSE, 1L), list(X, X[1:4, ], w, 0L, FALSE, 1L),
    list(X, 1:5, w, 0L, FALSE, 1L), list(X, NULL, w[-1], 0L, FALSE, 1L),
    list(X, NULL, 1:5, 0L, FALSE, 1L), list(X, NULL, w, 3L, FALSE, 1L),
    list(X, NULL, w, 0, FALSE, 1L), list(X, NULL, w, 0L, NA, 1L),
    list(X, NULL, w, 0L, FALSE, 0L), list(X, NULL, w, 0L, FALSE, c(1L, 2L)))
  for (args in bad)
    expect_error(do.call(function(...) .Call(TAVU_statMatrix, ...), args))
  expect_identical(.Call(TAVU_statMatrix, X, NULL, w, 1L, FALSE, 2L),
                   unname(weightedR(X)))
})
