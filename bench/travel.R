# Evaluators that travel: what restoring a saved evaluator costs against
# building it afresh, and what one positional e$evaluate(x, w) costs.
#
#   Rscript bench/travel.R [--n=1e6] [--scals=10] [--before-lib=DIR] [--quick]
#
# Restore: an evaluator with `scals` scals at length `n` is serialized; the
# time from the serialized bytes to the first score (unserialize, rebuild
# from the stored ranks, one evaluate) is set against building it from the
# residual and the scals and scoring once. The rebuild alone (first use of an
# object already unserialized) is given too.
#
# Per call: a positional e$evaluate(x, w) at n = 10 with 3 scals, in child R
# processes, rounds interleaved. With --before-lib, the same runs in children
# whose library holds an older build (for instance one whose methods are
# Rcpp's module dispatch), made with
#   git archive <commit> | tar -x -C DIR/src && R CMD INSTALL -l DIR DIR/src
# The machine may be shared: repeat, and read the medians.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1]) else default
}
quick <- "--quick" %in% args
n <- as.numeric(opt("n", if (quick) "1e5" else "1e6"))
k <- as.integer(opt("scals", "10"))
before_lib <- opt("before-lib", "")
rounds <- if (quick) 3L else 7L

median_time <- function(f, times) {
  median(vapply(seq_len(times), function(i) {
    gc()
    system.time(f())[["elapsed"]]
  }, 0))
}

suppressPackageStartupMessages(library(TAVU))
cat(sprintf("TAVU %s, R %s, %d rounds\n", packageVersion("TAVU"),
            getRversion(), rounds))

# --- restore against rebuild --------------------------------------------
set.seed(1)
residual <- rnorm(n)
scals <- replicate(k, rnorm(n), simplify = FALSE)
x <- rnorm(n)
w <- runif(n)
build <- function() {
  e <- new(ScalEvaluator, residual)
  for (s in scals) e$addScal(s)
  e
}
e <- build()
bytes <- serialize(e, NULL)
score <- e$evaluate(x, w)
stopifnot(identical(unserialize(bytes)$evaluate(x, w), score))

t_build <- median_time(function() build()$evaluate(x, w), rounds)
t_restore <- median_time(function() unserialize(bytes)$evaluate(x, w), rounds)
t_rebuild <- median(vapply(seq_len(rounds), function(i) {
  r <- unserialize(bytes)
  gc()
  system.time(r$evaluate(x, w))[["elapsed"]]
}, 0))
raw_bytes <- serialize(list(residual, scals), NULL)
t_raw <- median_time(function() {
  v <- unserialize(raw_bytes)
  e <- new(ScalEvaluator, v[[1]])
  for (s in v[[2]]) e$addScal(s)
  e$evaluate(x, w)
}, rounds)
t_score <- median_time(function() e$evaluate(x, w), rounds)
t_unser <- median_time(function() unserialize(bytes), rounds)
cat(sprintf(paste0(
  "\nn = %g, %d scals; serialized evaluator: %.1f MB (%.1f MB of ranks)\n",
  "  build afresh + score      %7.1f ms\n",
  "  unserialize + score       %7.1f ms  (%.3f x build)\n",
  "    of which unserialize    %7.1f ms\n",
  "  rebuild + score           %7.1f ms  (%.3f x build; first use of an ",
  "unserialized object)\n",
  "  unserialize the residual and scals, build, score\n",
  "                            %7.1f ms  (unserialize + score above: %.3f x this)\n",
  "  score alone               %7.1f ms\n"),
  n, k, length(bytes) / 2^20, 8 * n * (k + 1) / 2^20,
  1e3 * t_build, 1e3 * t_restore, t_restore / t_build, 1e3 * t_unser,
  1e3 * t_rebuild, t_rebuild / t_build, 1e3 * t_raw, t_restore / t_raw,
  1e3 * t_score))

# --- per-call time at n = 10 ----------------------------------------------
percall_code <- '
  suppressPackageStartupMessages(library(TAVU))
  set.seed(2); n <- 10
  e <- new(ScalEvaluator, rnorm(n)); for (k in 1:3) e$addScal(rnorm(n))
  x <- rnorm(n); w <- runif(n)
  calls <- 2e5
  loop <- function() for (i in seq_len(calls)) e$evaluate(x, w)
  loop()
  t <- vapply(1:5, function(i) system.time(loop())[["elapsed"]], 0)
  cat(1e9 * min(t) / calls, 1e9 * median(t) / calls, "\n")
'
percall <- function(lib) {
  env <- paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = ":"))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(percall_code)),
                 stdout = TRUE, env = env)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}
here <- dirname(attr(packageDescription("TAVU"), "file"))
libs <- list(after = dirname(dirname(here)))
if (nzchar(before_lib)) libs <- c(list(before = before_lib), libs)
res <- list()
for (r in seq_len(rounds)) {
  for (nm in names(libs)) res[[nm]] <- rbind(res[[nm]], percall(libs[[nm]]))
}
cat(sprintf("\npositional e$evaluate(x, w) at n = 10, 3 scals, %d rounds of 5 x 2e5 calls\n",
            rounds))
for (nm in names(res)) {
  cat(sprintf("  %-7s min %6.0f ns, median of round medians %6.0f ns  (%s)\n", nm,
              min(res[[nm]][, 1]), median(res[[nm]][, 2]), libs[[nm]]))
}
if (length(res) == 2L)
  cat(sprintf("  after - before: %+.0f ns per call (medians)\n",
              median(res$after[, 2]) - median(res$before[, 2])))
