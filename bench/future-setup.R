# What bench/future.R and bench/future-parts.R share, sourced by both from
# the package root: their arguments (--p, --n, --workers, --rounds, with the
# defaults in the list `defaults` that the sourcing script sets), p
# candidates of n doubles written to a file each (one at a time, so that the
# whole batch never sits in this process) with `load`, the function of a key
# that reads one back, an evaluator of length n with 10 scals and the
# weights; and writeSection(), which puts a script's section into
# bench/results.md between its markers. The files are removed when the
# sourcing script ends.

args <- commandArgs(TRUE)
arg <- function(name) {
  a <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(a)) as.numeric(sub("^--[^=]*=", "", a[1])) else defaults[[name]]
}
p <- arg("p")
n <- arg("n")
workers <- arg("workers")
rounds <- arg("rounds")
nScals <- 10
outDir <- if (dir.exists("bench")) "bench" else "."

suppressPackageStartupMessages({
  library(TAVU)
  library(future)
})

set.seed(42)
dir <- tempfile("tavu-bench-future-")
dir.create(dir)
reg.finalizer(environment(), function(env) unlink(dir, recursive = TRUE),
              onexit = TRUE)
files <- file.path(dir, sprintf("x%04d.bin", seq_len(p)))
names(files) <- sprintf("x%04d", seq_len(p))
for (f in files) writeBin(rnorm(n), f)
load <- function(file) readBin(file, "double", n)
environment(load) <- list2env(list(n = n), parent = globalenv())

r <- rnorm(n)
e <- new(ScalEvaluator, r)
for (k in seq_len(nScals)) e$addScal(abs(rnorm(n)))
w <- runif(n, 0.5, 2)

# `section` in place of the lines between the markers of `script` in
# bench/results.md, or at its end; printed as well.
writeSection <- function(script, section) {
  results <- file.path(outDir, "results.md")
  old <- if (file.exists(results)) readLines(results) else character()
  begin <- grep(sprintf("^<!-- %s begin -->$", script), old)
  end <- grep(sprintf("^<!-- %s end -->$", script), old)
  new <- if (length(begin) == 1L && length(end) == 1L && end > begin) {
    c(old[seq_len(begin - 1L)], section, old[-seq_len(end)])
  } else {
    c(old, "", section)
  }
  writeLines(new, results)
  writeLines(section)
}
