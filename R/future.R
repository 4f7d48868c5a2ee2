# Scoring across R processes and machines, and candidates that are produced
# where they are scored.
#
# scoreCandidates() hands over to scoreWithFuture() when future = TRUE: the
# candidates (or their keys) are cut into contiguous chunks and each chunk is
# scored as one future under the user's future::plan(), against an evaluator
# rebuilt on the worker from its stored ranks. When the candidates are a
# function of a key, scoreKeyed() calls it where the scoring happens, so the
# columns never pass through the calling process. Either way every score is
# the in-process score: a chunk is scored by the same in-process scorer, and
# the scores of a batch do not depend on how it is split.

#' @section Candidates from a function of a key:
#' `candidates` may also be a function of one argument, with the keys in
#' `keys` (a vector or a list, one key per candidate, no `NA`): the function
#' is called once per key, where the candidate is scored, and must return
#' one double, integer or logical vector of length `n`. Without
#' `future = TRUE` it is called in this process, a few candidates at a time
#' (about 64 MB of them; option `TAVU.keyedBytes`), so that the whole batch
#' never sits in memory. The scores are named by `names(keys)`, else by the
#' keys themselves when they are atomic, and are unnamed for an unnamed
#' list of keys. An error raised by the function, or a value that is not
#' one vector, stops the call with a message naming the key, in this process
#' and under `future = TRUE` alike (as in
#' `'candidates' failed for key 'b': disk gone`; the function's own
#' condition is the `parent` of the error, of class
#' `"TAVU_candidate_error"`). `getOption("TAVU.keyedBytes")` must be a
#' single positive number.
#'
#' @section Scoring under future:
#' With `future = TRUE` the candidates (or the keys) are cut into `chunks`
#' contiguous chunks of about one size, by default one per worker of the
#' current `future::plan()` (at most one per candidate), and each chunk is
#' scored as a future: on the worker, an evaluator is rebuilt from the
#' evaluator's stored ranks ([evaluatorState()]), sent once per chunk with
#' the weights, and the chunk is scored there as in this process, on
#' `threads` threads (one when `threads` is `NULL`). At most one chunk per
#' worker is in flight at a time; each further chunk costs a round trip to
#' a worker and one more copy of the evaluator's ranks and the weights, so
#' more chunks than workers pay only where the workers differ in speed. A
#' function of a key is called on the worker, so each worker reads or
#' builds its own candidates and only the scores travel back; the function
#' travels with the objects it refers to, as the globals of a future do, so
#' define it where no large object is in scope. A matrix, a data frame or a list is sent a chunk at a time; a set
#' from `rankCandidates()` is sent in slices, which the workers score
#' without ranking anything, and which start without the set's memory of
#' earlier rounds. The batch is checked here before anything is sent. The
#' scores are `identical()` to those of the same call without `future`.
#' Progress is reported once per finished chunk. This needs the
#' \pkg{future} package (`install.packages("future")`), and TAVU installed
#' wherever the plan runs R: with
#' `plan(cluster, workers = c("host1", "host2"))` the same code scores on
#' two machines.
#'
#' On plans of socket workers (`multisession`, `cluster`), R opens this
#' process's end of each socket without TCP no-delay, so that every future
#' waits for the worker to acknowledge the first pieces of what it is sent.
#' `options(socketOptions = "no-delay")`, set before `plan()`, removes that
#' wait (`bench/results.md` has the figures). The option applies to every
#' socket R opens afterwards in the session, which is why TAVU leaves it to
#' the user; with a few chunks per worker it saves little, with many it
#' saves more.
#' @examples
#'
#' # Candidates read from files where they are scored
#' files <- file.path(tempdir(), paste0(colnames(X), ".rds"))
#' names(files) <- colnames(X)
#' for (v in colnames(X)) saveRDS(X[, v], files[[v]])
#' load <- function(file) readRDS(file)
#' scoreCandidates(e, load, keys = files, threads = 1)
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   oldPlan <- future::plan(future::multisession, workers = 2)
#'   print(scoreCandidates(e, load, keys = files, future = TRUE))
#'   future::plan(oldPlan)
#' }
#' }
#' unlink(files)
#' @rdname scoreCandidates
#' @name scoreCandidates
NULL

