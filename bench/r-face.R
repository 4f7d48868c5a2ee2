# Times the matrix forms of weightedCov(), weightedR() and weightedRho()
# beside stats::cov.wt(), stats::cor() and the loop over column pairs they
# replace, and scoreCandidates(na = "complete") beside na = "position" and
# beside evaluators built from the complete rows by hand. Every result is
# first checked against the slow path with identical(). Prints the times.
#
#   Rscript bench/r-face.R           # medians of 5 runs
#   Rscript bench/r-face.R --quick   # of 2
#
# Run it from the package root after installing the package. The machine may
# be shared: times are medians, and the 4-thread figures move with the load.

quick <- "--quick" %in% commandArgs(TRUE)
reps <- if (quick) 2L else 5L
suppressPackageStartupMessages(library(TAVU))
set.seed(1)

seconds <- function(f) {
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}
rows <- list()
row <- function(what, ...) {
  times <- c(...)
  rows[[length(rows) + 1L]] <<- data.frame(
    case = what, contender = names(times), seconds = unname(times))
}

for (dims in list(c(1e4, 20), c(1e3, 100), c(1e5, 10))) {
  n <- dims[1]
  p <- dims[2]
  X <- matrix(rnorm(n * p), n, p)
  w <- runif(n)
  pairs <- function(f) {
    out <- matrix(0, p, p)
    for (i in 1:p) for (j in 1:p) out[i, j] <- f(X[, i], X[, j], w)
    out
  }
  stopifnot(identical(weightedR(X, w = w, threads = 4), pairs(weightedR)),
            identical(weightedRho(X, w = w, threads = 4), pairs(weightedRho)),
            identical(weightedCov(X, w = w, threads = 4), pairs(weightedCov)))
  what <- sprintf("n = %g, p = %g", n, p)
  row(paste(what, "Pearson"),
      `weightedR(X), 1 thread` = seconds(function() weightedR(X, w = w, threads = 1)),
      `weightedR(X), 4 threads` = seconds(function() weightedR(X, w = w, threads = 4)),
      `cov.wt(X, w, cor = TRUE)` = seconds(function() cov.wt(X, w, cor = TRUE)),
      `cor(X), unweighted` = seconds(function() cor(X)),
      `weightedR() over the pairs` = seconds(function() pairs(weightedR)))
  row(paste(what, "Spearman"),
      `weightedRho(X), 1 thread` = seconds(function() weightedRho(X, w = w, threads = 1)),
      `weightedRho(X), 4 threads` = seconds(function() weightedRho(X, w = w, threads = 4)),
      `cor(X, method = "spearman"), unweighted` =
        seconds(function() cor(X, method = "spearman")),
      `weightedRho() over the pairs` = seconds(function() pairs(weightedRho)))
  row(paste(what, "covariance"),
      `weightedCov(X), 1 thread` = seconds(function() weightedCov(X, w = w, threads = 1)),
      `weightedCov(X), 4 threads` = seconds(function() weightedCov(X, w = w, threads = 4)),
      `cov.wt(X, w)` = seconds(function() cov.wt(X, w)))
}

for (dims in list(c(1e4, 200), c(1e5, 50))) {
  n <- dims[1]
  p <- dims[2]
  r <- rnorm(n)
  r[sample(n, n / 4)] <- NA
  scals <- replicate(3, abs(rnorm(n)), simplify = FALSE)
  X <- matrix(rnorm(n * p), n, p)
  # Every candidate with a missing row of its own.
  X2 <- X
  X2[cbind(sample(n, p), seq_len(p))] <- NA
  e <- new(ScalEvaluator, r)
  for (s in scals) e$addScal(s)
  byHand <- function(X) vapply(seq_len(p), function(j) {
    keep <- !is.na(r) & !is.na(X[, j])
    f <- new(ScalEvaluator, r[keep])
    for (s in scals) f$addScal(s[keep])
    f$evaluate(X[keep, j])
  }, 0)
  stopifnot(identical(unname(scoreCandidates(e, X, na = "complete")), byHand(X)),
            identical(unname(scoreCandidates(e, X2, na = "complete")), byHand(X2)))
  what <- sprintf("n = %g, p = %g, 3 scals, a quarter of the residual NA", n, p)
  row(paste(what, "(one pattern)"),
      `na = "complete", 1 thread` =
        seconds(function() scoreCandidates(e, X, na = "complete", threads = 1)),
      `na = "complete", 4 threads` =
        seconds(function() scoreCandidates(e, X, na = "complete", threads = 4)),
      `na = "position", 4 threads` =
        seconds(function() scoreCandidates(e, X, threads = 4)),
      `an evaluator per candidate, by hand` = seconds(function() byHand(X)))
  row(paste(what, "(a pattern per candidate)"),
      `na = "complete", 4 threads` =
        seconds(function() scoreCandidates(e, X2, na = "complete", threads = 4)),
      `an evaluator per candidate, by hand` = seconds(function() byHand(X2)))
  set <- rankCandidates(X, na = "complete")
  loop <- function(cands) {
    f <- new(ScalEvaluator, r)
    for (k in 1:5) {
      s <- scoreCandidates(f, cands, na = "complete", threads = 4)
      f$addScal(abs(X[, which.max(s)]))
      f$updateResidual(r + k / 10)
    }
  }
  row(paste(what, "(5 rounds of a loop)"),
      `the matrix each round` = seconds(function() loop(X)),
      `a set from rankCandidates(na = "complete")` = seconds(function() loop(set)))
}

for (r in rows) {
  cat(r$case[1], "\n")
  cat(sprintf("  %-45s %8.3f s\n", r$contender, r$seconds), sep = "")
}
