#' Score candidate vectors by weighted rank correlation with a residual
#'
#' `ScalEvaluator` is a C++ class, exposed through an Rcpp module, for
#' selection loops. It keeps the tie-averaged ranks of a residual and of
#' every *scal* (accepted vector) added so far, and scores candidate vectors:
#' how strongly the magnitudes of a candidate rank-correlate with the
#' residual, discounted by how strongly they rank-correlate with each scal.
#'
#' `e$evaluate(x, w)` scores one candidate. To score many, give them all to
#' [scoreCandidates()]: it scores a matrix, data frame or list of candidates
#' in one call, on several threads, with the very bits of `evaluate()`. In a
#' selection loop, rank the candidates once with [rankCandidates()] and
#' score that set in every round: a round after `addScal()` or
#' `updateResidual()` then costs about one pass over each candidate, a small
#' part of a loop over `evaluate()` (see the last example).
#'
#' @section Usage:
#' ```
#' e <- new(ScalEvaluator, residual)
#' e$evaluate(x, w)
#' e$evaluate(x)
#' e$addScal(scal)
#' e$updateResidual(residual)
#' e$copy()
#' print(e)
#'
#' scoreCandidates(e, candidates, w)
#' rankCandidates(candidates)
#' candidateLength(e)
#' scalCount(e)
#' evaluatorState(e)
#' evaluatorFromState(state)
#' ```
#'
#' @section Arguments:
#' * `residual`: numeric vector whose ranks the evaluator keeps. Its length
#'   `n` is the length that every later argument must have. While scals are
#'   stored, a new residual must have length `n` too; an evaluator without
#'   scals takes a residual of any length.
#' * `scal`: numeric vector of length `n`, ranked as given. To discount the
#'   candidates that resemble an accepted candidate `x`, add its magnitudes,
#'   `abs(x)`: candidates are compared by magnitude, and only then does the
#'   accepted candidate itself score 0.
#' * `x`: the candidate, numeric of length `n`.
#' * `w`: the weights, numeric of length `n`. Left out, they are unit
#'   weights: `e$evaluate(x)` is `e$evaluate(x, rep(1, n))`, bit for bit.
#' * `candidates`, `state`: see [scoreCandidates()] and [evaluatorState()].
#'
#' Arguments are matched as R matches them, by name and then by position:
#' `e$evaluate(w = w, x = x)` is `e$evaluate(x, w)`, and
#' `new(ScalEvaluator, residual = r)` is `new(ScalEvaluator, r)`. An unknown
#' name is an error naming it, as in `unused argument (weights = w)`.
#'
#' Each may be a double, integer or logical vector. Raw and complex vectors
#' and factors are converted as `as.double()` would convert them (a complex
#' vector loses its imaginary part, a factor gives its level codes); any other
#' type is an error. `NA` and `NaN` are ranked by position, as [tiedRanks()] ranks them,
#' so they never make a score `NA`. An argument of the wrong length is an
#' error that names it and gives both lengths, as in
#' `'x' must have the same length as the residual (4 vs 5)`, and an argument
#' refused for its length or type leaves the evaluator unchanged.
#'
#' @section Methods:
#' * `new(ScalEvaluator, residual)`: a new evaluator holding the ranks of
#'   `residual` and no scals. The residual is required: `new(ScalEvaluator)`
#'   is an error.
#' * `$evaluate(x, w)`: the score of the candidate `x` under the weights `w`.
#'   It changes nothing, so any number of candidates can be scored in turn.
#'   The first call makes the working buffers of a candidate (32 bytes per
#'   element, and from 1,024 elements on a table of up to 768 KB that
#'   ranks candidates of few distinct values without a sort), which the
#'   evaluator keeps for the calls after it while `n` is at most 2^20
#'   (33 MB); beyond that each call makes its own and frees them.
#' * `$addScal(scal)`: appends the ranks of `scal`; every later score carries
#'   one more discount factor. Scals are never removed: create a new
#'   evaluator to start over.
#' * `$updateResidual(residual)`: replaces the residual, as after a refit of
#'   the model, and keeps the scals.
#' * `$copy()`: a new evaluator with the same ranks, independent of the
#'   original from then on: a scal added to one does not show in the other.
#'   The two share the stored rank vectors, which are never written, so a
#'   copy costs next to nothing whatever `n`.
#' * `print(e)`, `show(e)`: n and the number of scals, as in
#'   `ScalEvaluator: n = 5, 2 scals`, and whether the evaluator was restored
#'   and waits to be rebuilt.
#' * [scoreCandidates()], [rankCandidates()]: the scores of a whole batch of
#'   candidates, each `identical()` to `e$evaluate(x, w)`.
#' * [candidateLength()], [scalCount()]: `n` and the number of scals.
#' * [evaluatorState()], [evaluatorFromState()]: the ranks the evaluator
#'   holds, and a new evaluator built from them.
#'
#' @section The score:
#' For a candidate `x` under weights `w`, with the residual `r` and the scals
#' `s`, the score is
#' \deqn{|\rho(|x|, r)| \prod_s \bigl(1 - |\rho(|x|, s)|\bigr),}{|rho(|x|, r)| * prod over s of (1 - |rho(|x|, s)|),}
#' where \eqn{\rho}{rho} is the weighted rank correlation of the magnitudes
#' `abs(x)` with the residual and with each scal. With positive or zero
#' weights this is, up to rounding,
#' `abs(weightedRho(abs(x), r, w)) * prod(1 - abs(weightedRho(abs(x), s, w)))`.
#'
#' * Magnitudes: the correlations rank `abs(x)`, so `x` and `-x` score the
#'   same. The signs of `x` matter only to the variance test below.
#' * Weights: the means, variances and covariances inside the score count
#'   only elements with a positive weight (as [weightedMean()] does; unlike
#'   [weightedRho()], which counts every element). Every element is ranked
#'   whatever its weight, so an element of weight 0 still moves the ranks of
#'   the others.
#' * Variance test: the score is 0 when the weighted variance of the ranks of
#'   `x`, or of the ranks of the residual, is at most `1e-5`: a constant
#'   candidate, or any candidate of an evaluator whose residual is constant.
#'   Weights so small that the small-sum guard of [weightedVar()] applies
#'   (a sum of squared weights below `1e-10`) make those variances negative,
#'   and the score 0 too.
#' * A residual correlation that is not a number (a candidate whose
#'   magnitudes are all equal, such as `c(-2, 2, -2, 2)`) counts as 0.
#' * A scal whose correlation is not a number (a constant scal) voids the
#'   whole discount, every other scal's included: the score is then
#'   \eqn{|\rho(|x|, r)|}{|rho(|x|, r)|}.
#'
#' The score is thus always a finite number, between 0 and 1 apart from
#' rounding.
#'
#' @section Saving and sending evaluators:
#' An evaluator survives serialization: saved by [saveRDS()], [save()] or a
#' saved workspace and read back, in the same session or another, or sent to
#' the workers of a socket cluster ([parallel::makePSOCKcluster()]) or of a
#' `future` plan, it scores exactly as the original did. The serialized form
#' is the evaluator's state (its ranks and the positions of missing values)
#' and little else. A restored evaluator is rebuilt from those ranks on its
#' first use, which costs one pass over each vector rather than a sort, and
#' from then on it is independent of the original.
#'
#' @return `new(ScalEvaluator, residual)` and `$copy()` return an evaluator,
#'   an object of the reference class `Rcpp_ScalEvaluator`. `$evaluate()`
#'   returns the score, a double of length 1. `$addScal()` and
#'   `$updateResidual()` return `NULL` invisibly, and `print()` its argument.
#' @seealso [scoreCandidates()] and [rankCandidates()] for batches and
#'   selection loops; [evaluatorState()] for what an evaluator holds;
#'   [weightedRho()] and [tiedRanks()], on which the score is built;
#'   `vignette("scoring", package = "TAVU")` for a worked selection loop.
#' @examples
#' e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
#' x <- c(-5, 1, 2, -3, 4)
#' w <- rep(1, 5)
#' e$evaluate(x, w)              # 0.9
#' e$evaluate(-x, w)             # 0.9: only magnitudes count
#' e$addScal(c(3, 1, 2, 5, 4))
#' e$evaluate(x, w)              # 0.9 * (1 - 0.6) = 0.36
#' e$evaluate(rep(3, 5), w)      # 0: a constant candidate
#' e$evaluate(w = w, x = x)      # the same, by name
#' e                             # ScalEvaluator: n = 5, 1 scal
#' c(candidateLength(e), scalCount(e))
#'
#' # Copies and saved evaluators are evaluators of their own
#' d <- e$copy()
#' d$addScal(rep(7, 5))          # a constant scal voids the discount of d
#' c(e$evaluate(x), d$evaluate(x))   # 0.36 0.9: e is unchanged
#' f <- tempfile(fileext = ".rds")
#' saveRDS(d, f)
#' identical(readRDS(f)$evaluate(x, w), d$evaluate(x, w))  # TRUE
#' unlink(f)
#'
#' # A selection loop: rank the candidates once, then in every round score
#' # them all, accept the best and score the rest again
#' r <- residuals(lm(mpg ~ wt, data = mtcars))
#' X <- sapply(mtcars[c("hp", "qsec", "drat", "gear")],
#'             function(v) v - median(v))
#' e <- new(ScalEvaluator, r)
#' set <- rankCandidates(X, threads = 1)
#' for (k in 1:3) {
#'   s <- scoreCandidates(e, set, threads = 1)
#'   print(round(s, 3))
#'   e$addScal(abs(X[, which.max(s)]))
#' }
#' # the very bits of a loop over evaluate()
#' identical(scoreCandidates(e, set, threads = 1),
#'           apply(X, 2, function(x) e$evaluate(x)))
#' @name ScalEvaluator
#' @aliases Rcpp_ScalEvaluator Rcpp_ScalEvaluator-class
#' @export ScalEvaluator
NULL