# Candidates produced by `candidates(key)`, one per key, scored in this
# process. They are produced and scored a few at a time, so that at most
# about `budget` bytes of them are held at once, and are named by the keys.
scoreKeyed <- function(evaluator, candidates, w, threads, keys, na) {
  keys <- checkKeys(keys, candidates)
  if (!length(keys)) return(numeric(0))
  labels <- keyLabels(keys)
  scores <- numeric(length(keys))
  budget <- getOption("TAVU.keyedBytes", 64 * 2^20)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) ||
      budget <= 0 || is.object(budget))
    stopf("option 'TAVU.keyedBytes' must be a single positive number of bytes")
  start <- 1L
  while (start <= length(keys)) {
    batch <- list()
    bytes <- 0
    i <- start
    while (i <= length(keys) && (i == start || bytes < budget)) {
      x <- keyedCandidate(candidates, keys, labels, i)
      batch[[length(batch) + 1L]] <- x
      bytes <- bytes + 8 * length(x)
      i <- i + 1L
    }
    names(batch) <- labels[start:(i - 1L)]
    scores[start:(i - 1L)] <- scoreBatch(evaluator, batch, w, threads, na)
    start <- i
  }
  names(scores) <- if (attr(labels, "natural")) labels
  scores
}

# candidates(key), with an error of the function stopped by one that names
# the key (the original condition kept as its parent), wherever it runs.
candidateOf <- function(candidates, key, label) {
  withCallingHandlers(candidates(key), error = function(c) {
    stop(structure(
      class = c("TAVU_candidate_error", "error", "condition"),
      list(message = sprintf("'candidates' failed for key '%s': %s", label,
                             conditionMessage(c)),
           call = NULL, parent = c)))
  })
}

scoreWithFuture <- function(evaluator, candidates, w, threads, chunks, keys,
                            na) {
  requireFuture()
  keyed <- is.function(candidates)
  if (keyed) {
    keys <- checkKeys(keys, candidates)
    p <- length(keys)
  } else {
    checkNoKeys(keys)
    p <- candidateCount(candidates)
  }
  # One thread per worker unless told otherwise: the plan already spreads
  # the chunks over the cores.
  if (is.null(threads)) threads <- 1L
  resolveThreads(threads)
  chunks <- chunkCount(chunks, p)
  state <- liveState(evaluator)
  w <- batchWeights(w, state$n)
  if (!keyed) checkCandidates(candidates, state$n, na)
  if (p == 0L) return(numeric(0))
  bounds <- chunkBounds(p, chunks)
  launch <- function(k) {
    index <- bounds$starts[k]:bounds$ends[k]
    job <- list(state = state, w = w, threads = threads, na = na,
                part = if (keyed) keys[index] else
                  candidateSlice(candidates, index))
    launchChunk(job, if (keyed) candidates)
  }
  # On a busy plan future() waits for a free worker, so the chunks go out as
  # the workers take them.
  progress <- chunkProgress(chunks)
  values <- lapply(lapply(seq_len(chunks), launch), function(f) {
    value <- future::value(f)
    progress()
    value
  })
  scores <- unlist(values, use.names = FALSE)
  if (keyed) {
    labels <- keyLabels(keys)
    names(scores) <- if (attr(labels, "natural")) labels
  } else {
    names(scores) <- unlist(lapply(values, names), use.names = FALSE)
  }
  scores
}

# One chunk as a future. What it sends is found by the future package's scan
# of this expression: the job and, for candidates given as a function, that
# function, recursively with what it refers to (a directory, a helper, a
# connection string). The scorer is looked up in the package on the worker
# rather than sent as a global, which would be written to the socket in many
# small pieces, each of which can wait for the worker's acknowledgement when
# the socket delays small writes (TCP without no-delay).
launchChunk <- function(job, fun) {
  future::future(get("scoreChunk", envir = asNamespace("TAVU"))(job, fun),
                 seed = NULL, packages = "TAVU")
}

