# Cost per element of tiedRanks() from 1e3 to 1e7 (1e8 with --full), beside
# single-threaded data.table::frank() at 1e6, and of ScalEvaluator's
# evaluate() against one tiedRanks() of the same length, with 0 and 10 scals;
# weightedCov() against cov.wt(cor = TRUE). Run from the package root after
# installing the package:
#
#   Rscript bench/ranks.R          # up to 1e7
#   Rscript bench/ranks.R --full   # 1e8 too (about 3 GB at its peak)
#
# A time is the fastest of several rounds: the machine may be shared, and the
# fastest round is the one least disturbed by others. Writes its section of
# bench/results.md and draws bench/ranks-scaling.png.

args <- commandArgs(TRUE)
full <- "--full" %in% args
suppressPackageStartupMessages(library(TAVU))

best <- function(f, rounds, reps = 1) {
  t <- numeric(rounds)
  for (i in seq_len(rounds))
    t[i] <- system.time(for (j in seq_len(reps)) f())[["elapsed"]] / reps
  min(t)
}
perElement <- function(t, n) sprintf("%.1f ns/el", t / n * 1e9)

sizes <- c(1e3, 1e4, 1e5, 1e6, 1e7, if (full) 1e8)
set.seed(1)
rows <- character()
notes <- character()
perEl <- list()
cat("tiedRanks\n")
for (n in sizes) {
  x <- rnorm(n)
  tied <- round(x, 2)
  rounds <- if (n >= 1e8) 3 else 9
  reps <- max(1, 5e6 / n)
  a <- best(function() tiedRanks(x), rounds, reps)
  b <- best(function() tiedRanks(tied), rounds, reps)
  cat(sprintf("  n = %g: rnorm %s, round(x, 2) %s\n", n, perElement(a, n),
              perElement(b, n)))
  rows <- c(rows, sprintf("| %s | %.1f | %.1f |", format(n, scientific = TRUE),
                          a / n * 1e9, b / n * 1e9))
  perEl[[format(n, scientific = TRUE)]] <- c(a, b) / n
  if (n == 1e6 && requireNamespace("data.table", quietly = TRUE)) {
    data.table::setDTthreads(1)
    fa <- best(function() data.table::frank(x, ties.method = "average"), 5)
    fb <- best(function() data.table::frank(tied, ties.method = "average"), 5)
    cat(sprintf("  n = 1e6: frank() on one thread: rnorm %s (ratio %.3f), ",
                perElement(fa, n), a / fa),
        sprintf("round(x, 2) %s (ratio %.3f)\n", perElement(fb, n), b / fb),
        sep = "")
    notes <- c(notes, sprintf(paste0(
      "- `tiedRanks()` / single-thread `data.table::frank()` at 1e6: ",
      "%.3f / %.3f (frank %.1f / %.1f ns per element)."),
      a / fa, b / fb, fa / n * 1e9, fb / n * 1e9))
  }
  rm(x, tied)
  invisible(gc())
}

for (big in intersect(c("1e+07", "1e+08"), names(perEl)))
  if ("1e+06" %in% names(perEl))
    notes <- c(notes, sprintf(paste0(
      "- Cost per element at %s against 1e6: %.2f (continuous), %.2f (tied)."),
      big, perEl[[big]][1] / perEl[["1e+06"]][1],
      perEl[[big]][2] / perEl[["1e+06"]][2]))

cat("evaluate against one tiedRanks\n")
for (n in c(1e5, 1e6)) {
  r <- rnorm(n)
  x <- rnorm(n)
  w <- runif(n, 0.5, 2)
  e0 <- new(ScalEvaluator, r)
  e10 <- new(ScalEvaluator, r)
  for (k in 1:10) e10$addScal(rnorm(n))
  reps <- max(1, 2e6 / n)
  t <- best(function() tiedRanks(x), 9, reps)
  t0 <- best(function() e0$evaluate(x, w), 9, reps)
  t10 <- best(function() e10$evaluate(x, w), 9, reps)
  cat(sprintf("  n = %g: 0 scals %.2fx, 10 scals %.2fx (tiedRanks %s)\n", n,
              t0 / t, t10 / t, perElement(t, n)))
  notes <- c(notes, sprintf(paste0(
    "- `e$evaluate()` at n = %s: %.2f times one `tiedRanks()` with no ",
    "scals, %.2f times with 10 (`tiedRanks()` %.1f ns per element)."),
    format(n, scientific = TRUE), t0 / t, t10 / t, t / n * 1e9))
}

n <- 1e6
x <- rnorm(n)
y <- rnorm(n)
w <- runif(n, 0.5, 2)
m <- cbind(x, y)
tc <- best(function() weightedCov(x, y, w), 9, 5)
tw <- best(function() stats::cov.wt(m, w, cor = TRUE), 9, 1)
cat(sprintf("weightedCov / cov.wt(cor = TRUE) at 1e6: %.3f\n", tc / tw))
notes <- c(notes, sprintf("- `weightedCov()` / `cov.wt(cor = TRUE)` at 1e6: %.3f.",
                          tc / tw))

status <- readLines("/proc/self/status")
peakMB <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) /
  1024
cpu <- tryCatch(sub("^model name\\s*:\\s*", "",
                    grep("^model name", readLines("/proc/cpuinfo"),
                         value = TRUE)[1]),
                error = function(e) "unknown CPU")
section <- c(
  "<!-- bench/ranks.R begin -->",
  "## Ranks to 1e8 and evaluate against one sort (`bench/ranks.R`)",
  "",
  sprintf(paste0("From `Rscript bench/ranks.R%s` on %s (%s, %d logical ",
                 "CPUs, possibly shared with other jobs: each time is the ",
                 "fastest of several rounds). Nanoseconds per element of ",
                 "`tiedRanks()`:"),
          if (full) " --full" else "", format(Sys.Date()), cpu,
          parallel::detectCores()),
  "",
  "| n | continuous (`rnorm`) | tied (`round(x, 2)`) |",
  "|---|---|---|",
  rows,
  "",
  notes,
  sprintf("- Peak resident memory of the whole run: %.1f GB.", peakMB / 1024),
  "<!-- bench/ranks.R end -->")
outDir <- if (dir.exists("bench")) "bench" else "."
results <- file.path(outDir, "results.md")
old <- if (file.exists(results)) readLines(results) else character()
begin <- grep("^<!-- bench/ranks.R begin -->$", old)
end <- grep("^<!-- bench/ranks.R end -->$", old)
new <- if (length(begin) == 1L && length(end) == 1L && end > begin)
  c(old[seq_len(begin - 1L)], section, old[-seq_len(end)]) else
  c(old, "", section)
writeLines(new, results)

png(file.path(outDir, "ranks-scaling.png"), width = 900, height = 600,
    res = 110)
perNs <- do.call(rbind, perEl) * 1e9
ns <- as.numeric(names(perEl))
plot(range(ns), c(0, max(perNs) * 1.1), log = "x", type = "n", xaxt = "n",
     xlab = "n", ylab = "ns per element",
     main = "tiedRanks(): time per element against n")
axis(1, at = ns, labels = format(ns, scientific = TRUE))
lines(ns, perNs[, 1], type = "b", pch = 19, lwd = 2)
lines(ns, perNs[, 2], type = "b", pch = 17, lwd = 2, col = "#D55E00")
legend("topleft", c("rnorm(n)", "round(rnorm(n), 2)"), pch = c(19, 17),
       col = c("black", "#D55E00"), lwd = 2, bty = "n")
invisible(dev.off())
