#' Permutation null of the batch score
#'
#' `permutationScores()` scores every candidate against copies of the
#' evaluator whose residual is permuted: column `b` holds the scores the
#' candidates get from an evaluator whose residual is the evaluator's own,
#' rearranged by the `b`-th permutation. The largest score of a column is
#' what the best candidate scores when the residual carries no signal, which
#' is the yardstick that [forwardSelect()] measures its best candidate by.
#'
#' Column `b` is `identical()` to
#' ```
#' e_b <- evaluator$copy()
#' e_b$updateResidual(r[perm_b])
#' scoreCandidates(e_b, candidates, w, na = na)
#' ```
#' where `r` is the residual the evaluator was built or last updated with
#' and `perm_b` the `b`-th of the permutations `sample.int(n)` drawn in turn
#' after `set.seed(seed)`. (The evaluator keeps the ranks of `r` and where it
#' was `NA`, not `r` itself; any vector with those ranks and those `NA`
#' positions gives the same scores, so the definition needs no more.)
#'
#' @section What it costs:
#' With `na = "position"` the parts of a score that do not involve the
#' residual (each candidate's own moments and its discounts by the scals)
#' are computed once, not once per permutation, and the `B` covariances of
#' a candidate with the permuted residuals are formed in one pass over its
#' ranks, in blocks of rows and permutations that stay in cache: the job
#' costs a fraction of `B` rounds of `updateResidual()` and
#' `scoreCandidates()`. Raw candidates are ranked first, as
#' [rankCandidates()] ranks them (a set as large as the candidates as
#' doubles); give a ranked set to rank them once for many calls. Scratch
#' on top: the permutations (`4 n B` bytes), the sums of each candidate
#' (`8 p min(B, 256)` bytes), about 4 MB of the permuted residuals'
#' deviations and `24 n` bytes per thread.
#'
#' With `na = "complete"` and nothing missing (in the residual, the scals,
#' the weights and the candidates) every candidate is scored on every row,
#' as with `"position"`, and the job costs the same. Otherwise every
#' permutation moves the residual's missing rows, and with them the rows
#' each candidate is scored on, so the job is `B` calls of
#' [scoreCandidates()] on permuted copies of the evaluator.
#'
#' @section The permutation rule:
#' Permuting the residual's rows breaks any link between the residual and the
#' candidates while keeping the residual's distribution, the candidates, the
#' scals and the weights as they are. The scores of a column are thus draws
#' of what the candidates score by chance, provided the residual's rows are
#' exchangeable when no candidate carries signal (rows in no particular
#' order, no groups or time series whose rows belong together). Weights and
#' missing values are handled as in [scoreCandidates()]: the weights stay
#' with their rows, only the residual moves.
#'
#' @inheritParams scoreCandidates
#' @param candidates The candidates, as [scoreCandidates()] takes them: a
#'   numeric matrix with one candidate per column, a data frame, a list of
#'   numeric vectors, or a set from [rankCandidates()].
#' @param B The number of permutations, a whole number, at least 0; or the
#'   permutations themselves, a matrix of `n` rows whose every column is a
#'   permutation of `1:n` (for designs whose rows are exchangeable only
#'   within groups, say), in which case `seed` is not used.
#' @param seed `NULL` (the default) to draw the permutations from the
#'   current random number stream, or a number for [set.seed()]: the
#'   permutations are then drawn after `set.seed(seed)` and the caller's
#'   random number state is restored afterwards.
#' @param na How missing values are treated, as in [scoreCandidates()], whose
#'   default this follows.
#' @return A `p` x `B` double matrix, one row per candidate (named as
#'   [scoreCandidates()] names its scores) and one column per permutation.
#' @seealso [forwardSelect()], which stops a selection by this null.
#' @examples
#' r <- residuals(lm(mpg ~ wt, data = mtcars))
#' X <- sapply(mtcars[c("hp", "qsec", "drat", "gear", "carb")],
#'             function(v) v - median(v))
#' e <- new(ScalEvaluator, r)
#' null <- permutationScores(e, X, B = 200, seed = 1, threads = 1)
#' dim(null)
#' # How often chance alone gives some candidate the best observed score
#' best <- max(scoreCandidates(e, X, threads = 1))
#' mean(apply(null, 2, max) >= best)
#' @export
permutationScores <- function(evaluator, candidates, B, w = NULL, seed = NULL,
                              threads = NULL, na = NULL) {
  na <- match.arg(na)
  evaluatorPointer(evaluator)
  n <- evaluatorState(evaluator)$n
  perms <- if (is.matrix(B)) givenPermutations(B, n) else
    drawPermutations(n, countArgument(B, "B"), seed)
  permutationScoresOf(evaluator, candidates, perms, w, threads, na)
}

