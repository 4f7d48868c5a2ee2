#' Score a batch of candidates in one call
#'
#' `scoreCandidates()` scores every candidate of a batch against a
#' [ScalEvaluator], as a loop over `evaluator$evaluate(x, w)` would, on
#' several threads and without R's per-call overhead. `rankCandidates()`
#' ranks every candidate once, for a selection loop that scores the same
#' candidates round after round: its candidate set takes the place of the raw
#' candidates, and a round after `addScal()` and `updateResidual()` then does
#' only the work those changes call for.
#'
#' Every score is `identical()` to `evaluator$evaluate(x, w)` for the same
#' candidate `x`, whatever the number of threads, the type of the batch, and
#' whether the candidates were ranked beforehand.
#'
#' @section What a round costs:
#' The residual's and the scals' weighted moments depend only on `w` and are
#' computed once per call, not once per candidate. A ranked candidate set
#' also remembers, between calls, what it has computed for which weights,
#' residual and scals: each candidate's own moments while `w` stays the same
#' (compared bit for bit), its correlation with the residual while the
#' residual stays, and the product of its discounts by the scals seen so far
#' (scals are only ever appended, so only new scals are folded in). A round
#' after `addScal()` and `updateResidual()` thus reads each candidate's
#' magnitude ranks once, whatever the number of scals. Any other change (new
#' weights, another evaluator, fewer or other scals) is recognised and the
#' affected parts are computed afresh; a stale score is never returned. The
#' memory is per set: the last evaluator's residual and scal ranks are kept
#' alive by the set until its next call. A set read back by [readRDS()] or
#' sent to another R process starts without memory and builds it anew.
#'
#' @section Sparse matrices:
#' A matrix of the \pkg{Matrix} package, such as the sparse `dgCMatrix`, is
#' read a block of columns at a time: the block's columns are written dense,
#' from the matrix's compressed columns, into one block of memory that
#' serves every block in turn, and scored (or ranked) there. A block holds
#' about 64 MB of dense columns (option `TAVU.keyedBytes`) and at least one
#' column per thread, so the dense matrix never exists, and the scores and
#' the ranked set are `identical()` to those of `as.matrix()` of it.
#' Logical and pattern matrices count as their values as doubles (a
#' pattern's entries as 1), symmetric and triangular ones as the full matrix
#' they stand for. \pkg{Matrix} is needed only when such a matrix is given.
#' `rankCandidates(na = "complete")` notes the rows of the stored entries
#' that are `NA` or `NaN`.
#'
#' @section Threads:
#' `threads = NULL` takes `getOption("TAVU.threads")`, else the environment
#' variable `OMP_NUM_THREADS`, else half the logical cores. Any count is
#' capped by `OMP_THREAD_LIMIT`, by two cores under `R CMD check` (when
#' `_R_CHECK_LIMIT_CORES_` is set), by the number of candidates, by the
#' scratch budget below, and at one thread in a build without OpenMP.
#' Scores never depend on the count. [tavuThreads()] gives the count a call
#' will use.
#'
#' In a child process made by forking (the workers of
#' [parallel::mclapply()] and [parallel::mcparallel()], a `future` plan of
#' `multicore` workers, a fork cluster) every call runs on one thread,
#' whatever `threads` says: the child inherits the parent's OpenMP runtime
#' but not its threads, and would wait for them for ever. The scores are
#' the same bits as in the parent. For several threads per worker, use
#' workers that are not forked (`multisession`, socket clusters).
#'
#' Each thread has scratch of its own, besides the candidates and the
#' result: at most 40 bytes per element of a candidate (48 from
#' `n = 2^31`) plus 1 MB, so about 81 MB per thread at `n = 2e6`. The
#' threads of one call are capped so that together they stay within
#' `getOption("TAVU.scratchBytes")`, 1 GiB (`2^30` bytes) by default; one
#' thread is always allowed.
#'
#' The sorts need about 48 KB of stack on a worker thread. When the
#' environment gives OpenMP's threads less than 256 KB (`OMP_STACKSIZE`,
#' else `GOMP_STACKSIZE` or `KMP_STACKSIZE`, as in `32K`), every call runs
#' on R's own thread instead.
#'
#' @section Changes during a call, and damaged sets:
#' R code can run while a batch is scored: the progress handler, an
#' interrupt handler, a finalizer. If it changes the evaluator (with
#' `addScal()` or `updateResidual()`), the call goes on with what it read
#' when it started, which it holds until it returns: every score of the
#' call is of the evaluator as it was then, and the next call sees the
#' change.
#'
#' A candidate set whose parts were changed by hand (they are its
#' attributes, which `attr<-` reaches) is refused with an error naming the
#' part, before anything is read: its length `n` must be a whole number, and
#' its stored ranks of the type that `n` calls for and of `n` values per
#' candidate (the product is formed so that it cannot overflow). The first
#' time a set's rank storage is scored, each of its columns is
#' checked in one pass (on the call's threads) to hold ranks of `n` values:
#' every rank between 1 and `n`, and their sum `n * (n + 1) / 2`, which
#' every tie-averaged ranking has (the sum is not checked from `n = 2^31`
#' on). Ranks that pass but were reordered by hand cannot be told from real
#' ones, and give the scores of what they now say.
#'
#' A `bit64::integer64` vector is refused wherever a vector is read (as a
#' candidate, the weights, a residual or a scal), as the statistics refuse
#' it: its 64-bit integers would be read as the bits of doubles. Convert it
#' with `as.double()` first.
#'
#' @section Interrupts and progress:
#' The work runs in chunks of about 2^21 elements per thread (of one
#' candidate per thread when a candidate is longer); between chunks an
#' interrupt (Ctrl-C) stops the call, and the evaluator and the candidate set
#' are left as they were. Progress is reported through the \pkg{progressr}
#' package once per chunk, when it is loaded (for example by
#' `progressr::handlers(global = TRUE)` or `progressr::with_progress()`);
#' without it nothing is reported and nothing is spent.
#'
#' In an interactive session `progressr::handlers(global = TRUE)` (R 4.0.0
#' or later) is enough for every later call to show a progress bar. Under
#' `Rscript` and in other non-interactive sessions \pkg{progressr} shows
#' nothing until it is enabled: put
#' ```
#' options(progressr.enable = TRUE)
#' progressr::handlers(global = TRUE)
#' ```
#' at the top of the script (or wrap each call in
#' `progressr::with_progress()` after the option). The bar is written to
#' the standard error.
#'
#' @param evaluator A [ScalEvaluator]. An object of another class, or an
#'   evaluator whose C++ object is gone, is an error.
#' @param candidates The candidates, each of the evaluator's length `n`: a
#'   numeric (double, integer or logical) matrix with one candidate per
#'   column, a data frame or a list of double, integer or logical vectors
#'   (integers and logicals are converted as `evaluate()` converts them,
#'   `NA` to `NA_real_`), a matrix of the \pkg{Matrix} package (a sparse
#'   `dgCMatrix` above all; see Sparse matrices), or a candidate set from
#'   `rankCandidates()`. For `rankCandidates()`, a matrix, data frame or
#'   list whose elements all have one length. A candidate of another length or type is an error naming it
#'   (by name, else by position) and giving both lengths or its type.
#' @param w The weights, a numeric vector of length `n`; `NULL` (the default)
#'   is unit weights, as `rep(1, n)`.
#' @param threads The number of threads, a positive whole number, or `NULL`
#'   for the default (see Threads).
#' @param na How missing values are treated: `"complete"` (the default)
#'   scores each candidate on the rows where nothing is missing, `"position"`
#'   ranks `NA` and `NaN` by position, as `evaluate()` does (see Missing
#'   values).
#' @param file For `rankCandidates()`: write the set to this file (or, with
#'   candidates given as a function of a key, one shard per path) and return
#'   it mapped from there; see [readRankedSet()]. A character vector of such
#'   files may be given to `scoreCandidates()` as `candidates`.
#' @param future,chunks,keys For scoring under \pkg{future} and for
#'   candidates given as a function of a key; see the package's distributed
#'   scoring functions. With the defaults the batch is scored in this
#' @param future,chunks,keys For scoring under \pkg{future} (`future =
#'   TRUE`, `chunks`) and for candidates given as a function of a key
#'   (`keys`): see the sections "Scoring under future" and "Candidates from
#'   a function of a key". With the defaults the batch is scored in this
#'   process.
#' @return `scoreCandidates()`: a double vector with one score per candidate,
#'   named by the column or element names (unnamed when the batch has none);
#'   `numeric(0)` for a batch of no candidates.
#'
#'   `rankCandidates()`: a candidate set of class `TAVU_candidates`, which
#'   answers `length()`, `names()`, `[`, `[[` and `$` as the list of its
#'   candidates would (see Details). It holds twice every rank of each
#'   candidate and of its magnitudes as 32-bit integers (as much memory as
#'   the candidates as doubles; doubles from `n = 2^31` on), and for
#'   `na = "complete"` the rows each candidate misses (see Memory). It is a
#'   plain R object: it can be saved and sent to other R processes.
#'   `print()` and `candidateSetSize()` show its size.
#' @seealso [ScalEvaluator] for the score and the evaluator's methods;
#'   [candidateLength()] for the length of a set's candidates;
#'   [tavuThreads()].
#' @examples
#' r <- residuals(lm(mpg ~ wt, data = mtcars))
#' X <- sapply(mtcars[c("hp", "qsec", "drat", "gear", "carb")],
#'             function(v) v - median(v))
#' e <- new(ScalEvaluator, r)
#' scoreCandidates(e, X, threads = 1)
#' identical(scoreCandidates(e, X, threads = 2)[["hp"]],
#'           e$evaluate(X[, "hp"], rep(1, nrow(X))))
#'
#' # A selection loop: rank once, then score, accept the best, refit, repeat
#' set <- rankCandidates(X, threads = 2)
#' set
#' length(set)
#' names(set)
#' set$hp$magnitudes[1:5]        # the ranks of abs(X[, "hp"])
#' chosen <- character()
#' for (round in 1:3) {
#'   s <- scoreCandidates(e, set, threads = 2)
#'   s[chosen] <- -Inf
#'   best <- names(which.max(s))
#'   chosen <- c(chosen, best)
#'   e$addScal(abs(X[, best]))
#'   fit <- lm(mtcars$mpg ~ mtcars$wt + X[, chosen])
#'   e$updateResidual(residuals(fit))
#' }
#' chosen
#' @name scoreCandidates
#' @export
scoreCandidates <- function(evaluator, candidates, w = NULL, threads = NULL,
                            na = c("complete", "position"), future = FALSE,
                            chunks = NULL, keys = NULL) {
  na <- match.arg(na)
  if (!is.logical(future) || length(future) != 1L || is.na(future))
    stopf("'future' must be TRUE or FALSE")
  if (is.character(candidates) && is.null(dim(candidates)))
    return(scoreShards(evaluator, candidates, w, threads, na, future))
  if (future)
    return(scoreWithFuture(evaluator, candidates, w, threads, chunks, keys,
                           na))
  if (is.function(candidates))
    return(scoreKeyed(evaluator, candidates, w, threads, keys, na))
  checkNoKeys(keys)
  if (!is.null(chunks)) stopf("'chunks' is for future = TRUE")
  scoreBatch(evaluator, candidates, w, threads, na)
}

