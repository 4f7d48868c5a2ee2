# Ranked candidate sets in files: written by rankCandidates(file = ), mapped
# back by readRankedSet(), and scored in shards across the workers of a
# future plan, each worker mapping the files it scores.

#' Ranked candidate sets in files
#'
#' `rankCandidates(candidates, file = path)` writes the ranked set to a file
#' instead of holding it in memory, and `readRankedSet(path)` maps such a
#' file back: the set's ranks are read from the file's pages as they are
#' needed (memory mapping), not copied into R's memory, so a set larger than
#' the memory of the machine can be scored. A mapped set scores with the same
#' bits as the set in memory, and remembers what it computed between rounds
#' as that set does.
#'
#' @section Shards:
#' A character vector of such files (shards) can be scored as one batch:
#' `scoreCandidates(evaluator, shards)` scores them in turn in this process,
#' and with `future = TRUE` each shard is scored as one future of the current
#' [future::plan()], on the worker, which maps the file itself (it must be on
#' a file system that the worker can read) and sends back only the scores. A
#' worker that keeps its R process between rounds (multisession and cluster
#' plans do) keeps its mapping of a shard and what the set remembers, so that
#' later rounds there cost what they cost in memory. The scores are named by
#' the candidates' names and `identical()` to those of the sets in memory.
#'
#' `rankCandidates(f, keys = keys, file = paths)` with a function `f` of a
#' key writes one shard per path: the keys are cut into `length(paths)`
#' contiguous parts, and each part's candidates are made by `f`, ranked and
#' written where the work runs (on the workers with `future = TRUE`), so that
#' the candidates never pass through this process.
#'
#' @section The file format:
#' All numbers are little-endian, of the widths given, whatever the machine.
#' A header of 112 bytes: the magic bytes `"TAVUSET\0"`, the format version
#' (4 bytes, 1), the rule on missing values (4 bytes: 0 for `"position"`, 1
#' for `"complete"`), the bytes per stored rank (4: twice the rank as an
#' unsigned whole number; 8: the rank as a double, for `n` of `2^31` and
#' more), 4 bytes of zero; then, 8 bytes each, `n`, `p`, the offset and size
#' of the names, the offsets of the two rank arrays, the offset and size of
#' the table of missing rows, the size of the file, 8 bytes of zero and an
#' FNV-1a 64-bit hash of the 104 bytes before it. The names follow (when the
#' candidates have them): for each candidate a 4-byte length and that many
#' bytes of UTF-8, the length `0xffffffff` standing for `NA`. The ranks of
#' the candidates and then the ranks of their magnitudes follow, each array
#' starting at a multiple of 4096 bytes, candidate after candidate. A set for
#' `na = "complete"` ends with the rows each candidate misses: for each, a
#' 4-byte count and that many 4-byte row numbers, from 1 and increasing. A
#' file that is truncated, of another version, whose header does not check
#' out or whose fields or tables do not fit each other is refused with an
#' error naming it; nothing is read past the end of the file.
#'
#' @param file For `readRankedSet()`, the file to map. For `rankCandidates()`,
#'   the file to write (one path), or with a function of a key one path per
#'   shard.
#' @return `readRankedSet()`: a candidate set, as `rankCandidates()` returns
#'   one, whose ranks live in the file. `rankCandidates(file = )` returns the
#'   mapped set of the file it wrote (a character vector of the shards'
#'   paths when it wrote several, invisibly).
#' @seealso [rankCandidates()], [scoreCandidates()].
#' @examples
#' r <- residuals(lm(mpg ~ wt, data = mtcars))
#' X <- sapply(mtcars[c("hp", "qsec", "drat", "gear", "carb")],
#'             function(v) v - median(v))
#' e <- new(ScalEvaluator, r)
#' path <- tempfile(fileext = ".tavu")
#' set <- rankCandidates(X, file = path, na = "position", threads = 1)
#' identical(scoreCandidates(e, readRankedSet(path), na = "position"),
#'           scoreCandidates(e, X, na = "position"))
#' unlink(path)
#' @export
readRankedSet <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file))
    stopf("'file' must be one file name")
  mapped <- .Call(TAVU_mapRankedFile, file)
  if (identical(mapped$na, "complete"))
    return(completeSet(mapped[c("n", "p", "names", "ranks", "magnitudes",
                                "missing")]))
  rankedSet(mapped$n, mapped$names, mapped$ranks, mapped$magnitudes,
            mapped$p)
}

