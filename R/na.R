# Scoring with na = "complete": each candidate is scored on the rows where
# it, the residual, every scal and the weight are all present, as if the
# evaluator had been built from those rows alone. The work is done by the
# routines of complete_cases.cpp, on the ranks that a set stores for the
# position rule and the rows each candidate misses; see complete_cases.h
# for why those ranks are enough.

#' @name scoreCandidates-na
#' @rdname scoreCandidates
#' @section Missing values:
#' With `na = "complete"` (the default) each candidate is scored on the rows
#' where it, the residual, every scal and the weight are all present, as
#' `cor(use = "pairwise.complete.obs")` leaves the incomplete rows out of
#' each pair: its score is `identical()` to `evaluate()` on an evaluator
#' built from those rows alone (`new(ScalEvaluator, residual[rows])`, each
#' scal added as `scal[rows]`, then `evaluate(x[rows], w[rows])`). A
#' candidate with no row left scores 0. Where the residual, the scals, the
#' candidate and the weights hold no `NA` or `NaN`, that is `evaluate()`'s
#' score, bit for bit, so the rule changes nothing for complete data. The
#' evaluator itself is never changed.
#'
#' With `na = "position"` the scores are those of `evaluate()`, bit for bit:
#' an `NA` or `NaN` in the residual, a scal or a candidate is ranked by its
#' position, as [tiedRanks()] ranks it. That rule turns missing rows into a
#' signal of their own. The residual of `lm(..., na.action = na.exclude)`
#' has an `NA` in every row the model could not use, and those `NA`s rank by
#' row number: a candidate that is just the row number then correlates with
#' them, and can beat the real candidates; with a residual that is all `NA`,
#' a row-id candidate scores 1.
#'
#' Candidates that miss the same rows (beyond those of the residual, the
#' scals and the weights) form a pattern: the residual and the scals are
#' ranked on a pattern's rows once per call, only where the round needs them
#' (a new residual, new scals, other weights), and the candidates of a
#' pattern are scored together on the threads. A set from `rankCandidates()`
#' remembers each candidate's part of its score between calls, per pattern,
#' as it does for the position rule. Candidates that miss nothing, under a
#' residual, scals and weights that miss nothing, are scored as under the
#' position rule. A set ranked for `"position"` is refused by
#' `na = "complete"`, and a set ranked for `"complete"` by
#' `na = "position"`; `na = "complete"` takes at most `2^31 - 1` rows.
#'
#' @section Memory:
#' A set ranked for either rule stores twice each rank of each candidate and
#' of its magnitudes in 32 bits: 8 bytes per candidate element (16 from
#' `n = 2^31` on, for the position rule). A set for `na = "complete"` also
#' stores the positions of each candidate's missing values, 4 bytes each.
#' What a set remembers between calls is about 40 bytes per candidate and a
#' copy of the weights (8 bytes per row) for each rule it has been scored
#' under, plus, for `na = "complete"`, the rows each pattern leaves out and
#' the ranks of the magnitudes of each candidate that misses rows, on its
#' rows (4 bytes per row, while all of those stay within a quarter of the
#' set's own magnitude ranks), which spare a later round their ranking.
#' `print()` and `candidateSetSize()` report it all; [object.size()] sees only
#' the stored ranks. Scoring a pattern needs, for the call, `(2 + scals)`
#' doubles per row for each pattern scored at once (one per thread, or as
#' many as about 8 MB a thread hold where a pattern has many candidates),
#' 36 bytes per row for each thread, and 4 bytes per row for the residual
#' and for each scal that the call ranks anew (when they fit in 64 MB).
#' @examples
#'
#' # Missing rows: left out, or ranked by position
#' fit <- lm(Ozone ~ Temp, data = airquality, na.action = na.exclude)
#' e <- new(ScalEvaluator, residuals(fit))   # 37 NA
#' X <- sapply(airquality[c("Solar.R", "Wind", "Month", "Day")],
#'             function(v) v - median(v, na.rm = TRUE))
#' X <- cbind(row = seq_len(nrow(X)) - 77, X)
#' round(scoreCandidates(e, X, threads = 1), 3)
#' round(scoreCandidates(e, X, threads = 1, na = "position"), 3)  # row ranks high
#' set <- rankCandidates(X, threads = 1)
#' invisible(scoreCandidates(e, set, threads = 1))
#' set
#' format(candidateSetSize(set), units = "auto")
NULL