#' @rdname scoreCandidates
#' @export
rankCandidates <- function(candidates, threads = NULL,
                           na = c("complete", "position"), file = NULL,
                           keys = NULL, future = FALSE) {
  na <- match.arg(na)
  if (is.function(candidates)) {
    if (is.null(file))
      stopf(paste("candidates given as a function are ranked into files:",
                  "give 'file', one path per shard"))
    return(rankShards(candidates, keys, file, threads, na, isTRUE(future)))
  }
  if (!is.null(file)) return(rankToFile(candidates, file, threads, na))
  if (fromMatrixPackage(candidates)) {
    set <- rankSparse(candidates, threads)
    return(if (na == "position") set else completeSparse(set, candidates))
  }
  if (na == "complete") return(rankComplete(candidates, threads))
  candidates <- batchColumns(candidates, deep = FALSE)
  p <- batchCount(candidates)
  n <- batchLength(candidates)
  ranked <- .Call(TAVU_rankCandidates, candidates,
                  resolveThreads(threads, p, batchScratch(n)), batchProgress(p))
  rankedSet(ranked$n, batchNames(candidates), ranked$ranks,
            ranked$magnitudes, p)
}

# A candidate set is a list of one NULL per candidate, named as the
# candidates are, so that length(), names(), rev() and head() answer as for
# a list of the candidates. What the set holds hangs on it as attributes,
# read and written only through the functions below.
candidateSet <- function(p, names, n, na, ..., class = "TAVU_candidates") {
  set <- vector("list", p)
  names(set) <- names
  attributes(set) <- c(attributes(set),
                       list(n = n, rule = na, ..., class = class))
  # The cache is set last and on its own: an environment is a reference, so
  # every copy of the set shares it, as the batch scorer expects.
  attr(set, "cache") <- new.env(parent = emptyenv())
  set
}