# Permutations given as a matrix: whole numbers, one permutation of 1..n a
# column.
givenPermutations <- function(B, n) {
  if (!is.numeric(B) || nrow(B) != n || anyNA(B) || any(B != trunc(B)))
    stop(sprintf(paste("'B' must be a number or a matrix of whole numbers",
                       "with n = %.0f rows, each column a permutation of",
                       "1..n"), n), call. = FALSE)
  if (!is.integer(B)) storage.mode(B) <- "integer"
  dimnames(B) <- NULL
  for (b in seq_len(ncol(B)))
    if (!identical(sort.int(B[, b], method = "radix"), seq_len(n)))
      stopf("column %d of 'B' is not a permutation of 1..n", b)
  B
}

# A set ranked for na = "complete" whose candidates miss no row holds the
# ranks that na = "position" stores: the same set under that rule.
positionSet <- function(set)
  rankedSet(candidateLength(set), names(set), ranksOf(set), magnitudesOf(set),
            length(set))

# The scores under the permutations `perms` (an n x B integer matrix) of the
# candidates `which` of a batch or set (all when NULL).
# With na = "complete", where nothing is missing (in the residual, the
# scals, the weights or the candidates) every candidate is scored on every
# row, which is how na = "position" scores it, and the kernel serves; a set
# of those candidates ranked for "position" may be given as `ranked`.

permutationScoresOf <- function(evaluator, candidates, perms, w, threads, na,
                                which = NULL, ranked = NULL) {
  if (na == "complete" && nothingMissing(evaluator, candidates, w)) {
    na <- "position"
    candidates <- if (!is.null(ranked)) ranked else
      if (inherits(candidates, "TAVU_complete_candidates"))
        positionSet(candidates)
      else candidates
  }
  if (na == "complete" || inherits(candidates, "TAVU_complete_candidates") ||
      is.function(candidates)) {
    if (!is.null(which)) candidates <- candidates[which]
    return(permutationRounds(evaluator, candidates, perms, w, threads, na))
  }
  pointer <- evaluatorPointer(evaluator)
  set <- if (inherits(candidates, "TAVU_candidates")) candidates else
    rankCandidates(candidates, threads = threads, na = "position")
  if (is.null(which)) which <- seq_len(length(set))
  which <- as.integer(which)
  out <- .Call(TAVU_permutationScores, pointer, ranksOf(set),
               magnitudesOf(set), candidateLength(set), length(set), which,
               perms, batchWeights(w),
               resolveThreads(threads, length(which)),
               batchProgress(length(which)))
  rownames(out) <- names(set)[which]
  out
}

nothingMissing <- function(evaluator, candidates, w) {
  state <- evaluatorState(evaluator)
  if (length(state$residualMissing) || any(lengths(state$scalMissing) > 0L) ||
      anyNA(w))
    return(FALSE)
  if (inherits(candidates, "TAVU_complete_candidates"))
    return(!any(lengths(missingOf(candidates)) > 0L))
  if (inherits(candidates, "TAVU_candidates") || is.function(candidates))
    return(FALSE)
  valuesComplete(candidates)
}