# The hook of scoreCandidates(na = "complete"). Candidates that miss no row,
# under a residual, scals and weights that miss none, get the bits of the
# position rule from its own scorer: the routine leaves their scores NA.
scoreComplete <- function(evaluator, candidates, w, threads) {
  pointer <- evaluatorPointer(evaluator)
  shape <- .Call(TAVU_evaluatorComplete, pointer)
  n <- shape$n
  w <- batchWeights(w, n)
  if (inherits(candidates, "TAVU_candidates")) {
    set <- checkCandidates(candidates, n, "complete")
  } else {
    # Raw candidates with nothing missing anywhere score as the position
    # rule scores them, without a ranked copy (and are checked as it
    # checks them).
    columns <- batchColumns(candidates, deep = FALSE)
    if (!anyNA(columns, recursive = TRUE) && !anyNA(w) && shape$complete)
      return(scoreLocal(evaluator, columns, w, threads))
    set <- rankComplete(batchColumns(columns, n), threads)
  }
  p <- length(set)
  threads <- resolveThreads(threads, p, batchScratch(n))
  s <- .Call(TAVU_scoreComplete, pointer, ranksOf(set), magnitudesOf(set),
             candidateLength(set), p, missingOf(set), cacheOf(set), w, threads,
             batchProgress(p))
  position <- is.na(s)
  if (any(position))
    s[position] <- .Call(TAVU_scoreRanked, pointer, ranksOf(set),
                         magnitudesOf(set), candidateLength(set), p,
                         cacheOf(set), w, threads, batchProgress(p))[position]
  names(s) <- names(set)
  s
}

# The hook of rankCandidates(na = "complete"): the candidates ranked as for
# the position rule, with the rows each one misses. Ranks among the present
# values, and on any subset of rows, follow from those (see above), so which
# rows a candidate is scored on can wait for the evaluator.
rankComplete <- function(candidates, threads) {
  # The ranking routine checks the columns, in the position rule's words.
  columns <- batchColumns(candidates, deep = FALSE)
  p <- batchCount(columns)
  ranked <- .Call(TAVU_rankCandidates, columns,
                  resolveThreads(threads, p, batchScratch(batchLength(columns))),
                  batchProgress(p))
  completeSet(list(n = ranked$n, p = p, names = batchNames(columns),
                   ranks = ranked$ranks, magnitudes = ranked$magnitudes,
                   missing = .Call(TAVU_missingRows, columns)))
}

completeSet <- function(fields) {
  candidateSet(fields$p, fields$names, fields$n, "complete",
               ranks = fields$ranks, magnitudes = fields$magnitudes,
               missing = fields$missing,
               class = c("TAVU_complete_candidates", "TAVU_candidates"))
}

# A set for na = "complete" is cut as any ranked set is, and keeps the
# missing rows of the candidates it keeps.
#' @rdname scoreCandidates
#' @export
`[.TAVU_complete_candidates` <- function(x, i) {
  j <- setIndex(x, i)
  cut <- NextMethod()
  completeSet(list(n = candidateLength(cut), p = length(cut),
                   names = names(cut), ranks = ranksOf(cut),
                   magnitudes = magnitudesOf(cut),
                   missing = missingOf(x)[j]))
}

# rankCandidates(na = "complete") of a matrix of the Matrix package: its set
# ranked for the position rule, with the rows where its stored entries are
# NA or NaN (an entry that is not stored is 0).
completeSparse <- function(set, candidates) {
  x <- columnSparse(candidates)
  p <- x@Dim[2L]
  at <- if (methods::.hasSlot(x, "x")) which(is.na(x@x)) else integer(0)
  column <- findInterval(at - 1, x@p)
  missing <- unname(split(as.integer(x@i[at] + 1L),
                          factor(column, levels = seq_len(p))))
  completeSet(list(n = candidateLength(set), p = p, names = names(set),
                   ranks = ranksOf(set), magnitudes = magnitudesOf(set),
                   missing = missing))
}