rankedSet <- function(n, names, ranks, magnitudes, p)
  candidateSet(p, names, n, "position", ranks = ranks,
               magnitudes = magnitudes)

# The parts of a candidate set.
ranksOf <- function(set) attr(set, "ranks", exact = TRUE)
magnitudesOf <- function(set) attr(set, "magnitudes", exact = TRUE)
cacheOf <- function(set) attr(set, "cache", exact = TRUE)
naRuleOf <- function(set) attr(set, "rule", exact = TRUE)
missingOf <- function(set) attr(set, "missing", exact = TRUE)

#' @rdname scoreCandidates
#' @param x A candidate set from `rankCandidates()`.
#' @param i Which candidates to keep: positions, names or a logical vector,
#'   as for a list; for `[[`, one position or name.
#' @param name The name of one candidate.
#' @param ... Ignored.
#' @details A candidate set answers as the list of its candidates would:
#'   `length(set)` is the number of candidates, `names(set)` their names
#'   (which `names<-` changes), and `set[i]` is the candidate set of the
#'   candidates `i`, in that order, with the memory of a set that has not
#'   scored yet (the same as ranking those candidates afresh, without the
#'   sort). `set[[i]]` and `set$name` give what the set holds for one
#'   candidate `x`: for a set ranked for `na = "position"`, the list of its
#'   ranks, `tiedRanks(x)`, and of the ranks of its magnitudes,
#'   `tiedRanks(abs(x))`, both as doubles; for one ranked for
#'   `na = "complete"`, the same and `missing`, the rows where `x` is `NA`
#'   or `NaN`. An unknown name gives
#'   `NULL`, as for a list. A set is not modified in place: `[[<-`, `$<-`
#'   and `[<-` are errors. [candidateLength()] gives the length `n` of its
#'   candidates.
#' @export
`[.TAVU_candidates` <- function(x, i) {
  j <- setIndex(x, i)
  n <- candidateLength(x)
  take <- function(v) {
    if (!length(j) || n == 0) return(v[0])
    unlist(lapply(j, function(k) v[(k - 1) * n + seq_len(n)]),
           use.names = FALSE)
  }
  rankedSet(n, names(x)[j], take(ranksOf(x)), take(magnitudesOf(x)),
            length(j))
}