valuesComplete <- function(values) {
  if (is.matrix(values)) return(!anyNA(values))
  if (is.data.frame(values) || (is.list(values) && !is.object(values)))
    return(!any(vapply(values, anyNA, logical(1))))
  FALSE
}

# The definition itself: one round of scoreCandidates() per permutation, on
# a copy of the evaluator whose residual is permuted. The residual is
# rebuilt from what the evaluator holds: the ranks among the present
# elements, NA where it was missing, which rank exactly as the residual did.
permutationRounds <- function(evaluator, candidates, perms, w, threads, na) {
  state <- evaluatorState(evaluator)
  r <- state$residual
  missing <- state$residualMissing
  if (length(missing)) {
    lost <- logical(length(r))
    lost[missing] <- TRUE
    r <- r - (length(missing) - cumsum(lost))
    r[missing] <- NA_real_
  }
  columns <- lapply(seq_len(ncol(perms)), function(b) {
    e <- evaluator$copy()
    e$updateResidual(r[perms[, b]])
    scoreCandidates(e, candidates, w, threads = threads, na = na)
  })
  if (length(columns)) return(do.call(cbind, unname(columns)))
  names <- if (inherits(candidates, "TAVU_candidates")) names(candidates) else
    batchNames(batchColumns(candidates))
  count <- if (inherits(candidates, "TAVU_candidates")) length(candidates)
    else batchCount(batchColumns(candidates))
  matrix(numeric(0), count, 0L, dimnames = list(names, NULL))
}

# B permutations sample.int(n), drawn in turn; after set.seed(seed) with the
# caller's random number state put back, when a seed is given.
drawPermutations <- function(n, B, seed) {
  if (!is.null(seed)) {
    restore <- seedRandom(seed)
    on.exit(restore())
  }
  perms <- matrix(0L, n, B)
  for (b in seq_len(B)) perms[, b] <- sample.int(n)
  perms
}

# set.seed(seed), returning the function that puts the random number state
# (its kind included) back as it was, or removes it if there was none.
seedRandom <- function(seed) {
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
    stop("'seed' must be NULL or a single number", call. = FALSE)
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  set.seed(seed)
  function() {
    if (is.null(old)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", old, envir = globalenv())
    }
  }
}

countArgument <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 ||
      x != trunc(x) || x > .Machine$integer.max)
    stop(sprintf("'%s' must be a single whole number, at least 0", arg),
         call. = FALSE)
  as.integer(x)
}