loadModule("evaluator", TRUE)

# The R side of the class, set when the namespace loads. Rcpp's module methods
# take their arguments by position and ignore names, and its objects keep a
# bare pointer that serialization turns into NULL. The methods below match
# their arguments by name and call the package's own routines, which call the
# very members the module calls. Each object keeps the state of its C++
# evaluator (the rank vectors themselves, shared, not copied) in its
# environment, so a saved or sent object carries its ranks along and is
# rebuilt from them on first use.
#
# Rcpp's generated initializer makes a placeholder object with no C++ object
# behind it when called without arguments, and calling a method on that
# placeholder aborts the R process. Without arguments initialize() therefore
# goes through Rcpp's constructor, which refuses an empty argument list with an
# ordinary error.

# Fields of every Rcpp object, bound in the object's own environment.
globalVariables(c(".pointer", ".refClassDef", ".self"))

# The class definition of this session, for objects to find.
evaluatorClass <- new.env(parent = emptyenv())

setLoadAction(function(ns) {
  generator <- get("ScalEvaluator", envir = ns)@generator
  generator$methods(
    initialize = function(..., .object_pointer) {
      if (missing(.object_pointer))
        .object_pointer <- newEvaluatorPointer(.self, ...)
      adoptPointer(.self, .object_pointer)
    },
    evaluate = function(x, w) {
      p <- .pointer
      if (!.Call(TAVU_evaluatorIsLive, p)) p <- rebuildEvaluator(.self)
      if (missing(w)) .Call(TAVU_evaluatorEvaluateUnit, p, x)
      else .Call(TAVU_evaluatorEvaluate, p, x, w)
    },
    addScal = function(scal) changeEvaluator(.self, scal, TRUE),
    updateResidual = function(residual)
      changeEvaluator(.self, residual, FALSE),
    copy = function(shallow = FALSE) {
      p <- .Call(TAVU_evaluatorCopy, livePointer(.self))
      methods::new(evaluatorClass$def, .object_pointer = p)
    },
    show = function() showEvaluator(.self)
  )
  assign("def", generator$def, envir = evaluatorClass)
  # Rcpp's show() for its objects prints addresses; this one is nearer.
  methods::setMethod("show", "Rcpp_ScalEvaluator",
                     function(object) showEvaluator(object), where = ns)
  # The `$` of reference objects costs several microseconds, more than an
  # evaluate() at small n. Methods and fields already bound in the object's
  # environment are returned straight away; anything else takes the usual
  # lookup, which binds it there. (That lookup reads its name argument
  # unevaluated, hence the call with the name as a literal.)
  assign("dollar", methods::getMethod("$", "envRefClass"), envir = evaluatorClass)
  methods::setMethod("$", "Rcpp_ScalEvaluator", function(x, name) {
    value <- get0(name, envir = x@.xData, inherits = FALSE)
    if (is.null(value)) do.call(evaluatorClass$dollar, list(x, name)) else value
  }, where = ns)
}, aname = "TAVU_mend_initializer")