# rankCandidates(file = ): the set written to `file`.
rankToFile <- function(candidates, file, threads, na) {
  columns <- batchColumns(candidates)
  writeRankedFile(function(index) candidateSlice(columns, index),
                  batchCount(columns), batchNames(columns), file, threads, na)
}

# Writes the set of the p candidates that blocks(index) gives, 2^22 values
# (a block of candidates) at a time, so that neither the candidates nor their
# ranks are ever all in memory at once. The file is written beside `file`
# and takes its name only once complete: a failed call leaves no
# half-written set.
writeRankedFile <- function(blocks, p, names, file, threads, na) {
  if (!is.character(file) || length(file) != 1L || is.na(file))
    stopf(paste("'file' must be one file name (or, with candidates given as",
                "a function of a key, one file name per shard)"))
  complete <- identical(na, "complete")
  part <- paste0(file, ".part", Sys.getpid())
  on.exit(unlink(part))
  con <- file(part, "w+b")
  on.exit(close(con), add = TRUE, after = FALSE)
  n <- NULL
  layout <- NULL
  start <- 1
  while (start <= p) {
    # The first block is one candidate, which sets n and the layout.
    end <- if (is.null(n)) 1 else
      min(p, start + max(1, floor(2^22 / max(1, n))) - 1)
    block <- blocks(start:end)
    lens <- if (is.matrix(block)) rep(nrow(block), ncol(block)) else
      lengths(block)
    if (is.null(n)) {
      n <- lens[1L]
      if (complete && n >= 2^31)
        stopf("na = \"complete\" takes candidates of at most 2^31 - 1 rows")
      rankBytes <- if (n < 2^31) 4 else 8
      # The offsets of the ranks do not depend on the table of missing rows,
      # which comes last.
      layout <- .Call(TAVU_rankedFileLayout, n, p, complete, rankBytes, names,
                      0)
      missing <- vector("list", p)
    }
    bad <- which(lens != n)
    if (length(bad)) {
      j <- start + bad[1L] - 1
      label <- if (!is.null(names) && !is.na(names[j]) && nzchar(names[j]))
        sprintf("candidate '%s'", names[j]) else sprintf("candidate %.0f", j)
      stopf("%s must have the same length as candidate 1 (%.0f vs %.0f)",
            label, lens[bad[1L]], n)
    }
    if (complete)
      missing[start:end] <- if (is.matrix(block))
        lapply(seq_len(ncol(block)), function(j) which(is.na(block[, j])))
      else lapply(block, function(x) which(is.na(x)))
    ranked <- .Call(TAVU_rankCandidates, block,
                    resolveThreads(threads, end - start + 1), NULL)
    at <- (start - 1) * n * rankBytes
    seek(con, layout$ranksOffset + at, rw = "write")
    writeBin(ranked$ranks, con, endian = "little")
    seek(con, layout$magnitudesOffset + at, rw = "write")
    writeBin(ranked$magnitudes, con, endian = "little")
    start <- end + 1
  }
  if (is.null(n)) {
    n <- 0
    rankBytes <- 4
    missing <- list()
  }
  table <- if (complete)
    as.integer(unlist(lapply(missing, function(m) c(length(m), m))))
  layout <- .Call(TAVU_rankedFileLayout, n, p, complete, rankBytes, names,
                  4 * length(table))
  seek(con, 0, rw = "write")
  writeBin(layout$prefix, con)
  if (complete) {
    seek(con, layout$missingOffset, rw = "write")
    writeBin(table, con, endian = "little")
  }
  close(con)
  on.exit(unlink(part))
  if (!file.rename(part, file))
    stopf("cannot write '%s'", file)
  readRankedSet(file)
}

