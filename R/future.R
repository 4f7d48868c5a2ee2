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
#' contiguous chunks, by default two per worker of the current
#' `future::plan()` (at most one per candidate), and each chunk is scored as
#' a future: on the worker, an evaluator is rebuilt from the evaluator's
#' stored ranks ([evaluatorState()]), sent once per chunk with the weights,
#' and the chunk is scored there as in this process, on `threads` threads
#' (one when `threads` is `NULL`). With more chunks than workers, the chunks
#' fall in size, so that those handed out last, to the workers that finish
#' first, are short. Each further chunk costs a round trip to a worker (some
#' tens of milliseconds on a socket plan): when the workers are alike,
#' `chunks = future::nbrOfWorkers()` saves one per worker. A function of a
#' key is called on the
#' worker, so each worker reads or builds its own candidates and only the
#' scores travel back; the function travels with the objects it refers to,
#' as the globals of a future do, so define it where no large object is in
#' scope. A matrix, a data frame or a list is sent a chunk at a time; a set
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
#' process's end of each socket without TCP no-delay, and every future then
#' waits for the worker to acknowledge the first pieces of what it is sent:
#' about 40 ms a future on Linux. A future that does nothing took 50 ms on a
#' local `plan(multisession)` and 5 to 9 ms after
#' `options(socketOptions = "no-delay")`, set before `plan()`. The option
#' applies to every socket R opens afterwards in the session, which is why
#' TAVU leaves it to the user; with a few chunks per worker it saves little
#' (see the vignette), with many it saves more.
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

# The in-process scorer of one batch of candidates, for either rule on
# missing values.
scoreBatch <- function(evaluator, candidates, w, threads, na) {
  if (fromMatrixPackage(candidates))
    scoreSparse(evaluator, candidates, w, threads, na)
  else if (identical(na, "complete"))
    batchHook("scoreComplete", "na = \"complete\"")(evaluator, candidates, w,
                                                  threads)
  else
    scoreLocal(evaluator, candidates, w, threads)
}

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
    stop("option 'TAVU.keyedBytes' must be a single positive number of bytes",
         call. = FALSE)
  start <- 1L
  while (start <= length(keys)) {
    batch <- list()
    bytes <- 0
    i <- start
    while (i <= length(keys) && (i == start || bytes < budget)) {
      x <- candidateOf(candidates, keys[[i]], labels[[i]])
      if (!is.atomic(x) || !is.null(dim(x)) || is.null(x))
        stop(sprintf(paste0("'candidates' must return one vector per key; ",
                            "for key '%s' it returned %s"),
                     labels[[i]], describeValue(x)), call. = FALSE)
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
    if (!is.null(keys))
      stop("'keys' is used only when 'candidates' is a function",
           call. = FALSE)
    p <- candidateCount(candidates)
  }
  # One thread per worker unless told otherwise: the plan already spreads
  # the chunks over the cores.
  if (is.null(threads)) threads <- 1L
  resolveThreads(threads)
  chunks <- chunkCount(chunks, p)
  state <- liveState(evaluator)
  w <- batchWeights(w)
  if (!is.null(w) && length(w) != state$n)
    stop(sprintf("'w' must have the same length as the residual (%d vs %.0f)",
                 length(w), state$n), call. = FALSE)
  if (!keyed) checkBatch(candidates, state$n)
  if (p == 0L) return(numeric(0))
  # The evaluator and the weights are the same for every chunk: serialized
  # once here, each chunk sends the same bytes.
  shared <- serialize(list(state = packState(state), w = w), NULL,
                      xdr = FALSE)
  bounds <- chunkBounds(p, chunks, future::nbrOfWorkers())
  starts <- bounds$starts
  ends <- bounds$ends

  progress <- chunkProgress(chunks)
  futures <- vector("list", chunks)
  values <- vector("list", chunks)
  # A chunk is launched only when a worker is free, and finished chunks are
  # collected as soon as they are resolved: future() on a busy plan would
  # block until the plan frees a worker, with this process unable to collect
  # or report what has finished meanwhile. Only the chunks in flight are
  # held as slices.
  limit <- future::nbrOfWorkers()
  pending <- integer(0)
  k <- 0L
  while (k < chunks || length(pending)) {
    while (k < chunks && length(pending) < limit) {
      k <- k + 1L
      part <- if (keyed) keys[starts[k]:ends[k]] else
        candidateSlice(candidates, starts[k]:ends[k])
      futures[[k]] <- launchChunk(shared, part, candidates, keyed, threads, na)
      pending <- c(pending, k)
    }
    # Asked with no timeout: on socket plans resolved() otherwise waits up
    # to 10 ms on each unresolved future, so that a pass over the chunks in
    # flight would notice a finished one up to tens of ms late.
    done <- pending[vapply(futures[pending], future::resolved, logical(1),
                           timeout = 0)]
    for (j in done) {
      values[[j]] <- future::value(futures[[j]])
      futures[j] <- list(NULL)
      progress()
    }
    pending <- setdiff(pending, done)
    if (!length(done) && length(pending)) Sys.sleep(0.005)
  }
  scores <- unlist(values, use.names = FALSE)
  if (keyed) {
    labels <- keyLabels(keys)
    names(scores) <- if (attr(labels, "natural")) labels
  } else {
    names(scores) <- unlist(lapply(values, names), use.names = FALSE)
  }
  scores
}