#' Forward selection with refits and a permutation stopping rule
#'
#' `forwardSelect()` runs the whole selection loop of a [ScalEvaluator] in
#' one call. Each step scores the candidates not yet accepted, takes the best
#' (the first of equal scores), and either stops or accepts it: accepting adds
#' `scal(x)` of the candidate `x` as a scal and, with `refit`, replaces the
#' residual by the refitted model's.
#'
#' A step stops before accepting its best candidate when the candidate's
#' score is at most `minScore` or, with `permutations = B > 0`, when its
#' permutation p-value exceeds `alpha`. The p-value is
#' `(1 + #{b : max of column b >= best score}) / (B + 1)`, where column `b`
#' holds the scores of the remaining candidates against the `b`-th
#' permutation of the residual ([permutationScores()]): how often the best
#' of the candidates scores as well by chance as the chosen one did. The
#' rule assumes what [permutationScores()] assumes: the residual's rows
#' exchangeable when no remaining candidate carries signal. Each step
#' compares the best candidate with the best of all remaining ones under
#' the null, so the p-value allows for the choice of the maximum.
#'
#' The evaluator given is not changed: the job works on a copy, and the
#' final evaluator is part of the result. The candidates are ranked once for
#' the whole job when they are not a ranked set already.
#'
#' @section Interrupts, errors and progress:
#' A step changes nothing until it is complete. An interrupt (Ctrl-C) stops
#' the job and returns the result of the steps completed before it, marked
#' as interrupted; an error (in `refit` or `scal`, say) ends the call with
#' that error, naming the step, and returns nothing. Progress is reported
#' through \pkg{progressr} once a step, when it is loaded, as for
#' [scoreCandidates()].
#'
#' @inheritParams permutationScores
#' @param steps The most candidates to accept, a whole number, at least 0.
#' @param refit `NULL` (the default: the residual stays), or a function of
#'   the accepted candidates returning the new residual, numeric of length
#'   `n`. It is called after each acceptance with the names of the candidates
#'   accepted so far, in order (their positions when the candidates have no
#'   names).
#' @param scal The function making the scal from the accepted candidate's
#'   values, `abs` by default, as the score compares magnitudes. A set from
#'   [rankCandidates()] keeps ranks, not values, and takes only `abs`: the
#'   scal's ranks are then the stored ranks of the candidate's magnitudes,
#'   those that `addScal(abs(x))` would store (the evaluator records no
#'   missing positions for such a scal, which `na = "position"` does not
#'   use).
#' @param permutations The number of permutations `B` of the stopping rule,
#'   a whole number; 0 (the default) uses no permutations.
#' @param alpha The largest p-value that accepts, a number in `[0, 1]`.
#' @param minScore The score a candidate must exceed to be accepted.
#' @param seed `NULL`, or a number: the job's permutations are then drawn in
#'   turn, step after step, after `set.seed(seed)`, and the caller's random
#'   number state is restored afterwards.
#' @param x,object A result of `forwardSelect()`.
#' @param ... Ignored by `print()`, `summary()` and `as.data.frame()`; passed
#'   to [graphics::plot()] by `plot()`.
#' @param row.names,optional Ignored (the path has its own row names).
#' @return An object of class `TAVU_selection`, a list with
#'   * `path`: a data frame with one row per step: `step`, `candidate` (its
#'     name, or its position as text), `index` (its position), `score`,
#'     `p.value` and `null95` (the 95 % quantile of the null's maximum; both
#'     `NA` without permutations), `seconds` (the step's time) and
#'     `accepted`. A step that stopped the job is the last row, with
#'     `accepted` `FALSE`;
#'   * `evaluator`: the evaluator after the last accepted step;
#'   * `scores`: a `p` x steps matrix of every step's scores, `NA` for the
#'     candidates accepted before that step;
#'   * `stopped`: why the job stopped: `"steps"`, `"minScore"`, `"alpha"`,
#'     `"candidates"` (none left) or `"interrupted"`;
#'   * `timings`: a data frame of each step's seconds spent on `scoring`,
#'     `permutations` and `refit` (the scal and the new residual);
#'   * `permutations`, `alpha`, `minScore`: the rule's settings.
#'
#'   `print()` and `summary()` show the path and why the job stopped;
#'   `as.data.frame()` returns the path; `plot()` draws the scores of the
#'   steps against the permutation null, the band under the 95 % quantile of
#'   the null's maximum, marking the step that stopped the job.
#' @seealso [permutationScores()], [scoreCandidates()].
#' @examples
#' X <- sapply(mtcars[c("cyl", "disp", "hp", "drat", "qsec", "vs", "am",
#'                      "gear", "carb")], function(v) v - median(v))
#' fit <- lm(mpg ~ wt, data = mtcars)
#' e <- new(ScalEvaluator, residuals(fit))
#' refit <- function(chosen)
#'   residuals(lm(mtcars$mpg ~ mtcars$wt + X[, chosen]))
#' sel <- forwardSelect(e, X, steps = 4, refit = refit, permutations = 99,
#'                      seed = 1, threads = 1)
#' sel
#' as.data.frame(sel)
#' plot(sel)
#' @export
forwardSelect <- function(evaluator, candidates, w = NULL, steps = 10L,
                          refit = NULL, scal = abs, permutations = 0L,
                          alpha = 0.05, minScore = 0, seed = NULL,
                          threads = NULL, na = NULL) {
  na <- match.arg(na)
  evaluatorPointer(evaluator)
  steps <- countArgument(steps, "steps")
  B <- countArgument(permutations, "permutations")
  if (!is.null(refit) && !is.function(refit))
    stop("'refit' must be NULL or a function", call. = FALSE)
  if (!is.function(scal)) stop("'scal' must be a function", call. = FALSE)
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) ||
      alpha < 0 || alpha > 1)
    stop("'alpha' must be a single number in [0, 1]", call. = FALSE)
  if (!is.numeric(minScore) || length(minScore) != 1L || is.na(minScore))
    stop("'minScore' must be a single number", call. = FALSE)
  if (!is.null(seed)) {
    restore <- seedRandom(seed)
    on.exit(restore())
  }
  raw <- if (!inherits(candidates, "TAVU_candidates")) candidates
  set <- if (is.null(raw)) candidates else
    rankCandidates(raw, threads = threads, na = na)
  p <- length(set)
  n <- candidateLength(set)
  # For the null under na = "complete", the candidates ranked once as
  # na = "position" ranks them, when none of them misses a value.
  ranked <- if (na == "complete" && B > 0L) {
    if (is.null(raw)) {
      if (!any(lengths(missingOf(set)))) positionSet(set)
    } else if (valuesComplete(raw)) {
      rankCandidates(raw, threads = threads, na = "position")
    }
  }
  ids <- if (is.null(names(set))) seq_len(p) else names(set)
  labels <- if (is.null(names(set))) as.character(seq_len(p)) else names(set)
  progress <- if (steps > 0L && isNamespaceLoaded("progressr"))
    progressr::progressor(steps = steps) else function(...) NULL

  # What the completed steps have made; one assignment commits a step.
  done <- list(evaluator = evaluator$copy(), accepted = integer(),
               rows = list(), scores = list(), timings = list())
  stopped <- "steps"
  clock <- function() proc.time()[["elapsed"]]
  runStep <- function(k) {
    e <- done$evaluator
    t0 <- clock()
    s <- scoreCandidates(e, set, w, threads = threads, na = na)
    t1 <- clock()
    remaining <- setdiff(seq_len(p), done$accepted)
    if (!length(remaining)) return(list(stop = "candidates"))
    open <- s
    open[done$accepted] <- -Inf
    best <- which.max(open)
    score <- s[[best]]
    p.value <- null95 <- NA_real_
    if (B > 0L) {
      null <- permutationScoresOf(e, set, drawPermutations(n, B, NULL), w,
                                  threads, na, which = remaining,
                                  ranked = ranked)
      top <- apply(null, 2L, max)
      p.value <- (1 + sum(top >= score)) / (B + 1)
      null95 <- stats::quantile(top, 0.95, names = FALSE)
    }
    t2 <- clock()
    shown <- s
    shown[done$accepted] <- NA_real_
    row <- list(step = k, candidate = labels[[best]], index = best,
                score = score, p.value = p.value, null95 = null95)
    reason <- if (score <= minScore) "minScore" else
      if (B > 0L && p.value > alpha) "alpha"
    if (!is.null(reason))
      return(list(stop = reason, row = c(row, seconds = t2 - t0,
                                         accepted = FALSE),
                  scores = shown, timing = c(t1 - t0, t2 - t1, 0)))
    e <- e$copy()
    accepted <- c(done$accepted, best)
    withCallingHandlers({
      e <- addCandidateScal(e, set, best, scal, raw)
      if (!is.null(refit)) e$updateResidual(refit(ids[accepted]))
    }, error = function(err)
      stop(sprintf("step %d, accepting %s: %s", k, labels[[best]],
                   conditionMessage(err)), call. = FALSE))
    t3 <- clock()
    list(done = list(
      evaluator = e, accepted = accepted,
      rows = c(done$rows, list(c(row, seconds = t3 - t0, accepted = TRUE))),
      scores = c(done$scores, list(shown)),
      timings = c(done$timings, list(c(t1 - t0, t2 - t1, t3 - t2)))))
  }
  tryCatch({
    for (k in seq_len(steps)) {
      out <- runStep(k)
      if (!is.null(out$stop)) {
        stopped <- out$stop
        if (!is.null(out$row))
          done <- within(done, {
            rows <- c(rows, list(out$row))
            scores <- c(scores, list(out$scores))
            timings <- c(timings, list(out$timing))
          })
        break
      }
      done <- out$done
      progress(sprintf("step %d: %s", k, labels[[done$accepted[k]]]))
    }
  }, interrupt = function(cond) stopped <<- "interrupted")
  selectionResult(done, stopped, names(set), p, B, alpha, minScore)
}