# A new C++ evaluator for new(ScalEvaluator, residual). Any other number of
# arguments gets Rcpp's refusal, as before; one argument must be unnamed or
# named `residual`.
newEvaluatorPointer <- function(self, ...) {
  if (...length() != 1L) {
    Rcpp::cpp_object_initializer(self, evaluatorClass$def, ...)
    stopf("no valid constructor available for the argument list")
  }
  name <- names(list(...))
  if (!is.null(name) && !name %in% c("", "residual"))
    stopf("unused argument '%s': new(ScalEvaluator, residual) takes 'residual'",
          name)
  .Call(TAVU_evaluatorNew, ..1)
}

# Binds the C++ evaluator behind `p` to the object `self`, with its state.
# The object's class definition is bound actively to this session's, so that
# it stays out of the serialized object (it is over a megabyte) and a
# restored object uses the definition of the session it lands in.
adoptPointer <- function(self, p) {
  if (!.Call(TAVU_evaluatorIsLive, p))
    stopf("'.object_pointer' must be the pointer of a live evaluator")
  def <- evaluatorClass$def
  Rcpp::cpp_object_initializer(self, def, .object_pointer = p)
  env <- as.environment(self)
  assign(".state", .Call(TAVU_evaluatorState, p), envir = env)
  if (!bindingIsActive(".refClassDef", env)) {
    rm(".refClassDef", envir = env)
    makeActiveBinding(".refClassDef", sessionClassDef, env)
  }
  invisible(self)
}