# One chunk as a future. The globals are found by the future package's
# scan of this expression, recursively into the user's function, so that
# what the function refers to (a directory, a helper, a connection string)
# travels with it. The rest goes as one global: the plan sends every global
# in a round trip of its own, and an object of many small parts (the keys,
# or the scorer itself were it found as a global) is written to the socket
# in small pieces, each of which can wait tens of milliseconds for the
# worker's acknowledgement when the socket delays small writes (TCP without
# no-delay). The keys therefore go as one raw vector, and the scorer is
# looked up in the package on the worker.
launchChunk <- function(shared, part, fun, keyed, threads, na) {
  if (keyed) {
    job <- list(shared = shared, keys = serialize(part, NULL),
                threads = threads, na = na)
    future::future(get("scoreKeyedChunk", envir = asNamespace("TAVU"))(job,
                                                                        fun),
                   seed = NULL, packages = "TAVU")
  } else {
    job <- list(shared = shared, candidates = part, threads = threads,
                na = na)
    future::future(get("scoreChunk", envir = asNamespace("TAVU"))(job),
                   seed = NULL, packages = "TAVU")
  }
}

# What runs on the worker: the evaluator is rebuilt once per chunk from its
# stored ranks, then the chunk is scored as in any process.
scoreChunk <- function(job) {
  shared <- unserialize(job$shared)
  scoreBatch(evaluatorFromState(unpackState(shared$state)), job$candidates,
             shared$w, job$threads, job$na)
}

scoreKeyedChunk <- function(job, fun) {
  shared <- unserialize(job$shared)
  scoreKeyed(evaluatorFromState(unpackState(shared$state)), fun, shared$w,
             job$threads, unserialize(job$keys), job$na)
}

# Ranks are multiples of 1/2, so twice a rank is a whole number below 2n,
# which fits an integer while n < 2^30; halving it gives back the very same
# double. Sent that way, the evaluator's ranks cost each chunk half the
# bytes. A vector that is not of that form is sent as it is.
packState <- function(state) {
  pack <- function(x) {
    twice <- 2 * x
    if (length(x) < 2^30 && isTRUE(all(twice == trunc(twice))))
      as.integer(twice) else x
  }
  state$residual <- pack(state$residual)
  state$scals <- lapply(state$scals, pack)
  state
}

unpackState <- function(state) {
  unpack <- function(x) if (is.integer(x)) x / 2 else x
  state$residual <- unpack(state$residual)
  state$scals <- lapply(state$scals, unpack)
  state
}

requireFuture <- function(package = "future") {
  if (!requireNamespace(package, quietly = TRUE))
    stop(sprintf("'future = TRUE' needs the package '%s': install.packages(\"%s\")",
                 package, package), call. = FALSE)
}

