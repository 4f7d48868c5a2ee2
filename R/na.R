# Scoring with na = "complete": each candidate is scored on the rows where
# it, the residual, every scal and the weight are all present, as if the
# evaluator had been built from those rows alone.
#
# The evaluator keeps ranks, not values, but the ranks say enough. A missing
# value is ranked by position and lifts every rank before it by one, so a
# rank minus the number of missing values after it is the rank of the value
# among the present ones: the same order and the same ties as the values.
# The ranks of those on any subset of the present rows are then exactly the
# ranks that the values themselves would get there. Candidates that miss the
# same rows share one subset, so the residual and the scals are re-ranked
# once per pattern of missing rows, not once per candidate: in the usual
# case, where the missing rows are the residual's, once per call.

#' @name scoreCandidates-na
#' @rdname scoreCandidates
#' @section Missing values:
#' With `na = "position"` (the default) the scores are those of
#' `evaluate()`, bit for bit: an `NA` or `NaN` in the residual, a scal or a
#' candidate is ranked by its position, as [tiedRanks()] ranks it. That
#' rule turns missing rows into a signal of their own. The residual of
#' `lm(..., na.action = na.exclude)` has an `NA` in every row the model
#' could not use, and those `NA`s rank by row number: a candidate that is
#' just the row number then correlates with them, and can beat the real
#' candidates. In one selection loop with 5,000 missing rows a row-id column
#' scored 0.088 and beat the real winner (0.079); with a residual that is all
#' `NA`, a row-id candidate scores 1.
#'
#' With `na = "complete"` each candidate is scored on the rows where it,
#' the residual, every scal and the weight are all present, as
#' `cor(use = "pairwise.complete.obs")` leaves the incomplete rows out of
#' each pair: its score is `identical()` to `evaluate()` on an evaluator
#' built from those rows alone (`new(ScalEvaluator, residual[rows])`, each
#' scal added as `scal[rows]`, then `evaluate(x[rows], w[rows])`). The
#' evaluator's stored ranks are enough for this, so the evaluator itself is
#' never changed. Candidates that miss the same rows share one re-ranking of
#' the residual and the scals; in the usual case, where the only missing
#' rows are the residual's, that is one for the whole batch. A candidate
#' with no row left scores 0. `rankCandidates(na = "complete")` checks the
#' candidates and notes the rows each one misses; its set, scored with
#' `na = "complete"`, keeps the candidates ranked on their rows from one
#' call to the next while those rows stay the same, so that the rounds of a
#' selection loop do not rank them again. A set ranked for `"position"` is
#' refused by `na = "complete"`, and a set ranked for `"complete"` by
#' `na = "position"`.
#' @examples
#'
#' # Missing rows: ranked by position, or left out
#' fit <- lm(Ozone ~ Temp, data = airquality, na.action = na.exclude)
#' e <- new(ScalEvaluator, residuals(fit))   # 37 NA
#' X <- sapply(airquality[c("Solar.R", "Wind", "Month", "Day")],
#'             function(v) v - median(v, na.rm = TRUE))
#' X <- cbind(row = seq_len(nrow(X)) - 77, X)
#' round(scoreCandidates(e, X, threads = 1), 3)   # the row number beats Solar.R
#' round(scoreCandidates(e, X, threads = 1, na = "complete"), 3)
NULL

# scoreCandidates(na = "complete").
scoreComplete <- function(evaluator, candidates, w, threads) {
  state <- evaluatorState(evaluator)
  n <- state$n
  set <- if (inherits(candidates, "TAVU_candidates"))
    completeParts(checkCandidates(candidates, n, "complete")) else
      completeColumns(candidates, n)
  w <- batchWeights(w, n)

  # Rows that every candidate loses: those of the residual, the scals and
  # the weights.
  shared <- logical(n)
  shared[state$residualMissing] <- TRUE
  for (m in state$scalMissing) shared[m] <- TRUE
  if (!is.null(w)) shared[is.na(w)] <- TRUE
  own <- lapply(set$missing, function(m) m[!shared[m]])
  patterns <- unique(own)
  group <- match(own, patterns)

  residual <- presentRanks(state$residual, state$residualMissing)
  scals <- Map(presentRanks, state$scals, state$scalMissing)
  scores <- numeric(set$p)
  kept <- vector("list", length(patterns))
  for (g in seq_along(patterns)) {
    drop <- shared
    drop[patterns[[g]]] <- TRUE
    rows <- which(!drop)
    members <- which(group == g)
    sub <- evaluatorFromState(structure(list(
      n = as.double(length(rows)),
      residual = tiedRanks(residual[rows]),
      scals = lapply(scals, function(s) tiedRanks(s[rows])),
      residualMissing = numeric(0),
      scalMissing = rep(list(numeric(0)), length(scals))),
      class = "ScalEvaluatorState"))
    kept[[g]] <- subsetBatch(set, rows, members, threads)
    scores[members] <- scoreLocal(sub, kept[[g]]$batch, w[rows], threads)
  }
  # Only the subsets of the latest call are kept: the rows change with the
  # missing values of the residual, and older subsets would only take memory.
  if (is.environment(set$cache)) set$cache$subsets <- kept
  names(scores) <- set$names
  scores
}