# Assignments are ignored: the definition is always the session's.
sessionClassDef <- function(value) evaluatorClass$def

# The pointer of a usable C++ evaluator behind `self`, rebuilt first from
# the stored state when the object was restored from a serialized form.
livePointer <- function(self) {
  p <- get0(".pointer", envir = as.environment(self), inherits = FALSE)
  if (.Call(TAVU_evaluatorIsLive, p)) p else rebuildEvaluator(self)
}

rebuildEvaluator <- function(self) {
  env <- as.environment(self)
  state <- get0(".state", envir = env, inherits = FALSE)
  if (is.null(state))
    stopf(paste("this evaluator has no C++ object behind it and no saved",
                "state to rebuild it from"))
  p <- .Call(TAVU_evaluatorFromState, state)
  # Methods looked up before the object was saved hold the native addresses
  # of the session that saved it: look them up afresh.
  for (v in ls(env, all.names = TRUE)) {
    if (!bindingIsActive(v, env) && methods::is(env[[v]], "refMethodDef"))
      rm(list = v, envir = env)
  }
  adoptPointer(self, p)
  p
}

# addScal(v) (`scal` TRUE) and updateResidual(v): the C++ evaluator
# changes, and the object keeps the changed state.
changeEvaluator <- function(self, v, scal) {
  p <- livePointer(self)
  if (scal) .Call(TAVU_evaluatorAddScal, p, v)
  else .Call(TAVU_evaluatorUpdateResidual, p, v)
  assign(".state", .Call(TAVU_evaluatorState, p), envir = as.environment(self))
  invisible(NULL)
}

showEvaluator <- function(object) {
  env <- as.environment(object)
  p <- get0(".pointer", envir = env, inherits = FALSE)
  live <- .Call(TAVU_evaluatorIsLive, p)
  state <- if (live) .Call(TAVU_evaluatorState, p) else
    get0(".state", envir = env, inherits = FALSE)
  if (is.null(state)) {
    cat("ScalEvaluator with no C++ object behind it\n")
  } else {
    cat("ScalEvaluator: ", describeState(state),
        if (!live) " (restored: rebuilt from its ranks on first use)", "\n",
        sep = "")
  }
  invisible(object)
}

describeState <- function(state) {
  k <- length(state$scals)
  sprintf("n = %s, %d scal%s",
          format(state$n, big.mark = ",", scientific = FALSE), k,
          if (k == 1L) "" else "s")
}

# The external pointer of an evaluator object, for the package's routines,
# which check it against the evaluators that exist. A restored object is
# rebuilt first.
evaluatorPointer <- function(e, arg = "evaluator") {
  if (!methods::is(e, "Rcpp_ScalEvaluator"))
    stopf("'%s' must be a ScalEvaluator, not %s", arg, class(e)[1L])
  livePointer(e)
}