# The evaluator `e` with the scal of candidate j added: scal() of its values
# (those given, `raw`, or those a set for na = "complete" holds),
# or, for a set that keeps ranks and not values, the ranks of its magnitudes
# as they are, which are those that addScal(abs(x)) stores. (Ranked again,
# ranks would not stay the same where a missing value moved them.) Where
# that scal was missing the set does not say, so the evaluator records no
# missing positions for it; na = "position" never reads them.
addCandidateScal <- function(e, set, j, scal, raw) {
  v <- raw
  if (!is.null(v)) {
    x <- if (length(dim(v)) == 2L) as.vector(v[, j]) else v[[j]]
    e$addScal(scal(x))
    return(e)
  }
  if (!identical(scal, abs))
    stop(paste("a set from rankCandidates() keeps ranks, not values, so its",
               "scals can only be abs(x): give the candidates themselves for",
               "another 'scal'"), call. = FALSE)
  state <- evaluatorState(e)
  state$scals <- c(state$scals, list(set[[j]]$magnitudes))
  state$scalMissing <- c(state$scalMissing, list(numeric(0)))
  evaluatorFromState(state)
}

selectionResult <- function(done, stopped, names, p, B, alpha, minScore) {
  rows <- done$rows
  column <- function(name, empty)
    if (length(rows)) unlist(lapply(rows, `[[`, name)) else empty
  path <- data.frame(step = as.integer(column("step", integer())),
                     candidate = as.character(column("candidate", character())),
                     index = as.integer(column("index", integer())),
                     score = as.double(column("score", numeric())),
                     p.value = as.double(column("p.value", numeric())),
                     null95 = as.double(column("null95", numeric())),
                     seconds = as.double(column("seconds", numeric())),
                     accepted = as.logical(column("accepted", logical())),
                     stringsAsFactors = FALSE)
  scores <- matrix(as.double(unlist(done$scores)), p, length(done$scores),
                   dimnames = list(names, NULL))
  t <- matrix(as.double(unlist(done$timings)), ncol = 3L, byrow = TRUE)
  timings <- data.frame(step = path$step, scoring = t[, 1L],
                        permutations = t[, 2L], refit = t[, 3L])
  structure(list(path = path, evaluator = done$evaluator, scores = scores,
                 stopped = stopped, timings = timings, permutations = B,
                 alpha = alpha, minScore = minScore),
            class = "TAVU_selection")
}

