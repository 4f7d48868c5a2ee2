# What the batch scorer's safety costs and saves, in one process of the
# installed TAVU: the resident memory that 100 refused calls leave behind
# (a set whose cache is locked, or holds an active binding that fails), the
# time of evaluate() at n = 100, of a small ranked round, of the first round
# of a fresh set (which checks its stored ranks), and of a call with the
# default thread count. Times are the minimum over 9 rounds; run it for two
# builds in alternation to compare them:
#
#   R_LIBS=/path/to/lib Rscript bench/safety.R
suppressPackageStartupMessages(library(TAVU))
rss <- function() {
  s <- grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", s)) * 1024
}
per_call <- function(f, reps) {
  min(vapply(1:9, function(k) system.time(for (i in seq_len(reps)) f())[[3]],
             0)) / reps
}
set.seed(5)
n <- 1e5
cols <- lapply(1:20, function(j) rnorm(n))
e <- new(ScalEvaluator, rnorm(n))
e$addScal(rnorm(n))
set <- rankCandidates(cols, threads = 2)
locked <- set
attr(locked, "cache") <- new.env()
lockEnvironment(attr(locked, "cache"))
bound <- set
attr(bound, "cache") <- new.env()
makeActiveBinding("state", function(v) stop("no state here"),
                  attr(bound, "cache"))
for (what in c("locked", "bound")) {
  s <- get(what)
  for (i in 1:5) try(scoreCandidates(e, s, threads = 2), silent = TRUE)
  invisible(gc())
  before <- rss()
  for (i in 1:100) try(scoreCandidates(e, s, threads = 2), silent = TRUE)
  invisible(gc())
  cat(sprintf("100 refused calls (%s cache): %.0f MB more resident\n", what,
              (rss() - before) / 1e6))
}

m <- 100
x <- rnorm(m)
w <- runif(m)
small <- new(ScalEvaluator, rnorm(m))
small$addScal(rnorm(m))
ev <- small$evaluate
cat(sprintf("evaluate(x, w), n = 100: %.2f us\n",
            1e6 * per_call(function() ev(x, w), 1e5)))
X <- matrix(rnorm(1000 * 10), 1000)
f <- new(ScalEvaluator, rnorm(1000))
f$addScal(rnorm(1000))
ranked <- rankCandidates(X, threads = 1)
cat(sprintf("ranked round, n = 1000, p = 10, 1 thread: %.1f us\n",
            1e6 * per_call(function() scoreCandidates(f, ranked, threads = 1),
                           2000)))
cat(sprintf("the same, threads = NULL: %.1f us\n",
            1e6 * per_call(function() scoreCandidates(f, ranked), 200)))
Y <- matrix(rnorm(1e6 * 8), 1e6)
g <- new(ScalEvaluator, rnorm(1e6))
big <- rankCandidates(Y, threads = 4)
cat(sprintf("first round of a fresh set, n = 1e6, p = 8, 4 threads: %.1f ms\n",
            1e3 * per_call(function() {
              attr(big, "cache") <- new.env()
              scoreCandidates(g, big, threads = 4)
            }, 3)))