#' What an evaluator holds
#'
#' `candidateLength()` and `scalCount()` give the length `n` that every
#' candidate of a [ScalEvaluator] must have and the number of scals it
#' holds, as `print(e)` shows them; `candidateLength()` also gives the
#' length of the candidates of a set from [rankCandidates()].
#' `evaluatorState()` returns the ranks themselves, and
#' `evaluatorFromState()` builds an evaluator from them.
#'
#' `evaluatorState(e)` is what the evaluator holds, as a list of class
#' `"ScalEvaluatorState"`: `n` (a double), `residual` (the ranks of the
#' residual), `scals` (a list of the ranks of each scal, in the order they
#' were added), `residualMissing` and `scalMissing` (the positions, as
#' doubles, where the residual and each scal were `NA` or `NaN` as given;
#' empty when none were: the ranks place such elements by position and no
#' longer show them). The vectors are copies: changing one in place (as
#' data.table's `:=` or `set()` do) leaves the evaluator as it was.
#'
#' `evaluatorFromState(state)` is a new evaluator holding the ranks of
#' `state` as they are, without ranking anything again; it scores exactly as
#' the evaluator the state came from. The state is checked first: each
#' element present, `n` a whole number, the ranks double vectors of length
#' `n` with values in `[1, n]`, the positions increasing whole numbers in
#' `[1, n]`, one list element of positions per scal; an error names the
#' element that fails.
#'
#' None of these rebuilds a restored evaluator (one read back by
#' [readRDS()], say) except `evaluatorState()`, which needs its C++ object.
#'
#' @param evaluator A `ScalEvaluator`.
#' @param x A `ScalEvaluator` or a candidate set from `rankCandidates()`
#'   for `candidateLength()`; a `ScalEvaluatorState` for `print()`.
#' @param state A state as `evaluatorState()` returns it: a list with the
#'   elements `n`, `residual`, `scals`, `residualMissing` and `scalMissing`.
#' @param ... Ignored.
#' @return `candidateLength()`: `n`, a double of length 1. `scalCount()`:
#'   the number of scals, an integer of length 1. `evaluatorState()`: the
#'   state described above. `evaluatorFromState()`: an evaluator.
#'   `print()`: its argument, invisibly.
#' @seealso [ScalEvaluator], [scoreCandidates()].
#' @examples
#' e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
#' e$addScal(c(3, 1, 2, 5, 4))
#' candidateLength(e)            # 5
#' scalCount(e)                  # 1
#' st <- evaluatorState(e)
#' st
#' st$scals[[1]]                 # the ranks of the first scal
#' x <- c(-5, 1, 2, -3, 4)
#' identical(evaluatorFromState(st)$evaluate(x), e$evaluate(x))  # TRUE
#' candidateLength(rankCandidates(list(x, 1:5), threads = 1))     # 5
#' @export
evaluatorState <- function(evaluator) {
  state <- liveState(evaluator)
  # Copies: the evaluator's own vectors must change only through its methods,
  # and functions that write in place (data.table's `:=`, set()) would
  # otherwise reach them. c() always makes a new vector.
  state$residual <- c(state$residual)
  state$scals <- lapply(state$scals, c)
  state$residualMissing <- c(state$residualMissing)
  state$scalMissing <- lapply(state$scalMissing, c)
  state
}

# The state with the evaluator's own vectors, for the package's code, which
# only reads them (to send them to other processes or re-rank subsets).
liveState <- function(evaluator) {
  .Call(TAVU_evaluatorState, evaluatorPointer(evaluator))
}

#' @rdname evaluatorState
#' @export
evaluatorFromState <- function(state) {
  p <- .Call(TAVU_evaluatorFromState, state)
  methods::new(evaluatorClass$def, .object_pointer = p)
}

#' @rdname evaluatorState
#' @export
candidateLength <- function(x) {
  if (inherits(x, "TAVU_candidates")) return(attr(x, "n", exact = TRUE))
  heldState(x, "x")$n
}

#' @rdname evaluatorState
#' @export
scalCount <- function(evaluator) length(heldState(evaluator)$scals)

# The state of an evaluator as it stands, read from its C++ object when it
# has one and from the saved state when it waits to be rebuilt.
heldState <- function(e, arg = "evaluator") {
  if (!methods::is(e, "Rcpp_ScalEvaluator"))
    stopf("'%s' must be a ScalEvaluator, not %s", arg, class(e)[1L])
  env <- as.environment(e)
  p <- get0(".pointer", envir = env, inherits = FALSE)
  state <- if (.Call(TAVU_evaluatorIsLive, p)) .Call(TAVU_evaluatorState, p)
    else get0(".state", envir = env, inherits = FALSE)
  if (is.null(state))
    stopf("this evaluator has no C++ object behind it and no saved state")
  state
}

#' @rdname evaluatorState
#' @export
print.ScalEvaluatorState <- function(x, ...) {
  cat("ScalEvaluatorState: ", describeState(x), "\n", sep = "")
  invisible(x)
}