#' @rdname scoreCandidates
#' @export
`[[.TAVU_candidates` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L && !(i %in% names(x))) return(NULL)
  j <- seq_len(length(x))
  names(j) <- names(x)
  k <- j[[i]]
  n <- candidateLength(x)
  rows <- (k - 1) * n + seq_len(n)
  out <- list(ranks = storedRanks(ranksOf(x)[rows]),
              magnitudes = storedRanks(magnitudesOf(x)[rows]))
  if (identical(naRuleOf(x), "complete")) out$missing <- missingOf(x)[[k]]
  out
}

#' @rdname scoreCandidates
#' @export
`$.TAVU_candidates` <- function(x, name) x[[name]]

#' @export
`[[<-.TAVU_candidates` <- function(x, i, value) readOnlySet()

#' @export
`$<-.TAVU_candidates` <- function(x, name, value) readOnlySet()

#' @export
`[<-.TAVU_candidates` <- function(x, i, value) readOnlySet()

readOnlySet <- function()
  stopf(paste("a candidate set cannot be changed in place: rank the changed",
              "candidates with rankCandidates(), or combine sets by position"))

#' @export
as.list.TAVU_candidates <- function(x, ...) {
  out <- lapply(seq_len(length(x)), function(k) x[[k]])
  names(out) <- names(x)
  out
}

