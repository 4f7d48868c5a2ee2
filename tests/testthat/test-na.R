# The complete-case rule of the batch scorer against evaluators built by hand
# from the complete rows, over the rounds of a selection loop.

# The score of x on the rows where x, the residual, every scal and the weight
# are present, by an evaluator built from those rows alone.
by_hand <- function(residual, scals, x, w) {
  keep <- !is.na(residual) & !is.na(x) & !is.na(w)
  for (s in scals) keep <- keep & !is.na(s)
  e <- new(ScalEvaluator, residual[keep])
  for (s in scals) e$addScal(s[keep])
  e$evaluate(x[keep], w[keep])
}

by_hand_all <- function(residual, scals, X, w)
  vapply(colnames(X), function(j) by_hand(residual, scals, X[, j], w),
         numeric(1))

# Values with ties, signed zeros and infinities, and holes of NA and NaN.
awkward <- function(n, rate) {
  x <- switch(sample(4, 1), rnorm(n), round(rnorm(n), 1), sample(-3:3, n, TRUE),
              c(-0, 0, Inf, -Inf)[sample(4, n, TRUE)] * sample(1:2, n, TRUE))
  x[runif(n) < rate] <- sample(c(NA, NaN), 1)
  x
}

test_that("every round of a loop scores as evaluators of the complete rows", {
  set.seed(28)
  for (case in 1:25) {
    n <- sample(c(3, 12, 60, 300), 1)
    p <- sample(2:9, 1)
    X <- sapply(seq_len(p), function(j) awkward(n, c(0, 0, 0.05, 0.3)[j %% 4 + 1]))
    if (!is.matrix(X)) X <- matrix(X, n)
    colnames(X) <- paste0("x", seq_len(p))
    residual <- awkward(n, sample(c(0, 0, 0.1), 1))
    scals <- list()
    w <- NULL
    e <- new(ScalEvaluator, residual)
    set <- rankCandidates(X, threads = 2)
    for (round in 1:6) {
      ww <- if (is.null(w)) rep(1, n) else w
      want <- by_hand_all(residual, scals, X, ww)
      label <- sprintf("case %d, round %d", case, round)
      threads <- 1 + round %% 3
      expect_identical(scoreCandidates(e, set, w, threads = threads), want,
                       label = label)
      # A repeat call with nothing changed, from what the set keeps.
      expect_identical(scoreCandidates(e, set, w, threads = 1), want,
                       label = label)
      expect_identical(scoreCandidates(e, X, w, threads = threads), want,
                       label = label)
      # The next round: a scal, a residual (sometimes missing other rows),
      # and now and then other weights.
      best <- colnames(X)[sample(p, 1)]
      scal <- abs(X[, best])
      scals <- c(scals, list(scal))
      e$addScal(scal)
      residual <- residual + round(rnorm(n), 1)
      if (round %% 3 == 0) residual[sample(n, 1)] <- NA
      if (round %% 2) e$updateResidual(residual)
      else e <- { f <- new(ScalEvaluator, residual)
                  for (s in scals) f$addScal(s)
                  f }
      if (round == 4) w <- replace(runif(n, 0, 2), sample(n, 1), NA)
      if (round == 5) w <- replace(w, 1, 0)
    }
  }
})

test_that("long candidates with many patterns score as evaluators of the complete rows", {
  # Each candidate its own pattern: holes of 1 to 70 % of the rows (the
  # ranks on the rows counted from the few values off them, or from the
  # rows where those are the fewer), values distinct or tied, and rows that
  # the residual and a scal miss for all of them in the later rounds, where
  # the candidates that miss nothing of their own share one pattern.
  set.seed(2801)
  n <- 3000
  p <- 32
  X <- sapply(seq_len(p), function(j) {
    x <- if (j %% 3 == 0) sample(-20:20, n, TRUE) else rnorm(n)
    if (j <= 12)
      x[sample(n, ceiling(n * c(0.01, 0.05, 0.3, 0.7)[j %% 4 + 1]))] <- NA
    x
  })
  colnames(X) <- paste0("x", seq_len(p))
  set <- rankCandidates(X, threads = 2)
  residual <- rnorm(n)
  scals <- list()
  w <- runif(n)
  e <- new(ScalEvaluator, residual)
  for (round in 1:4) {
    want <- by_hand_all(residual, scals, X, w)
    for (threads in c(1, 3))
      expect_identical(scoreCandidates(e, set, w, threads = threads), want,
                       label = sprintf("round %d, %d threads", round, threads))
    scal <- abs(if (round == 2) round(rnorm(n)) else rnorm(n))
    if (round == 3) scal[sample(n, 40)] <- NA
    scals <- c(scals, list(scal))
    e$addScal(scal)
    residual <- residual + rnorm(n)
    if (round >= 2) residual[sample(n, 25)] <- NA
    e$updateResidual(residual)
  }
})

