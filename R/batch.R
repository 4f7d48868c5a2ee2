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
#' @section Threads:
#' `threads = NULL` takes `getOption("TAVU.threads")`, else the environment
#' variable `OMP_NUM_THREADS`, else half the logical cores. Any count is
#' capped by `OMP_THREAD_LIMIT`, by two cores under `R CMD check` (when
#' `_R_CHECK_LIMIT_CORES_` is set), by the number of candidates, and at one
#' thread in a build without OpenMP. Scores never depend on the count.
#'
#' @section Interrupts and progress:
#' The work runs in chunks of some tens of milliseconds (of one candidate
#' per thread when a candidate takes longer); between chunks an interrupt
#' (Ctrl-C) stops the call, and the evaluator and the candidate set are left
#' as they were. Progress is reported through the \pkg{progressr}
#' package once per chunk, when it is loaded (for example by
#' `progressr::handlers(global = TRUE)` or `progressr::with_progress()`);
#' without it nothing is reported and nothing is spent.
#'
#' @param evaluator A [ScalEvaluator]. An object of another class, or an
#'   evaluator whose C++ object is gone, is an error.
#' @param candidates The candidates, each of the evaluator's length `n`: a
#'   numeric (double, integer or logical) matrix with one candidate per
#'   column, a data frame or a list of double, integer or logical vectors
#'   (integers and logicals are converted as `evaluate()` converts them,
#'   `NA` to `NA_real_`), or a candidate set from `rankCandidates()`. For
#'   `rankCandidates()`, a matrix, data frame or list whose elements all have
#'   one length. A candidate of another length or type is an error naming it
#'   (by name, else by position) and giving both lengths or its type.
#' @param w The weights, a numeric vector of length `n`; `NULL` (the default)
#'   is unit weights, as `rep(1, n)`.
#' @param threads The number of threads, a positive whole number, or `NULL`
#'   for the default (see Threads).
#' @param na How missing values are treated. `"position"` (the default) ranks
#'   `NA` and `NaN` by position, as `evaluate()` does.
#' @param file For `rankCandidates()`: write the set to this file (or, with
#'   candidates given as a function of a key, one shard per path) and return
#'   it mapped from there; see [readRankedSet()]. A character vector of such
#'   files may be given to `scoreCandidates()` as `candidates`.
#' @param future,chunks,keys For scoring under \pkg{future} and for
#'   candidates given as a function of a key; see the package's distributed
#'   scoring functions. With the defaults the batch is scored in this
#'   process.
#' @return `scoreCandidates()`: a double vector with one score per candidate,
#'   named by the column or element names (unnamed when the batch has none);
#'   `numeric(0)` for a batch of no candidates.
#'
#'   `rankCandidates()`: a candidate set, a list of class `TAVU_candidates`
#'   holding twice every rank of each candidate and of its magnitudes as
#'   32-bit integers (as much memory as the candidates as doubles; doubles
#'   from `n = 2^31` on). It is a plain R object: it can be saved and sent to
#'   other R processes. `print()` shows its size.
#' @seealso [ScalEvaluator] for the score and the evaluator's methods.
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
                            na = c("position", "complete"), future = FALSE,
                            chunks = NULL, keys = NULL) {
  na <- match.arg(na)
  if (!is.logical(future) || length(future) != 1L || is.na(future))
    stop("'future' must be TRUE or FALSE", call. = FALSE)
  if (is.character(candidates))
    return(scoreShards(evaluator, candidates, w, threads, na, future))
  if (future)
    return(batchHook("scoreWithFuture", "future = TRUE")(
      evaluator, candidates, w, threads, chunks, keys, na))
  if (is.function(candidates))
    return(batchHook("scoreKeyed", "candidates given as a function")(
      evaluator, candidates, w, threads, keys, na))
  if (!is.null(keys))
    stop("'keys' is for candidates given as a function", call. = FALSE)
  if (!is.null(chunks))
    stop("'chunks' is for future = TRUE", call. = FALSE)
  if (na == "complete")
    return(batchHook("scoreComplete", "na = \"complete\"")(
      evaluator, candidates, w, threads))
  scoreLocal(evaluator, candidates, w, threads)
}

#' @rdname scoreCandidates
#' @export
rankCandidates <- function(candidates, threads = NULL,
                           na = c("position", "complete"), file = NULL,
                           keys = NULL, future = FALSE) {
  na <- match.arg(na)
  if (is.function(candidates)) {
    if (is.null(file))
      stop("candidates given as a function are ranked into files: give ",
           "'file', one path per shard", call. = FALSE)
    return(rankShards(candidates, keys, file, threads, na, isTRUE(future)))
  }
  if (!is.null(file)) return(rankToFile(candidates, file, threads, na))
  if (na == "complete")
    return(batchHook("rankComplete", "na = \"complete\"")(
      candidates, threads))
  candidates <- batchColumns(candidates)
  p <- batchCount(candidates)
  ranked <- .Call(TAVU_rankCandidates, candidates,
                  resolveThreads(threads, p), batchProgress(p))
  structure(list(n = ranked$n, p = p, names = batchNames(candidates),
                 na = "position", ranks = ranked$ranks,
                 magnitudes = ranked$magnitudes,
                 cache = new.env(parent = emptyenv())),
            class = "TAVU_candidates")
}

