# Times a selection round scored across worker processes: p candidates of
# length n, written to files and read back on the workers, scored under
# plan(multisession, workers = 4) against an evaluator with 10 scals; beside
# it, one process reading and scoring the same candidates, and one process
# scoring them from memory. It also measures what the distributed round
# spends on transfer: the same futures, carrying the same evaluator state,
# weights and keys, and returning as many numbers, with no reading or
# scoring. In every round, also the round and the transfer on a plan made
# after options(socketOptions = "no-delay"). Writes its section of
# bench/results.md.
#
#   Rscript bench/future.R                      # p = 2000, n = 1e5, 4 workers
#   Rscript bench/future.R --p=500 --n=1e4 --workers=2 --rounds=2 --chunks=4
#
# Run from the package root after installing the package. The files take
# p * n * 8 bytes in a temporary directory and are removed at the end.

defaults <- list(p = 2000, n = 1e5, workers = 4, rounds = 3, chunks = NA)
source(file.path("bench", "future-setup.R"))

# A plan of `workers` local processes, its sockets opened with TCP no-delay
# on this side too when `noDelay` (R sets it on the workers' side only): the
# small pieces a future is written in then go out without waiting for the
# worker's acknowledgements. The option is the user's, read when the plan
# opens its sockets. The workers are started, and have scored once, before
# anything is timed.
startPlan <- function(noDelay) {
  old <- options(socketOptions = if (noDelay) "no-delay")
  plan(multisession, workers = workers)
  options(old)
  invisible(value(lapply(seq_len(workers), function(i)
    future(requireNamespace("TAVU", quietly = TRUE)))))
  invisible(scoreCandidates(e, load, w, keys = files[seq_len(2 * workers)],
                            future = TRUE))
}
startPlan(FALSE)
chunks <- arg("chunks")
if (is.na(chunks)) chunks <- workers   # scoreCandidates()'s default

# The transfer alone: the futures of the round, with the same globals going
# out (the evaluator's state and the weights serialized once, the keys of
# each chunk as a raw vector, the candidate function) and as many doubles
# coming back, but no candidate read or scored.
state <- evaluatorState(e)
bounds <- TAVU:::chunkBounds(p, chunks)
transferOnly <- function() {
  fs <- lapply(seq_len(chunks), function(k) {
    job <- list(state = state, w = w, threads = 1L, na = "position",
                part = files[bounds$starts[k]:bounds$ends[k]])
    future({
      stopifnot(is.function(fun), length(job$state$residual) == length(job$w))
      stats::setNames(numeric(length(job$part)), names(job$part))
    }, globals = list(job = job, fun = load), seed = NULL, packages = "TAVU")
  })
  unlist(value(fs))
}

# The same candidates in memory, for the in-process baseline without files.
X <- matrix(0, n, p, dimnames = list(NULL, names(files)))
for (j in seq_len(p)) X[, j] <- load(files[[j]])

# Every contender runs once per round, in turn, so that a passing load on
# the shared machine slows them alike; a time is the median over rounds.
contenders <- list(
  distributed = function()
    scoreCandidates(e, load, w, keys = files, future = TRUE, chunks = chunks),
  twoEach = function()
    scoreCandidates(e, load, w, keys = files, future = TRUE,
                    chunks = 2 * workers),
  transfer = transferOnly,
  sequentialFiles = function()
    scoreCandidates(e, load, w, keys = files, threads = 1),
  sequentialMemory = function() scoreCandidates(e, X, w, threads = 1),
  loadOnly = function() for (f in files) load(f)
)
# What each worker held at its peak, from /proc (Linux).
peak <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  c(pid = Sys.getpid(), peakMB = kb / 1024)
}
workerPeak <- function() {
  peaks <- do.call(rbind, value(lapply(seq_len(4 * workers), function(i)
    future({
      Sys.sleep(0.2)
      peak()
    }, globals = list(peak = peak), seed = NULL))))
  max(peaks[, "peakMB"])
}

# The same round on a plan made with no-delay runs in every round too, so
# that it meets the same load on the machine; each switch of plan starts
# fresh workers, outside the timings.
noDelayContenders <- list(
  noDelay = function()
    scoreCandidates(e, load, w, keys = files, future = TRUE, chunks = chunks),
  noDelayTransfer = transferOnly
)
times <- matrix(NA_real_, rounds, length(contenders) + 2,
                dimnames = list(NULL, c(names(contenders),
                                        names(noDelayContenders))))