test_that("a set's kept states follow every change, and copies never share them", {
  set.seed(29)
  n <- 80
  X <- sapply(1:6, function(j) awkward(n, 0.1 * (j %% 2)))
  colnames(X) <- letters[1:6]
  r <- rnorm(n)
  s1 <- abs(rnorm(n))
  e <- new(ScalEvaluator, r)
  e$addScal(s1)
  set <- rankCandidates(X)
  expect_identical(scoreCandidates(e, set), by_hand_all(r, list(s1), X, rep(1, n)))
  # A copy given other values: its own scores, and the original keeps its own.
  X2 <- X
  X2[, "a"] <- -X[, "b"]^3
  X2[, "d"] <- replace(X[, "c"], 1:5, NA)
  edited <- set
  fresh <- rankCandidates(X2)
  other <- rankCandidates(X[, 6:1])
  reordered <- set
  for (part in c("ranks", "magnitudes", "missing")) {
    attr(edited, part) <- attr(fresh, part)
    attr(reordered, part) <- attr(other, part)
  }
  want <- list(by_hand_all(r, list(s1), X, rep(1, n)),
               by_hand_all(r, list(s1), X2, rep(1, n)),
               stats::setNames(by_hand_all(r, list(s1), X[, 6:1], rep(1, n)),
                               letters[1:6]))
  for (k in c(1, 2, 1, 3, 2, 3, 1))
    expect_identical(scoreCandidates(e, list(set, edited, reordered)[[k]]),
                     want[[k]], label = sprintf("copy %d", k))
  # Only the missing rows edited, the ranks being the same vectors: the
  # scores of that set as a fresh copy of it gives them.
  holes <- set
  attr(holes, "missing")[[1]] <- attr(set, "missing")[[1]][-1]
  attempt <- function(s) tryCatch(scoreCandidates(e, s), error = conditionMessage)
  expect_identical(attempt(holes), attempt(unserialize(serialize(holes, NULL))))
  expect_false(identical(attempt(holes), want[[1]]))
  expect_identical(scoreCandidates(e, set), want[[1]])
})

test_that("a set's size counts its ranks and what it keeps", {
  set.seed(30)
  n <- 200
  X <- cbind(a = rnorm(n), b = replace(rnorm(n), 1:9, NA), c = rnorm(n))
  e <- new(ScalEvaluator, rnorm(n))
  set <- rankCandidates(X)
  size <- candidateSetSize(set)
  expect_s3_class(size, "object_size")
  expect_identical(attr(size, "ranks"),
                   as.double(object.size(attr(set, "ranks")) +
                               object.size(attr(set, "magnitudes")) +
                               object.size(attr(set, "missing"))))
  expect_identical(attr(size, "kept"), 0)
  scoreCandidates(e, set)
  expect_gt(attr(candidateSetSize(set), "kept"), 8 * n)
  expect_output(print(set), "3 candidates of n = 200")
  expect_output(print(set), "ranks [0-9.]+ Kb, kept between rounds")
  expect_error(candidateSetSize(X), "'x' must be a candidate set")
})

test_that("a forged set for na = \"complete\" is refused by name", {
  n <- 20
  X <- cbind(a = replace(as.double(1:n), 3, NA), b = rnorm(n))
  e <- new(ScalEvaluator, rnorm(n))
  set <- rankCandidates(X)
  forge <- function(field, value) {
    s <- set
    attr(s, field) <- value
    s
  }
  cases <- list(
    list(forge("ranks", attr(set, "ranks")[-1]), "its ranks do not fit n and p"),
    list(forge("ranks", as.double(attr(set, "ranks"))),
         "its ranks do not fit n and p"),
    list(forge("ranks", replace(attr(set, "ranks"), 1, 1e6L)),
         "its ranks do not fit its missing rows"),
    list(forge("magnitudes", replace(attr(set, "magnitudes"), 5, -1L)),
         "its ranks do not fit its missing rows"),
    list(forge("missing", list(3L)), "its missing rows do not fit p"),
    list(forge("missing", list(c(5L, 3L), integer(0))),
         "its missing rows do not fit n"),
    list(forge("missing", list(c(3L, 21L), integer(0))),
         "its missing rows do not fit n"),
    list(forge("missing", list(3, integer(0))), "its missing rows do not fit n"),
    list(forge("n", 2^52 + 3), "must have the same length as the residual"),
    list(forge("n", 2^40), "must have the same length as the residual"),
    list(forge("cache", NULL), "no cache"))
  for (case in cases)
    expect_error(scoreCandidates(e, case[[1]], threads = 1), case[[2]],
                 fixed = TRUE)
  expect_identical(scoreCandidates(e, set, threads = 1),
                   scoreCandidates(e, X, threads = 1))
})

test_that("the ranks on a pattern's rows give the same bits in every build", {
  # A pattern's rows are ranked sixteen at a time where the processor has
  # AVX-512, one at a time elsewhere; a child held to the portable build
  # (TAVU_VECTORS=portable) must score every round to the same bits.
  skip_on_cran()
  rounds <- function() {
    set.seed(2802)
    n <- 2003
    X <- sapply(1:12, function(j) {
      x <- if (j %% 3 == 0) sample(-9:9, n, TRUE) else rnorm(n)
      x[sample(n, ceiling(n * c(0.002, 0.05, 0.3, 0.6)[j %% 4 + 1]))] <- NA
      x
    })
    set <- rankCandidates(X, threads = 1)
    w <- replace(runif(n), sample(n, 20), 0)
    e <- new(ScalEvaluator, rnorm(n))
    out <- list()
    for (round in 1:4) {
      out[[round]] <- scoreCandidates(e, set, w, threads = 2)
      scal <- abs(if (round == 2) round(rnorm(n)) else rnorm(n))
      if (round == 3) scal[sample(n, 30)] <- NA
      e$addScal(scal)
      residual <- rnorm(n)
      if (round >= 2) residual[sample(n, 15)] <- NA
      e$updateResidual(residual)
    }
    out
  }
  dir <- tempfile("tavu-builds")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.rds")
  writeLines(c("suppressMessages(library(TAVU))",
               paste("rounds <-", paste(deparse(rounds), collapse = "\n")),
               "saveRDS(rounds(), commandArgs(TRUE)[1])"), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(c(script, out)),
          env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                  "TAVU_VECTORS=portable"))
  expect_identical(readRDS(out), rounds())
})