# What runs on the worker: the evaluator rebuilt from its stored ranks, once
# per chunk, then the chunk scored as in any process.
scoreChunk <- function(job, fun) {
  e <- evaluatorFromState(job$state)
  if (is.null(fun)) scoreBatch(e, job$part, job$w, job$threads, job$na)
  else scoreKeyed(e, fun, job$w, job$threads, job$part, job$na)
}

requireFuture <- function(package = "future") {
  if (!requireNamespace(package, quietly = TRUE))
    stopf("'future = TRUE' needs the package '%s': install.packages(\"%s\")",
          package, package)
}

checkKeys <- function(keys, candidates) {
  if (is.null(keys))
    stopf(paste("'keys' must be given when 'candidates' is a function:",
                "one key per candidate, passed to the function"))
  if (length(formals(args(candidates))) < 1L)
    stopf("'candidates' must be a function of one argument, the key")
  if (!is.vector(keys) && !is.factor(keys))
    stopf("'keys' must be a vector or a list, not %s", describeValue(keys))
  if (is.atomic(keys) && anyNA(keys))
    stopf("'keys' must not be NA (key %d is)", which(is.na(keys))[1L])
  if (is.factor(keys))
    keys <- structure(as.character(keys), names = names(keys))
  keys
}

checkNoKeys <- function(keys)
  if (!is.null(keys))
    stopf("'keys' is used only when 'candidates' is a function")

# The names of the scores: the keys' names if they have them, else the keys
# themselves when they are atomic. For unnamed list keys, positions label
# the candidates in messages, and the scores stay unnamed.
keyLabels <- function(keys) {
  if (!is.null(names(keys))) {
    labels <- names(keys)
    natural <- TRUE
  } else if (is.atomic(keys)) {
    labels <- as.character(keys)
    natural <- TRUE
  } else {
    labels <- as.character(seq_along(keys))
    natural <- FALSE
  }
  structure(labels, natural = natural)
}

chunkCount <- function(chunks, p) {
  # One chunk per worker: every further chunk costs a round trip, a copy of
  # the evaluator's ranks and the weights, and an evaluator rebuilt on the
  # worker.
  if (is.null(chunks))
    return(as.integer(max(1, min(p, future::nbrOfWorkers()))))
  if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) ||
      chunks < 1 || chunks != trunc(chunks))
    stopf("'chunks' must be a single positive whole number")
  as.integer(max(1, min(chunks, p)))
}

# The bounds of `chunks` contiguous chunks of sizes as even as can be, none
# empty (p >= chunks).
chunkBounds <- function(p, chunks) {
  ends <- (seq_len(chunks) * p) %/% chunks
  list(starts = as.integer(c(1, ends[-chunks] + 1)), ends = as.integer(ends))
}

candidateCount <- function(candidates) {
  if (inherits(candidates, "TAVU_candidates")) return(length(candidates))
  if (fromMatrixPackage(candidates)) return(candidates@Dim[2L])
  batchCount(batchColumns(candidates, deep = FALSE))
}

# The candidates `index` (contiguous) of a batch, in the batch's own form;
# the slice of a ranked set starts with an empty cache, as a set read back
# from a file does.
candidateSlice <- function(candidates, index) {
  if (inherits(candidates, "TAVU_candidates")) return(candidates[index])
  if (fromMatrixPackage(candidates))
    return(columnSparse(candidates)[, index, drop = FALSE])
  if (is.matrix(candidates)) return(candidates[, index, drop = FALSE])
  candidates[index]
}

# A progressr step per finished chunk when progressr is loaded (the user has
# asked for progress through it), nothing otherwise.
chunkProgress <- function(chunks) {
  if (!isNamespaceLoaded("progressr")) return(function() NULL)
  # The progressor belongs to the caller's frame: it closes when the
  # caller returns or fails.
  step <- progressr::progressor(steps = chunks, envir = parent.frame())
  function() step()
}

describeValue <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(sprintf("a %d x %d matrix", nrow(x), ncol(x)))
  if (is.data.frame(x)) return("a data frame")
  sprintf("an object of class '%s'", class(x)[1L])
}