# Ranks as a set stores them: narrow sets hold twice each rank as the bits
# of an unsigned 32-bit integer, which R reads as a signed one (negative, or
# NA for 2^31, from 2^30 elements on); wide sets hold the ranks themselves.
storedRanks <- function(v) {
  if (is.double(v)) return(v)
  d <- as.double(v)
  high <- is.na(d) | d < 0
  if (any(high)) d[high] <- ifelse(is.na(d[high]), 2^31, d[high] + 2^32)
  d / 2
}

#' @rdname scoreCandidates
#' @export
print.TAVU_candidates <- function(x, ...) {
  na <- naRuleOf(x)
  size <- candidateSetSize(x)
  cat(sprintf("A ranked candidate set: %s candidates of n = %s%s\n",
              format(length(x)), format(candidateLength(x)),
              if (identical(na, "position")) "" else
                sprintf(" (na = \"%s\")", na)))
  cat(sprintf("%s: ranks %s, kept between rounds %s\n",
              format(size, units = "auto"),
              format(structure(attr(size, "ranks"), class = "object_size"),
                     units = "auto"),
              format(structure(attr(size, "kept"), class = "object_size"),
                     units = "auto")))
  invisible(x)
}

#' @rdname scoreCandidates
#' @details `candidateSetSize(x)` is the memory that the set `x` holds, as
#'   an `object_size` (so `format(candidateSetSize(x), units = "auto")`
#'   reads as for [object.size()]): its stored ranks and missing rows, and
#'   what it keeps between rounds beside them, which `object.size()` does
#'   not see. Its attributes `ranks` and `kept` give the two parts.
#' @export
candidateSetSize <- function(x) {
  if (!inherits(x, "TAVU_candidates"))
    stopf("'x' must be a candidate set from rankCandidates()")
  stored <- as.double(object.size(ranksOf(x))) +
    as.double(object.size(magnitudesOf(x))) +
    if (is.null(missingOf(x))) 0 else as.double(object.size(missingOf(x)))
  kept <- 0
  cache <- cacheOf(x)
  if (is.environment(cache)) {
    # The position rule's round memory: a state of five doubles a candidate
    # and a copy of the weights.
    if (exists("state", envir = cache, inherits = FALSE))
      kept <- kept + 40 * length(x) + 8 * candidateLength(x)
    kept <- kept + .Call(TAVU_patternBytes, cache)
  }
  structure(stored + kept, ranks = stored, kept = kept, class = "object_size")
}