values <- list()
workerPeakMB <- 0
for (i in seq_len(rounds)) {
  for (k in names(contenders)) {
    gc(FALSE)
    times[i, k] <- system.time(values[[k]] <- contenders[[k]]())[["elapsed"]]
  }
  workerPeakMB <- max(workerPeakMB, workerPeak())
  startPlan(TRUE)
  for (k in names(noDelayContenders)) {
    gc(FALSE)
    times[i, k] <- system.time(
      values[[k]] <- noDelayContenders[[k]]())[["elapsed"]]
  }
  startPlan(FALSE)
}
plan(sequential)
result <- function(k) list(time = stats::median(times[, k]),
                           value = values[[k]])
distributed <- result("distributed")
twoEach <- result("twoEach")
transfer <- result("transfer")
sequentialFiles <- result("sequentialFiles")
sequentialMemory <- result("sequentialMemory")
loadOnly <- result("loadOnly")
speedups <- times[, "sequentialFiles"] / times[, "distributed"]

noDelay <- result("noDelay")
noDelayTransfer <- result("noDelayTransfer")$time
mainPeak <- peak()[["peakMB"]]
rm(X)

stopifnot(identical(distributed$value, sequentialFiles$value),
          identical(noDelay$value, sequentialFiles$value),
          identical(twoEach$value, sequentialFiles$value),
          identical(distributed$value, sequentialMemory$value))

# ---------------------------------------------------------------------------
# The section of bench/results.md

fmt <- function(s) sprintf("%.2f s", s)
cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  sub("^model name\\s*:\\s*", "", m)
}, error = function(e) "unknown CPU")
section <- c(
  "<!-- bench/future.R begin -->",
  "## Scoring on worker processes (`bench/future.R`)",
  "",
  sprintf(paste0("Generated by `Rscript bench/future.R` on %s: p = %d ",
                 "candidates, n = %s, %d scals, weights `runif(n, 0.5, 2)`, ",
                 "`plan(multisession, workers = %d)`, %d chunks, one thread ",
                 "per worker; every candidate a file of n raw doubles ",
                 "(`writeBin()`), read on the worker by the candidate ",
                 "function. %s (%d logical CPUs), shared with other jobs: ",
                 "the times are the median of %d rounds, each running every ",
                 "contender in turn, and somewhat noisy. ",
                 "The five that score give `identical()` scores."),
          format(Sys.Date()), p, format(n, scientific = TRUE), nScals,
          workers, chunks, cpu, parallel::detectCores(), rounds),
  "",
  "| | time | ratio to the distributed round |",
  "|---|---|---|",
  sprintf("| %d workers, candidates read on the workers | %s | 1 |", workers,
          fmt(distributed$time)),
  sprintf("| the same with two chunks per worker | %s | %.2f |",
          fmt(twoEach$time), twoEach$time / distributed$time),
  sprintf("| one process, the same candidate function, 1 thread | %s | %.2f |",
          fmt(sequentialFiles$time), sequentialFiles$time / distributed$time),
  sprintf("| one process, candidates in memory (a matrix), 1 thread | %s | %.2f |",
          fmt(sequentialMemory$time), sequentialMemory$time / distributed$time),
  sprintf("| transfer only: the same futures, no reading or scoring | %s | %.2f |",
          fmt(transfer$time), transfer$time / distributed$time),
  sprintf("| reading the %d files in one process | %s | %.2f |", p,
          fmt(loadOnly$time), loadOnly$time / distributed$time),
  sprintf(paste0("| %d workers, the plan made after ",
                 "`options(socketOptions = \"no-delay\")` | %s | %.2f |"),
          workers, fmt(noDelay$time), noDelay$time / distributed$time),
  sprintf("| transfer only, on that plan | %s | %.2f |",
          fmt(noDelayTransfer), noDelayTransfer / distributed$time),
  "",
  sprintf(paste0("Speed-up over one process with the same candidate ",
                 "function: %.2f (target: at least 3; %.2f to %.2f over the ",
                 "rounds); %.2f on the plan made after ",
                 "`options(socketOptions = \"no-delay\")`. Transfer (the ",
                 "evaluator's state and the weights, %.1f MB serialized, sent ",
                 "with each of the %d chunks, the keys out and the scores ",
                 "back, and the futures' own overhead) is %.0f%% of the ",
                 "distributed round (%.0f%% with no-delay). Peak memory: %.0f ",
                 "MB in the main process (with the in-memory matrix of %.0f ",
                 "MB), at most %.0f MB in a worker."),
          sequentialFiles$time / distributed$time, min(speedups),
          max(speedups), sequentialFiles$time / noDelay$time,
          length(serialize(list(state, w), NULL)) / 2^20, chunks,
          100 * transfer$time / distributed$time,
          100 * noDelayTransfer / noDelay$time, mainPeak, 8 * n * p / 2^20,
          workerPeakMB),
  "<!-- bench/future.R end -->"
)

writeSection("bench/future.R", section)