# rankCandidates(na = "complete"): the candidates checked, as
# doubles, with the rows each one misses. Which of its rows a candidate is
# scored on depends on the evaluator, so the ranking waits for the scoring.
rankComplete <- function(candidates, threads) {
  completeSet(completeColumns(candidates))
}

completeSet <- function(columns) {
  candidateSet(columns$p, columns$names, columns$n, "complete",
               values = columns$values, missing = columns$missing,
               class = c("TAVU_complete_candidates", "TAVU_candidates"))
}

# A complete set as the list that completeColumns() gives, with its cache.
completeParts <- function(set) {
  list(n = candidateLength(set), p = length(set), names = names(set),
       values = valuesOf(set), missing = missingOf(set), cache = cacheOf(set))
}

# A set for na = "complete" holds its candidates' values, not their ranks, so
# it is cut into chunks by a method of its own; the chunk starts without
# memory, as a fresh set does.
#' @rdname scoreCandidates
#' @export
`[.TAVU_complete_candidates` <- function(x, i) {
  j <- setIndex(x, i)
  x <- completeParts(x)
  values <- if (is.matrix(x$values)) x$values[, j, drop = FALSE] else
    x$values[j]
  completeSet(list(n = x$n, p = length(j), names = x$names[j],
                   values = values, missing = x$missing[j]))
}

# The candidates `members` on the rows `rows`. A set from rankCandidates()
# keeps each such subset ranked while its rows stay the same, so that a
# selection loop ranks its candidates once per pattern of missing rows, not
# once per round, and the ranked subset remembers what the batch scorer
# computed on it, as any ranked set does. Returns the subset and, for a set,
# what the cache is to keep.
subsetBatch <- function(set, rows, members, threads) {
  if (is.environment(set$cache)) {
    for (kept in set$cache$subsets) {
      if (identical(kept$rows, rows) && identical(kept$members, members))
        return(kept)
    }
  }
  batch <- if (is.matrix(set$values)) {
    unname(set$values[rows, members, drop = FALSE])
  } else {
    unname(lapply(set$values[members], function(x) x[rows]))
  }
  if (is.environment(set$cache))
    batch <- rankCandidates(batch, threads = threads)
  list(rows = rows, members = members, batch = batch)
}

# Ranks of present values among the present ones: `ranks` without the lift
# of one for every missing value after the element.
presentRanks <- function(ranks, missing) {
  if (!length(missing)) return(ranks)
  lost <- logical(length(ranks))
  lost[missing] <- TRUE
  ranks - (length(missing) - cumsum(lost))
}

# The candidates of a batch as doubles (a matrix stays a matrix), their
# count, common length and names, and the positions each one misses. Each
# must have length `n`, or that of the first when `n` is NULL.
completeColumns <- function(candidates, n = NULL) {
  values <- batchColumns(candidates, n)
  if (is.matrix(values)) {
    n <- nrow(values)
    p <- ncol(values)
    at <- which(is.na(values), arr.ind = TRUE)
    missing <- unname(split(unname(at[, 1L]),
                            factor(at[, 2L], levels = seq_len(p))))
    if (!is.double(values)) storage.mode(values) <- "double"
  } else {
    p <- length(values)
    n <- if (p) length(values[[1L]]) else 0
    names <- names(values)
    values <- lapply(values, as.double)
    names(values) <- names
    missing <- lapply(values, function(x) which(is.na(x)))
  }
  list(n = as.double(n), p = p, names = batchNames(values),
       values = values, missing = unname(missing))
}
