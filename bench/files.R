# Times selection rounds scored from ranked sets in files: p candidates of
# length n, made from a function of a key, ranked into shards on the workers
# of plan(multisession), then scored there round after round (addScal and
# updateResidual between rounds). Beside them: the same rounds on the set in
# memory in one process on one thread, the distributed round with the
# function of a key (every candidate made and ranked anew on the workers),
# and the time to rank the set in memory. The main process of the shard
# rounds never holds a candidate; its peak resident memory is reported.
#
#   Rscript bench/files.R                    # p = 2000, n = 1e5, 4 workers
#   Rscript bench/files.R --p=400 --n=1e4 --workers=2
#
# Run from the package root after installing the package; the in-memory
# figures come from a second R process, so that the main one stays lean.

args <- commandArgs(TRUE)
arg <- function(name, default) {
  a <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(a)) sub("^--[^=]*=", "", a[1]) else default
}
p <- as.numeric(arg("p", 2000))
n <- as.numeric(arg("n", 1e5))
workers <- as.numeric(arg("workers", 4))
rounds <- 3
mode <- arg("mode", "shards")

suppressPackageStartupMessages(library(TAVU))
candidate <- function(key) {
  set.seed(key)
  rnorm(n)
}
keys <- seq_len(p)
set.seed(1)
residuals <- lapply(seq_len(rounds + 1), function(i) rnorm(n))
w <- runif(n)
evaluator <- function() {
  e <- new(ScalEvaluator, residuals[[1]])
  for (k in 1:9) e$addScal(abs(candidate(-k)))
  e
}
nextRound <- function(e, round) {
  e$addScal(abs(candidate(-100 - round)))
  e$updateResidual(residuals[[round + 1]])
}
elapsed <- function(expr) unname(system.time(expr)[["elapsed"]])

if (mode == "memory") {
  X <- vapply(keys, candidate, numeric(n))
  rankTime <- elapsed(set <- rankCandidates(X, threads = 1, na = "position"))
  rm(X)
  invisible(gc())
  e <- evaluator()
  first <- elapsed(scoreCandidates(e, set, w, threads = 1, na = "position"))
  later <- numeric(0)
  for (round in seq_len(rounds)) {
    nextRound(e, round)
    later[round] <- elapsed(scoreCandidates(e, set, w, threads = 1,
                                            na = "position"))
  }
  cat(sprintf("MEMORY %.3f %.3f %s\n", rankTime, first,
              paste(sprintf("%.3f", later), collapse = " ")))
  quit(save = "no")
}

suppressPackageStartupMessages(library(future))
plan(multisession, workers = workers)
invisible(value(future(NULL)))
dir <- tempfile("tavu-bench-files-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
shards <- file.path(dir, sprintf("shard%d.tavu", seq_len(workers)))
writeTime <- elapsed(rankCandidates(candidate, keys = keys, file = shards,
                                    future = TRUE, threads = 1,
                                    na = "position"))
e <- evaluator()
first <- elapsed(s0 <- scoreCandidates(e, shards, w, future = TRUE,
                                       na = "position"))
later <- numeric(0)
for (round in seq_len(rounds)) {
  nextRound(e, round)
  later[round] <- elapsed(s <- scoreCandidates(e, shards, w, future = TRUE,
                                               na = "position"))
}
keyed <- elapsed(k <- scoreCandidates(e, candidate, keys = keys, w,
                                      future = TRUE, na = "position"))
stopifnot(identical(unname(k), unname(s)))
status <- readLines("/proc/self/status")
peak <- as.numeric(gsub("\\D", "", grep("^VmHWM", status, value = TRUE))) /
  1024
plan(sequential)

memory <- system2(file.path(R.home("bin"), "Rscript"),
                  c("bench/files.R", sprintf("--p=%g", p), sprintf("--n=%g", n),
                    "--mode=memory"), stdout = TRUE)
memory <- as.numeric(strsplit(sub("^MEMORY ", "",
                                  grep("^MEMORY", memory, value = TRUE)),
                              " ")[[1]])
inMemoryLater <- median(memory[-(1:2)])
shardLater <- median(later)
cat(sprintf(paste0(
  "n = %g, p = %g, %d workers, %d shards\n",
  "write the shards (future, on the workers): %.2f s; rank in memory ",
  "(1 thread): %.2f s\n",
  "first round: shards %.3f s, in memory %.3f s\n",
  "later rounds: shards %s s (median %.3f); in memory, 1 thread %s s ",
  "(median %.3f)\n",
  "later round, shards / in memory: %.2f (target <= 3)\n",
  "distributed round with the key function: %.2f s; shards / that: %.3f ",
  "(target <= 0.1)\n",
  "peak resident memory of the main process: %.0f MB (target <= 300)\n"),
  n, p, workers, length(shards), writeTime, memory[1], first, memory[2],
  paste(sprintf("%.3f", later), collapse = " "), shardLater,
  paste(sprintf("%.3f", memory[-(1:2)]), collapse = " "), inMemoryLater,
  shardLater / inMemoryLater, keyed, shardLater / keyed, peak))
