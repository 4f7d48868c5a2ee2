# What each part of the scheduling of scoreCandidates(future = TRUE) buys:
# the distributed round of bench/future.R (candidates read from files on
# the workers by a function of the key, an evaluator with 10 scals, 4
# workers of plan(multisession)) run as the package runs it, beside the same
# round with one part added back or taken out at a time, and one process
# scoring through the same candidate function. The variants are built here
# from the package's in-process scorer, so that each differs from the
# package's round in that one part only. Writes its section of
# bench/results.md.
#
#   Rscript bench/future-parts.R                 # p = 1000, n = 1e5, 7 rounds
#   Rscript bench/future-parts.R --p=400 --n=2e4 --rounds=3
#
# Run from the package root after installing the package. The files take
# p * n * 8 bytes in a temporary directory and are removed at the end.

defaults <- list(p = 1000, n = 1e5, workers = 4, rounds = 7)
source(file.path("bench", "future-setup.R"))
ns <- asNamespace("TAVU")

# The round of scoreCandidates(future = TRUE), rebuilt here from the
# package's in-process scorer, with the parts that an earlier version had,
# and that this one dropped, switched back on by name:
# - pack: the evaluator's ranks sent as twice-ranks in integers (half the
#   bytes), not as doubles;
# - once: the evaluator and the weights serialized once in this process and
#   sent as one raw vector, not as objects that each future serializes;
# - rawKeys: a chunk's keys sent as one raw vector, not as the vector;
# - falling: 2 chunks per worker of falling size, not one of one size;
# - loop: "inorder" (one chunk in flight per worker, collected in order,
#   each replaced by the next) or "poll" (chunks launched as workers free
#   up, finished ones found by polling resolved()), not "all" (every future
#   made in turn, future() waiting for a free worker, as the package does);
# and the part this version keeps switched off:
# - lookup = FALSE: the chunk scorer found by future's scan of the
#   expression as a global and sent with each future, not looked up in the
#   package's namespace on the worker.
distributedRound <- function(chunks = workers, pack = FALSE, once = FALSE,
                  rawKeys = FALSE, falling = FALSE, loop = "all",
                  lookup = TRUE) {
  state <- evaluatorState(e)
  if (pack) {
    twice <- function(x) as.integer(2 * x)
    state$residual <- twice(state$residual)
    state$scals <- lapply(state$scals, twice)
  }
  shared <- list(state = state, w = w)
  if (once) shared <- serialize(shared, NULL, xdr = FALSE)
  if (falling) {
    chunks <- 2 * workers
    weights <- rev(seq_len(chunks))
    ends <- seq_len(chunks) +
      round(cumsum(weights) * ((p - chunks) / sum(weights)))
    ends[chunks] <- p
    bounds <- list(starts = c(1, ends[-chunks] + 1), ends = ends)
  } else {
    bounds <- ns$chunkBounds(p, chunks)
  }
  launch <- function(k) {
    part <- files[bounds$starts[k]:bounds$ends[k]]
    job <- list(shared = shared, keys = if (rawKeys) serialize(part, NULL) else
      part, threads = 1L, na = "position")
    fun <- load
    if (lookup) {
      future({
        shared <- if (is.raw(job$shared)) unserialize(job$shared) else
          job$shared
        keys <- if (is.raw(job$keys)) unserialize(job$keys) else job$keys
        state <- shared$state
        if (is.integer(state$residual)) {
          state$residual <- state$residual / 2
          state$scals <- lapply(state$scals, function(x) x / 2)
        }
        get("scoreKeyed", envir = asNamespace("TAVU"))(
          evaluatorFromState(state), fun, shared$w, job$threads, keys,
          job$na)
      }, seed = NULL, packages = "TAVU")
    } else {
      future(chunkScorer(job, fun), seed = NULL, packages = "TAVU")
    }
  }
  futures <- vector("list", chunks)
  values <- vector("list", chunks)
  if (loop == "all") {
    futures <- lapply(seq_len(chunks), launch)
    values <- lapply(futures, value)
  } else if (loop == "inorder") {
    for (k in seq_len(min(workers, chunks))) futures[[k]] <- launch(k)
    for (k in seq_len(chunks)) {
      values[[k]] <- value(futures[[k]])
      futures[k] <- list(NULL)
      if (k + workers <= chunks) futures[[k + workers]] <- launch(k + workers)
    }
  } else {
    pending <- integer(0)
    k <- 0L
    while (k < chunks || length(pending)) {
      while (k < chunks && length(pending) < workers) {
        k <- k + 1L
        futures[[k]] <- launch(k)
        pending <- c(pending, k)
      }
      done <- pending[vapply(futures[pending], resolved, logical(1),
                             timeout = 0)]
      for (j in done) {
        values[[j]] <- value(futures[[j]])
        futures[j] <- list(NULL)
      }
      pending <- setdiff(pending, done)
      if (!length(done) && length(pending)) Sys.sleep(0.005)
    }
  }
  unlist(values, use.names = FALSE)
}