# rankCandidates(f, keys = , file = paths): one shard per path, each made,
# ranked and written by one call of rankShard(), as a future where asked.
rankShards <- function(candidates, keys, files, threads, na, future) {
  keys <- checkKeys(keys, candidates)
  if (!is.character(files) || !length(files) || anyNA(files))
    stopf("'file' must be one file name per shard")
  if (length(keys) < length(files))
    stopf("%d keys cannot fill %d shards", length(keys), length(files))
  bounds <- chunkBounds(length(keys), length(files))
  parts <- lapply(seq_along(files), function(k)
    keys[bounds$starts[k]:bounds$ends[k]])
  if (!future) {
    for (k in seq_along(files))
      rankShard(candidates, parts[[k]], files[[k]], threads, na)
    return(invisible(files))
  }
  requireFuture()
  if (is.null(threads)) threads <- 1L
  fs <- lapply(seq_along(files), function(k) {
    job <- list(keys = parts[[k]], file = files[[k]], threads = threads,
                na = na)
    fun <- candidates
    future::future(get("rankShard", envir = asNamespace("TAVU"))(
      fun, job$keys, job$file, job$threads, job$na), seed = NULL,
      packages = "TAVU")
  })
  for (f in fs) future::value(f)
  invisible(files)
}

# One shard: the candidates of `keys` made by `candidates`, a block at a
# time, ranked and written to `file`.
rankShard <- function(candidates, keys, file, threads, na) {
  labels <- keyLabels(keys)
  blocks <- function(index)
    lapply(index, function(i) keyedCandidate(candidates, keys, labels, i))
  writeRankedFile(blocks, length(keys),
                  if (attr(labels, "natural")) labels, file, threads, na)
  invisible(file)
}

# The candidate of key i, with an error naming the key when the function
# fails or returns anything but one vector.
keyedCandidate <- function(candidates, keys, labels, i) {
  x <- candidateOf(candidates, keys[[i]], labels[[i]])
  if (!is.atomic(x) || !is.null(dim(x)) || is.null(x))
    stopf(paste0("'candidates' must return one vector per key; ",
                 "for key '%s' it returned %s"), labels[[i]], describeValue(x))
  x
}

# scoreCandidates() of shards: each file scored as a set, in this process or
# as one future per shard.
scoreShards <- function(evaluator, shards, w, threads, na, future) {
  if (anyNA(shards))
    stopf("'candidates' must not hold NA file names")
  if (!future) {
    scores <- lapply(shards, function(f)
      scoreCandidates(evaluator, mappedShard(f), w, threads, na))
    return(if (length(scores)) unlist(scores) else numeric(0))
  }
  requireFuture()
  if (is.null(threads)) threads <- 1L
  resolveThreads(threads)
  state <- evaluatorState(evaluator)
  w <- batchWeights(w, state$n)
  fs <- lapply(shards, function(f) {
    job <- list(state = state, w = w, file = f, threads = threads, na = na)
    future::future(get("scoreShardJob", envir = asNamespace("TAVU"))(job),
                   seed = NULL, packages = "TAVU")
  })
  scores <- lapply(fs, future::value)
  if (length(scores)) unlist(scores) else numeric(0)
}

# What a process keeps of the shards it has mapped, and of the evaluator it
# last rebuilt, between the rounds of a job.
shardMemory <- new.env(parent = emptyenv())

# The mapped set of a shard: the one mapped before while the file is the
# same (by size and modification time), else a new mapping.
mappedShard <- function(file) {
  info <- file.info(file, extra_cols = FALSE)
  if (is.na(info$size))
    stopf("'%s' cannot be opened (no such file)", file)
  key <- normalizePath(file, mustWork = TRUE)
  stamp <- c(info$size, as.numeric(info$mtime))
  kept <- shardMemory$sets[[key]]
  if (!is.null(kept) && identical(kept$stamp, stamp)) return(kept$set)
  set <- readRankedSet(file)
  if (is.null(shardMemory$sets)) shardMemory$sets <- list()
  shardMemory$sets[[key]] <- list(stamp = stamp, set = set)
  set
}

# On the worker: the evaluator rebuilt from the state sent, reusing the
# vectors of the evaluator rebuilt for the last round where they are equal,
# so that a mapped set recognises the residual and scals it has seen and
# does only the work of what changed.
scoreShardJob <- function(job) {
  state <- job$state
  last <- shardMemory$state
  if (!is.null(last)) {
    if (identical(state$residual, last$residual))
      state$residual <- last$residual
    k <- min(length(state$scals), length(last$scals))
    for (j in seq_len(k)) {
      if (!identical(state$scals[[j]], last$scals[[j]])) break
      state$scals[[j]] <- last$scals[[j]]
    }
  }
  shardMemory$state <- state
  scoreCandidates(evaluatorFromState(state), mappedShard(job$file), job$w,
                  job$threads, job$na)
}