# The positions in a candidate set of the candidates `i`, as a list takes
# them.
setIndex <- function(x, i) {
  j <- seq_len(length(x))
  names(j) <- names(x)
  j <- unname(j[i])
  if (anyNA(j)) stopf("undefined candidates selected")
  j
}

# The in-process scorer of one batch of candidates, for either rule on
# missing values: what scoreCandidates() runs in this process, and what a
# worker runs on its chunk.
scoreBatch <- function(evaluator, candidates, w, threads, na) {
  if (fromMatrixPackage(candidates))
    scoreSparse(evaluator, candidates, w, threads, na)
  else if (identical(na, "complete"))
    scoreComplete(evaluator, candidates, w, threads)
  else
    scoreLocal(evaluator, candidates, w, threads)
}

# The batch routines score with na = "position", from the candidates or from
# a set ranked for that rule. They check the columns, the weights' length and
# a set's length themselves, in the words of checkCandidates().
scoreLocal <- function(evaluator, candidates, w = NULL, threads = NULL) {
  pointer <- evaluatorPointer(evaluator)
  w <- batchWeights(w)
  if (inherits(candidates, "TAVU_candidates")) {
    checkSetRule(candidates, "position")
    p <- length(candidates)
    n <- candidateLength(candidates)
    s <- .Call(TAVU_scoreRanked, pointer, ranksOf(candidates),
               magnitudesOf(candidates), n, p, cacheOf(candidates), w,
               resolveThreads(threads, p, batchScratch(n)), batchProgress(p))
    names(s) <- names(candidates)
    return(s)
  }
  candidates <- batchColumns(candidates, deep = FALSE)
  p <- batchCount(candidates)
  n <- candidateLength(evaluator)
  s <- .Call(TAVU_scoreCandidates, pointer, candidates, w,
             resolveThreads(threads, p, batchScratch(n)), batchProgress(p))
  names(s) <- batchNames(candidates)
  s
}

# A batch as the routines take it, checked: a matrix as it stands, a data
# frame as the list of its columns, a list as it stands. Each candidate must
# have length `n` (the residual's), or that of the first one when `n` is
# NULL. With `deep = FALSE` the columns are left to the batch routine that
# the whole batch goes to next: it checks each one's type and length in the
# very words of checkColumns(), without a step per candidate in R, which for
# short candidates would cost as much as scoring them.
batchColumns <- function(candidates, n = NULL, deep = TRUE) {
  if (is.data.frame(candidates)) {
    names <- names(candidates)
    candidates <- unclass(candidates)
    attributes(candidates) <- NULL
    names(candidates) <- names
  } else if (!is.matrix(candidates) &&
             !(is.list(candidates) && !is.object(candidates))) {
    stopf(paste0("'candidates' must be a numeric matrix, a data frame, ",
                 "a list of numeric vectors or a set from rankCandidates(), ",
                 "not %s"),
          if (is.object(candidates)) class(candidates)[1L] else
            typeof(candidates))
  }
  if (deep) checkColumns(candidates, n)
  candidates
}

# The one statement of what a batch's columns must be.
checkColumns <- function(columns, n) {
  against <- "the residual"
  if (is.matrix(columns)) {
    if (!batchType(columns))
      stopf("'candidates' must be a numeric matrix, not %s",
            typeLabel(columns))
    checkRows(nrow(columns), ncol(columns), n)
    return(invisible())
  }
  labels <- names(columns)
  label <- function(j) {
    if (!is.null(labels) && !is.na(labels[j]) && nzchar(labels[j]))
      sprintf("candidate '%s'", labels[j]) else sprintf("candidate %d", j)
  }
  for (j in seq_along(columns)) {
    x <- columns[[j]]
    if (!batchType(x))
      stopf("%s must be a double, integer or logical vector, not %s",
            label(j), typeLabel(x))
    if (is.null(n)) {
      n <- length(x)
      against <- "candidate 1"
    }
    if (length(x) != n)
      stopf("%s must have the same length as %s (%.0f vs %.0f)", label(j),
            against, as.double(length(x)), as.double(n))
  }
  invisible()
}

