# Ranks of inputs that take few distinct values, at the short lengths where
# the table of few values (src/few_values.h) starts to be used, against
# single-threaded data.table::frank(): integer codes, logical values and
# rounded doubles, with continuous doubles, which the table's sample must
# turn away cheaply, beside them. The contenders run in rounds, each round
# timing a batch of calls of each in turn; a time is the median over the
# rounds, and the ratio's range is that of the rounds' ratios. Writes its
# section of bench/results.md.
#
#   Rscript bench/few-values.R            # n = 1e3, 2e3, 1e4, 1e5
#   Rscript bench/few-values.R --rounds=41

suppressPackageStartupMessages({
  library(TAVU)
  library(data.table)
})
data.table::setDTthreads(1)
args <- commandArgs(TRUE)
roundsArg <- grep("^--rounds=", args, value = TRUE)
rounds <- if (length(roundsArg)) as.integer(sub("^--rounds=", "",
                                                roundsArg[1])) else 21L
sizes <- c(1e3, 2e3, 1e4, 1e5)
inputs <- list(
  "integer codes (`sample(100L, n, TRUE)`)" = function(n)
    sample(100L, n, TRUE),
  "logical" = function(n) sample(c(TRUE, FALSE), n, TRUE),
  "rounded (`round(rnorm(n), 1)`)" = function(n) round(rnorm(n), 1),
  "continuous (`rnorm(n)`)" = function(n) rnorm(n)
)
timeBatch <- function(f, k) {
  t0 <- bench::hires_time()
  for (i in seq_len(k)) f()
  (bench::hires_time() - t0) / k
}
rows <- character()
for (input in names(inputs)) for (n in sizes) {
  set.seed(20240611 + n)
  x <- inputs[[input]](n)
  ours <- function() tiedRanks(x)
  peer <- function() data.table::frank(x, ties.method = "average")
  if (!identical(ours(), peer())) stop("the ranks differ: ", input, ", ", n)
  k <- max(1, ceiling(5e-3 / max(timeBatch(peer, 5), 1e-7)))
  t <- t(vapply(seq_len(rounds), function(r) {
    if (r %% 2) c(timeBatch(ours, k), timeBatch(peer, k))
    else rev(c(timeBatch(peer, k), timeBatch(ours, k)))
  }, c(0, 0)))
  q <- t[, 1] / t[, 2]
  rows <- c(rows, sprintf("| %s | %g | %.1f µs | %.1f µs | %.2f (%.2f-%.2f) |",
                          input, n, stats::median(t[, 1]) * 1e6,
                          stats::median(t[, 2]) * 1e6, stats::median(q),
                          stats::quantile(q, 0.1), stats::quantile(q, 0.9)))
}
writeLines(rows)
section <- c(
  "<!-- bench/few-values.R begin -->",
  "## Few distinct values at short lengths (`bench/few-values.R`)",
  "",
  sprintf(paste("From `Rscript bench/few-values.R` on %s: medians over %d",
                "rounds, each timing a batch of calls of both in turn; the",
                "ratio's range is the 10th to 90th percentile of the rounds'",
                "ratios. frank on one thread. From 1,024 values on, inputs of",
                "few distinct values are ranked from a table of them."),
          format(Sys.Date()), rounds),
  "",
  "| input | n | tiedRanks | frank | tiedRanks / frank |",
  "|---|---|---|---|---|",
  rows,
  "<!-- bench/few-values.R end -->")
results <- file.path(if (dir.exists("bench")) "bench" else ".", "results.md")
old <- if (file.exists(results)) readLines(results) else character()
begin <- grep("^<!-- bench/few-values.R begin -->$", old)
end <- grep("^<!-- bench/few-values.R end -->$", old)
new <- if (length(begin) == 1L && length(end) == 1L && end > begin)
  c(old[seq_len(begin - 1L)], section, old[-seq_len(end)]) else
  c(old, "", section)
writeLines(new, results)