checkKeys <- function(keys, candidates) {
  if (is.null(keys))
    stop("'keys' must be given when 'candidates' is a function: ",
         "one key per candidate, passed to the function", call. = FALSE)
  if (length(formals(args(candidates))) < 1L)
    stop("'candidates' must be a function of one argument, the key",
         call. = FALSE)
  if (!is.vector(keys) && !is.factor(keys))
    stop(sprintf("'keys' must be a vector or a list, not %s",
                 describeValue(keys)), call. = FALSE)
  if (is.atomic(keys) && anyNA(keys))
    stop(sprintf("'keys' must not be NA (key %d is)", which(is.na(keys))[1L]),
         call. = FALSE)
  if (is.factor(keys))
    keys <- structure(as.character(keys), names = names(keys))
  keys
}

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
  if (is.null(chunks)) {
    # Two chunks per worker: with the sizes of chunkBounds() a slow worker
    # holds up the rest for a small chunk at most, while every further chunk
    # costs a round trip, one more copy of the evaluator's ranks and the
    # weights, and an evaluator rebuilt on the worker.
    return(as.integer(max(1, min(p, 2 * future::nbrOfWorkers()))))
  }
  if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) ||
      chunks < 1 || chunks != trunc(chunks))
    stop("'chunks' must be a single positive whole number", call. = FALSE)
  as.integer(max(1, min(chunks, p)))
}

# The bounds of the chunks, largest first: the chunks handed out last, when
# the workers finish at different times, are the shortest, so that the
# slowest worker holds up the rest less. With sizes falling as k..1 over
# two chunks per worker, the first wave takes the largest and each worker's
# two chunks add up to about the same. Up to one chunk per worker, all start
# at once and are of one size.
chunkBounds <- function(p, chunks, workers) {
  weights <- if (chunks > workers) rev(seq_len(chunks)) else rep(1, chunks)
  # One candidate for each chunk, the rest shared by weight (p >= chunks).
  ends <- seq_len(chunks) +
    round(cumsum(weights) * ((p - chunks) / sum(weights)))
  ends[chunks] <- p
  list(starts = as.integer(c(1, ends[-chunks] + 1)), ends = as.integer(ends))
}

candidateCount <- function(candidates) {
  if (inherits(candidates, "TAVU_candidates")) return(length(candidates))
  if (fromMatrixPackage(candidates)) return(candidates@Dim[2L])
  batchCount(batchColumns(candidates))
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

# The checks that the in-process scorer makes before any work, made here
# before anything is sent, so that an error names the candidate by its place
# in the whole batch rather than in its chunk.
checkBatch <- function(candidates, n) {
  if (inherits(candidates, "TAVU_candidates")) {
    if (length(candidates) > 0 && candidateLength(candidates) != n)
      stop(sprintf(paste0("the candidates in 'candidates' must have the same ",
                          "length as the residual (%.0f vs %.0f)"),
                   candidateLength(candidates), n), call. = FALSE)
    return(invisible())
  }
  if (fromMatrixPackage(candidates)) {
    if (candidates@Dim[2L] > 0 && candidates@Dim[1L] != n)
      stop(sprintf(paste0("the columns of 'candidates' must have the same ",
                          "length as the residual (%.0f vs %.0f)"),
                   as.double(candidates@Dim[1L]), n), call. = FALSE)
    return(invisible())
  }
  columns <- batchColumns(candidates)
  if (is.matrix(columns)) {
    if (!(is.double(columns) || is.integer(columns) || is.logical(columns)))
      stop(sprintf("'candidates' must be a numeric matrix, not %s",
                   typeof(columns)), call. = FALSE)
    if (inherits(columns, "integer64")) checkNumeric(columns, "'candidates'")
    if (ncol(columns) > 0 && nrow(columns) != n)
      stop(sprintf(paste0("the columns of 'candidates' must have the same ",
                          "length as the residual (%d vs %.0f)"),
                   nrow(columns), n), call. = FALSE)
    return(invisible())
  }
  labels <- names(columns)
  for (j in seq_along(columns)) {
    x <- columns[[j]]
    label <- if (!is.null(labels) && !is.na(labels[j]) && nzchar(labels[j]))
      sprintf("candidate '%s'", labels[j]) else sprintf("candidate %d", j)
    if (!(is.double(x) || is.integer(x) || is.logical(x)) || is.factor(x))
      stop(sprintf("%s must be a double, integer or logical vector, not %s",
                   label, if (is.factor(x)) "a factor" else typeof(x)),
           call. = FALSE)
    if (inherits(x, "integer64")) checkNumeric(x, label)
    if (length(x) != n)
      stop(sprintf("%s must have the same length as the residual (%d vs %.0f)",
                   label, length(x), n), call. = FALSE)
  }
  invisible()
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