# The check of a batch or a set against the residual's length `n`, made
# before any work by the paths that do not hand the whole batch to a batch
# routine: those that score it in chunks, or on other rows.
checkCandidates <- function(candidates, n, na) {
  if (fromMatrixPackage(candidates)) {
    checkRows(candidates@Dim[1L], candidates@Dim[2L], n)
    return(invisible(candidates))
  }
  if (!inherits(candidates, "TAVU_candidates"))
    return(invisible(batchColumns(candidates, n)))
  checkSetRule(candidates, na)
  if (length(candidates) > 0 && candidateLength(candidates) != n)
    stopf(paste("the candidates in 'candidates' must have the same length",
                "as the residual (%.0f vs %.0f)"), candidateLength(candidates),
          n)
  invisible(candidates)
}

# The rows of a matrix of p candidates against the residual's length `n`
# (no check when `n` is NULL).
checkRows <- function(rows, p, n) {
  if (p > 0 && !is.null(n) && rows != n)
    stopf(paste("the columns of 'candidates' must have the same length as",
                "the residual (%.0f vs %.0f)"), as.double(rows), as.double(n))
}

# The weights as the routines take them, checked against the residual's
# length `n` when it is given.
batchWeights <- function(w, n = NULL) {
  if (is.null(w)) return(NULL)
  checkNumeric(w, "'w'", call = NULL,
               types = c("double", "integer", "logical"))
  if (!is.null(n) && length(w) != n)
    stopf("'w' must have the same length as the residual (%.0f vs %.0f)",
          as.double(length(w)), as.double(n))
  if (is.double(w) && !is.object(w)) w else as.double(w)
}

# A set serves the rule on missing values that it was made for.
checkSetRule <- function(set, na) {
  if (!identical(naRuleOf(set), na))
    stopf(paste0("'candidates' is not a ranked candidate set for na = ",
                 "\"%s\": it was ranked for na = \"%s\"; give the ",
                 "candidates themselves, or a set from rankCandidates(na = ",
                 "\"%s\")"), na, as.character(naRuleOf(set))[1L], na)
}

# The types a batch holds as numbers (not factors, nor bit64 integer64).
batchType <- function(x)
  (is.double(x) || is.integer(x) || is.logical(x)) && !is.factor(x) &&
    !inherits(x, "integer64")

# How an error names the type of a refused candidate.
typeLabel <- function(x) {
  if (is.factor(x)) return("a factor")
  if (inherits(x, "integer64")) return("a bit64 integer64 vector")
  typeof(x)
}

# The common length of a batch's candidates (that of the first), 0 for none.
batchLength <- function(candidates) {
  if (is.matrix(candidates)) return(nrow(candidates))
  if (length(candidates)) length(candidates[[1L]]) else 0
}

batchCount <- function(candidates)
  if (is.matrix(candidates)) ncol(candidates) else length(candidates)

batchNames <- function(candidates)
  if (is.matrix(candidates)) colnames(candidates) else names(candidates)

# A progress callback, one step per candidate, when progressr is loaded (the
# user has asked for progress through it); NULL otherwise, so that a batch
# without progress reporting spends nothing on it.
batchProgress <- function(p, envir = parent.frame()) {
  if (p == 0L || !isNamespaceLoaded("progressr")) return(NULL)
  progress <- progressr::progressor(steps = p, envir = envir)
  function(amount) progress(amount = amount)
}