stopReason <- function(x) {
  last <- x$path[nrow(x$path), ]
  switch(x$stopped,
         steps = "the step limit was reached",
         candidates = "no candidate was left",
         interrupted = "interrupted",
         minScore = sprintf("the best score, %s, is not above minScore = %s",
                            format(last$score, digits = 3),
                            format(x$minScore)),
         alpha = sprintf("the best score's p-value, %s, is above alpha = %s",
                         format(last$p.value, digits = 3), format(x$alpha)))
}

#' @rdname forwardSelect
#' @export
print.TAVU_selection <- function(x, ...) {
  k <- sum(x$path$accepted)
  cat(sprintf("Forward selection: %d candidate%s accepted; stopped: %s\n",
              k, if (k == 1L) "" else "s", stopReason(x)))
  if (nrow(x$path)) {
    shown <- x$path[c("step", "candidate", "score", "p.value", "null95",
                      "accepted")]
    if (x$permutations == 0L) shown$p.value <- shown$null95 <- NULL
    print(shown, row.names = FALSE, digits = 4)
  }
  invisible(x)
}

#' @rdname forwardSelect
#' @export
summary.TAVU_selection <- function(object, ...) {
  structure(list(path = object$path, stopped = stopReason(object),
                 accepted = object$path$candidate[object$path$accepted],
                 permutations = object$permutations, alpha = object$alpha,
                 seconds = colSums(object$timings[c("scoring", "permutations",
                                                    "refit")]),
                 evaluator = describeState(evaluatorState(object$evaluator))),
            class = "summary.TAVU_selection")
}