# The chunk scorer of the variant without the lookup: a function of TAVU's
# namespace, as the package's own is, sent as a global.
chunkScorer <- function(job, fun)
  scoreKeyed(evaluatorFromState(job$shared$state), fun, job$shared$w,
             job$threads, job$keys, job$na)
environment(chunkScorer) <- ns

# The workers start, and have scored once, before anything is timed.
plan(multisession, workers = workers)
invisible(distributedRound())
invisible(distributedRound(lookup = FALSE))

# Each variant switches one part on (or, for `scanned`, the lookup off) in
# the package's round; `earlier` is the earlier version, all five parts on.
contenders <- list(
  package = function()
    scoreCandidates(e, load, w, keys = files, future = TRUE),
  rebuilt = function() distributedRound(),
  scanned = function() distributedRound(lookup = FALSE),
  pack = function() distributedRound(pack = TRUE),
  once = function() distributedRound(once = TRUE),
  rawKeys = function() distributedRound(rawKeys = TRUE),
  falling = function() distributedRound(falling = TRUE),
  twoEach = function() distributedRound(chunks = 2 * workers),
  inorder = function() distributedRound(loop = "inorder"),
  poll = function() distributedRound(loop = "poll"),
  earlier = function()
    distributedRound(pack = TRUE, once = TRUE, rawKeys = TRUE, falling = TRUE,
          loop = "poll"),
  sequential = function()
    scoreCandidates(e, load, w, keys = files, threads = 1)
)
times <- matrix(NA_real_, rounds, length(contenders),
                dimnames = list(NULL, names(contenders)))
values <- list()
for (i in seq_len(rounds)) {
  for (k in sample(names(contenders))) {
    gc(FALSE)
    times[i, k] <- system.time(values[[k]] <- contenders[[k]]())[["elapsed"]]
  }
}
plan(sequential)
for (k in names(values))
  stopifnot(identical(unname(values[[k]]), unname(values$sequential)))

med <- apply(times, 2, stats::median)
lo <- apply(times, 2, min)
hi <- apply(times, 2, max)
what <- c(
  package = "scoreCandidates(future = TRUE)",
  rebuilt = "the same round, rebuilt here",
  scanned = "chunk scorer sent as a global, not looked up on the worker",
  pack = "+ ranks sent as twice-ranks in integers",
  once = "+ evaluator and weights serialized once, sent as raw",
  rawKeys = "+ keys sent as one raw vector",
  falling = "+ 2 chunks per worker of falling size",
  twoEach = "+ 2 chunks per worker of one size",
  inorder = "+ one chunk in flight per worker, collected in order",
  poll = "+ chunks launched as workers free up, found by polling",
  earlier = "the earlier round: the five + parts above at once",
  sequential = "one process, the same candidate function, 1 thread")
section <- c(
  "<!-- bench/future-parts.R begin -->",
  "## What each part of the distributed round buys (`bench/future-parts.R`)",
  "",
  sprintf(paste0("Generated by `Rscript bench/future-parts.R` on %s: p = %d ",
                 "candidates read from files by a function of the key, n = ",
                 "%s, %d scals, `plan(multisession, workers = %d)`, %d ",
                 "rounds, the contenders in a random order in each; median ",
                 "(min to max) on a machine shared with other jobs. Every ",
                 "variant gives the scores of the one process, bit for bit."),
          format(Sys.Date()), p, format(n, scientific = TRUE), nScals,
          workers, rounds),
  "",
  "| variant | time (s) | speed-up over one process |",
  "|---|---|---|",
  sprintf("| %s | %.2f (%.2f to %.2f) | %.2f |", what[names(med)], med, lo,
          hi, med[["sequential"]] / med),
  "<!-- bench/future-parts.R end -->")

writeSection("bench/future-parts.R", section)