# Matrices of the Matrix package (sparse ones above all) are scored and
# ranked a block of columns at a time, written from the compressed columns
# into one dense n x k matrix that serves every block in turn, so that the
# dense matrix never exists. A block holds about `TAVU.keyedBytes` of dense
# columns, and at least one column per thread. Reusing the block's memory
# (its entries set back to 0 after each block) spares the page faults of a
# fresh allocation per block, which cost more than scoring the columns.
fromMatrixPackage <- function(x)
  isS4(x) && identical(attr(class(x), "package"), "Matrix")

# The matrix in compressed sparse columns, general (not symmetric or
# triangular), whose slots the blocks are written from.
columnSparse <- function(x) {
  if (!requireNamespace("Matrix", quietly = TRUE))
    stopf(paste("'candidates' is a matrix of the Matrix package, which is",
                "not installed"))
  if (!(methods::is(x, "CsparseMatrix") && methods::is(x, "generalMatrix")))
    x <- methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")
  x
}

# The column blocks of an n x p matrix: a list of index vectors.
sparseBlocks <- function(n, p, threads) {
  if (p == 0L) return(list())
  per <- max(threads, floor(getOption("TAVU.keyedBytes", 64 * 2^20) /
                              (8 * max(1, n))), 1)
  split(seq_len(p), ceiling(seq_len(p) / per))
}

# The entries of the columns `cols` (contiguous) of the compressed sparse
# column matrix `x`: their cells in an n x length(cols) block, and their
# values (ones for a pattern matrix, which has none).
sparseEntries <- function(x, cols) {
  k <- length(cols)
  bounds <- x@p[c(cols, cols[k] + 1L)]
  at <- seq.int(bounds[1L] + 1, length.out = bounds[k + 1L] - bounds[1L])
  list(cells = x@i[at] + 1 + x@Dim[1L] * rep.int(seq_len(k) - 1, diff(bounds)),
       values = if (methods::.hasSlot(x, "x")) as.double(x@x[at]) else 1)
}

# The dense block for `k` columns of `n`: the last one when it fits, whose
# entries have been set back to 0, else a new one.
blockFor <- function(block, n, k)
  if (is.null(block) || ncol(block) != k) matrix(0, n, k) else block

scoreSparse <- function(evaluator, candidates, w, threads, na) {
  x <- columnSparse(candidates)
  n <- candidateLength(evaluator)
  p <- x@Dim[2L]
  checkRows(x@Dim[1L], p, n)
  if (p == 0L) return(numeric(0))
  scores <- numeric(p)
  block <- NULL
  for (cols in sparseBlocks(n, p, resolveThreads(threads, p))) {
    entries <- sparseEntries(x, cols)
    block <- blockFor(block, n, length(cols))
    block[entries$cells] <- entries$values
    scores[cols] <- scoreBatch(evaluator, block, w, threads, na)
    block[entries$cells] <- 0
  }
  names(scores) <- x@Dimnames[[2L]]
  scores
}

rankSparse <- function(candidates, threads) {
  x <- columnSparse(candidates)
  n <- x@Dim[1L]
  p <- x@Dim[2L]
  threads <- resolveThreads(threads, p)
  if (p == 0L)
    return(rankCandidates(matrix(0, n, 0), threads = threads, na = "position"))
  progress <- batchProgress(p)
  ranks <- magnitudes <- block <- NULL
  for (cols in sparseBlocks(n, p, threads)) {
    entries <- sparseEntries(x, cols)
    block <- blockFor(block, n, length(cols))
    block[entries$cells] <- entries$values
    ranked <- .Call(TAVU_rankCandidates, block, threads, progress)
    block[entries$cells] <- 0
    if (is.null(ranks)) {
      ranks <- vector(typeof(ranked$ranks), n * p)
      magnitudes <- vector(typeof(ranked$magnitudes), n * p)
    }
    at <- (cols[1L] - 1) * n + seq_len(n * length(cols))
    ranks[at] <- ranked$ranks
    magnitudes[at] <- ranked$magnitudes
  }
  rankedSet(as.double(n), x@Dimnames[[2L]], ranks, magnitudes, p)
}