#' @rdname scoreCandidates
#' @param x A candidate set from `rankCandidates()`.
#' @param i Which candidates to keep: positions, names or a logical vector,
#'   as for a list.
#' @param ... Ignored.
#' @details `set[i]` is the candidate set of the candidates `i` of `set`, in
#'   that order, with the memory of a set that has not scored yet: the same
#'   as ranking those candidates afresh, without the sort.
#' @export
`[.TAVU_candidates` <- function(x, i) {
  j <- seq_len(x$p)
  names(j) <- x$names
  j <- unname(j[i])
  if (anyNA(j)) stop("undefined candidates selected", call. = FALSE)
  n <- x$n
  take <- function(v) {
    if (!length(j) || n == 0) return(v[0])
    unlist(lapply(j, function(k) v[(k - 1) * n + seq_len(n)]),
           use.names = FALSE)
  }
  structure(list(n = n, p = length(j), names = x$names[j], na = x$na,
                 ranks = take(x$ranks), magnitudes = take(x$magnitudes),
                 cache = new.env(parent = emptyenv())),
            class = "TAVU_candidates")
}

#' @rdname scoreCandidates
#' @export
print.TAVU_candidates <- function(x, ...) {
  cat(sprintf("A ranked candidate set: %s candidates of n = %s%s\n",
              format(x$p), format(x$n),
              if (identical(x$na, "position")) "" else
                sprintf(" (na = \"%s\")", x$na)))
  invisible(x)
}

# The in-process scorer of one batch, which the distributed and the
# missing-value scorers call on their share of the work.
scoreLocal <- function(evaluator, candidates, w = NULL, threads = NULL) {
  pointer <- evaluatorPointer(evaluator)
  w <- batchWeights(w)
  if (inherits(candidates, "TAVU_candidates")) {
    p <- candidates$p
    s <- .Call(TAVU_scoreRanked, pointer, candidates$ranks,
               candidates$magnitudes, candidates$n, p, candidates$cache, w,
               resolveThreads(threads, p), batchProgress(p))
    names(s) <- candidates$names
    return(s)
  }
  candidates <- batchColumns(candidates)
  p <- batchCount(candidates)
  s <- .Call(TAVU_scoreCandidates, pointer, candidates, w,
             resolveThreads(threads, p), batchProgress(p))
  names(s) <- batchNames(candidates)
  s
}

# A batch as the routines take it: a matrix as it stands, a data frame as the
# list of its columns, a list as it stands.
batchColumns <- function(candidates) {
  if (is.matrix(candidates)) return(candidates)
  if (is.data.frame(candidates)) {
    names <- names(candidates)
    candidates <- unclass(candidates)
    attributes(candidates) <- NULL
    names(candidates) <- names
    return(candidates)
  }
  if (is.list(candidates) && !is.object(candidates)) return(candidates)
  stop(sprintf(paste0("'candidates' must be a numeric matrix, a data frame, ",
                      "a list of numeric vectors or a set from ",
                      "rankCandidates(), not %s"),
               if (is.object(candidates)) class(candidates)[1L] else
                 typeof(candidates)), call. = FALSE)
}

batchCount <- function(candidates)
  if (is.matrix(candidates)) ncol(candidates) else length(candidates)

batchNames <- function(candidates)
  if (is.matrix(candidates)) colnames(candidates) else names(candidates)

batchWeights <- function(w) {
  if (is.null(w)) return(NULL)
  if (!(is.double(w) || is.integer(w) || is.logical(w)) || is.factor(w))
    stop(sprintf("'w' must be a numeric vector, not %s",
                 if (is.factor(w)) "a factor" else typeof(w)), call. = FALSE)
  if (is.double(w)) w else as.double(w)
}

# A progress callback, one step per candidate, when progressr is loaded (the
# user has asked for progress through it); NULL otherwise, so that a batch
# without progress reporting spends nothing on it.
batchProgress <- function(p, envir = parent.frame()) {
  if (p == 0L || !isNamespaceLoaded("progressr")) return(NULL)
  progress <- progressr::progressor(steps = p, envir = envir)
  function(amount) progress(amount = amount)
}

# The hooks of the scorers that live in other files: the function of that
# name in the package, or an error while it does not exist.
batchHook <- function(name, what) {
  f <- get0(name, envir = topenv(environment()), mode = "function",
            inherits = FALSE)
  if (is.null(f))
    stop(sprintf("%s is not available yet in this version of TAVU", what),
         call. = FALSE)
  f
}