#' @rdname forwardSelect
#' @export
print.summary.TAVU_selection <- function(x, ...) {
  cat(sprintf("Forward selection of %d candidate%s: %s\n",
              length(x$accepted), if (length(x$accepted) == 1L) "" else "s",
              if (length(x$accepted)) paste(x$accepted, collapse = ", ")
              else "none"))
  cat("Stopped: ", x$stopped, "\n", sep = "")
  if (x$permutations > 0L)
    cat(sprintf("Rule: p-value of the best score over %d permutations <= %s\n",
                x$permutations, format(x$alpha)))
  cat("Final evaluator: ", x$evaluator, "\n", sep = "")
  cat(sprintf("Seconds: %s scoring, %s permutations, %s refits\n",
              format(x$seconds[["scoring"]], digits = 3),
              format(x$seconds[["permutations"]], digits = 3),
              format(x$seconds[["refit"]], digits = 3)))
  invisible(x)
}

#' @rdname forwardSelect
#' @export
as.data.frame.TAVU_selection <- function(x, row.names = NULL,
                                         optional = FALSE, ...) {
  x$path
}

#' @rdname forwardSelect
#' @export
plot.TAVU_selection <- function(x, ...) {
  path <- x$path
  if (!nrow(path)) {
    graphics::plot.new()
    graphics::title(main = "No step was taken")
    return(invisible(x))
  }
  top <- max(c(path$score, path$null95, x$minScore), na.rm = TRUE)
  graphics::plot(path$step, path$score, type = "n",
                 xlim = c(0.5, max(path$step) + 0.5), ylim = c(0, top * 1.08),
                 xaxt = "n", xlab = "step", ylab = "score of the best candidate",
                 ...)
  graphics::axis(1, at = path$step)
  if (any(!is.na(path$null95))) {
    steps <- path$step
    band <- path$null95
    edges <- as.vector(rbind(steps - 0.5, steps + 0.5))
    graphics::polygon(c(edges, rev(edges)),
                      c(rep(band, each = 2L), rep(0, length(edges))),
                      col = grDevices::adjustcolor("grey60", 0.35),
                      border = NA)
    graphics::segments(steps - 0.5, band, steps + 0.5, band, col = "grey40",
                       lty = 2)
  }
  if (x$minScore > 0) graphics::abline(h = x$minScore, col = "grey40", lty = 3)
  on <- path$accepted
  graphics::lines(path$step, path$score, col = "grey30")
  graphics::points(path$step[on], path$score[on], pch = 19, col = "black")
  graphics::points(path$step[!on], path$score[!on], pch = 4, col = "red",
                   cex = 1.4, lwd = 2)
  graphics::text(path$step, path$score, path$candidate, pos = 3, cex = 0.75,
                 col = ifelse(on, "black", "red"), xpd = NA)
  if (any(!on))
    graphics::abline(v = path$step[!on] - 0.5, col = "red", lty = 2)
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("accepted", "stopped the job",
                              if (any(!is.na(path$null95)))
                                "95 % of the null's maximum"),
                   pch = c(19, 4, if (any(!is.na(path$null95))) 15),
                   col = c("black", "red", if (any(!is.na(path$null95)))
                     grDevices::adjustcolor("grey60", 0.6)))
  invisible(x)
}

# The missing-value choices, and so the default, are those of
# scoreCandidates(), whatever they become.
formals(permutationScores)$na <- formals(scoreCandidates)$na
formals(forwardSelect)$na <- formals(scoreCandidates)$na
