# Hostile and odd arguments for every entry point and every evaluator method.
# Each case must give its defined value or an R error: never a crash, never a
# changed argument, never a changed evaluator after a failed call.
#
# The cases run in child R processes (run_table() in helper-child.R). Every
# vector has at least 17 doubles where a length is free: R keeps shorter
# vectors in its own pages, where neither AddressSanitizer nor valgrind sees
# an overrun.

n <- 20L

# Probes scored to fingerprint an evaluator of length n: a change of its
# residual or of its scals changes some score.
probes <- local({
  set.seed(7)
  lapply(1:4, function(i) list(x = rnorm(n), w = runif(n, 0.5, 2)))
})

set.seed(1)
d <- c(rnorm(n - 2), 0, -0)
s4 <- methods::getClass("numeric")
codes <- rep_len(c(2L, 1L, 3L), n)

# Every odd argument with the double vector it must act as; NULL: refused.
odd_args <- list(
  "NULL"              = list(NULL, NULL),
  "character"         = list(as.character(d), NULL),
  "list"              = list(as.list(d), NULL),
  "function"          = list(sum, NULL),
  "environment"       = list(new.env(), NULL),
  "S4 object"         = list(s4, NULL),
  "symbol"            = list(quote(d), NULL),
  "call"              = list(quote(d + 1), NULL),
  "data frame"        = list(data.frame(a = d), NULL),
  "factor"            = list(structure(codes, levels = c("a", "b", "c"),
                                       class = "factor"), as.double(codes)),
  "integer"           = list(codes, as.double(codes)),
  "logical"           = list(d > 0, as.double(d > 0)),
  "raw"               = list(as.raw(codes), as.double(codes)),
  "complex"           = list(complex(real = d, imaginary = 1), d),
  "matrix"            = list(matrix(d, 4), d),
  "named vector"      = list(stats::setNames(d, paste0("e", 1:n)), d),
  "classed vector"    = list(structure(d, class = "foo", extra = 1:3), d),
  "compact sequence"  = list(as.double(seq_len(n)), seq(1, n, by = 1)),
  "logical NA only"   = list(rep(NA, n), rep(NA_real_, n))
)

# Arguments of every entry point (statistic_args, helper-expect.R), with good
# values of length n.
entry_points <- statistic_args
good <- list(x = d, y = rev(d) * 2 + 1, w = runif(n, 0.1, 3))

# The cases of `call` (`name` in the labels) with each argument of `base`
# replaced by every odd argument in turn, and with `lengths`, by vectors of
# the wrong length; the odd arguments named in `refuse` are refused here
# although a conversion would take them.
odd_cases <- function(name, call, base, make = NULL, lengths = TRUE,
                      refuse = character()) {
  cases <- list()
  for (pos in names(base)) {
    label <- function(what) sprintf("%s, %s as '%s'", name, what, pos)
    with_arg <- function(v) replace(base, pos, list(v))
    for (what in names(odd_args)) {
      o <- odd_args[[what]]
      cases[[length(cases) + 1L]] <- if (is.null(o[[2]]) || what %in% refuse) {
        refused(label(what), call, with_arg(o[[1]]), make = make)
      } else {
        same_as(label(what), call, with_arg(o[[1]]), with_arg(o[[2]]),
                make = make)
      }
    }
    if (lengths) {
      for (len in c(0L, 1L, n - 1L, n + 1L))
        cases[[length(cases) + 1L]] <- refused(
          label(paste("length", len)), call, with_arg(rep_len(d, len)),
          make = make)
    }
  }
  cases
}

# The R functions refuse a factor, whose codes the methods take.
entry_cases <- unlist(lapply(names(entry_points), function(fn)
  odd_cases(fn, getExportedValue("TAVU", fn), good[entry_points[[fn]]],
            lengths = length(entry_points[[fn]]) > 1L, refuse = "factor")),
  recursive = FALSE)

# Inputs that are all degenerate together, with the values the arithmetic
# fixes: x and y first, then w, then mean, var, cov, r, rho and the ranks.
big <- .Machine$double.xmax
degenerate <- list(
  "zero length" = list(numeric(), numeric(), numeric(),
                       0, NaN, NaN, NaN, NaN, numeric()),
  "length one" = list(7, 3, 1, 7, NaN, NaN, NaN, NaN, 1),
  "NA only" = list(rep(NA_real_, n), rep(NA_real_, n), rep(1, n),
                   NA_real_, NA_real_, NA_real_, NA_real_, 1, as.double(n:1)),
  "NaN only" = list(rep(NaN, n), rep(NaN, n), rep(1, n),
                    NaN, NaN, NaN, NaN, 1, as.double(n:1)),
  "NA weights" = list(d, d, rep(NA_real_, n),
                      0, NA_real_, NA_real_, NA_real_, NA_real_, rank(d)),
  # a constant is its own mean, although its sum overflows
  "largest double" = list(rep(big, n), rep(big, n), rep(1, n),
                          big, 0, 0, NaN, NaN, rep((n + 1) / 2, n))
)
for (what in names(degenerate)) {
  g <- degenerate[[what]]
  xw <- list(x = g[[1]], w = g[[3]])
  xyw <- list(x = g[[1]], y = g[[2]], w = g[[3]])
  entry_cases <- c(entry_cases, list(
    gives(paste("weightedMean,", what), weightedMean, xw, g[[4]]),
    gives(paste("weightedVar,", what), weightedVar, xw, g[[5]]),
    gives(paste("weightedCov,", what), weightedCov, xyw, g[[6]]),
    gives(paste("weightedR,", what), weightedR, xyw, g[[7]]),
    gives(paste("weightedRho,", what), weightedRho, xyw, g[[8]]),
    gives(paste("tiedRanks,", what), tiedRanks, list(x = g[[1]]), g[[9]])))
}
# Ranks see only the order, so huge magnitudes rank as small ones do.
entry_cases <- c(entry_cases, list(
  same_as("tiedRanks, huge values", tiedRanks, list(d * 1e300), list(d)),
  same_as("weightedRho, huge values", weightedRho,
          list(d * 1e300, good$y * 1e300, good$w), good)))

test_that("every entry point gives its value or an error on odd arguments", {
  run_table(entry_cases, probes)
})

# Evaluators of length n with two scals, and the methods with their
# arguments. A method call is judged by its result and by the evaluator's
# state after it; the constructor by the fingerprint of what it made.
residual <- rnorm(n)
scals <- list(rnorm(n), runif(n))
evaluator <- function() {
  e <- new(ScalEvaluator, residual)
  for (s in scals) e$addScal(s)
  e
}
environment(evaluator) <- list2env(list(residual = residual, scals = scals),
                                   parent = globalenv())
method_calls <- list(
  updateResidual = list(function(e, residual) e$updateResidual(residual),
                        list(residual = rnorm(n))),
  addScal = list(function(e, scal) e$addScal(scal), list(scal = rnorm(n))),
  evaluate = list(function(e, x, w) e$evaluate(x, w),
                  list(x = rnorm(n), w = runif(n, 0.1, 3))),
  constructor = list(function(e, residual) fingerprint(new(ScalEvaluator, residual)),
                     list(residual = rnorm(n))))

method_cases <- unlist(lapply(names(method_calls), function(m)
  odd_cases(m, method_calls[[m]][[1]], method_calls[[m]][[2]],
            make = evaluator, lengths = m != "constructor")),
  recursive = FALSE)

ev <- method_calls$evaluate[[2]]
no_constructor <- "no valid constructor available for the argument list"
method_cases <- c(method_cases, list(
  gives("evaluate with one argument: unit weights",
        function(e, x) e$evaluate(x), ev["x"],
        evaluator()$evaluate(ev$x, rep(1, n)), make = evaluator),
  refused("evaluate with three arguments", function(e, x, w) e$evaluate(x, w, w),
          ev, make = evaluator),
  refused("addScal with two arguments", function(e, s) e$addScal(s, s),
          list(residual), make = evaluator, message = "unused argument"),
  refused("updateResidual with no argument", function(e) e$updateResidual(),
          list(), make = evaluator),
  refused("constructor with two arguments",
          function(r) new(ScalEvaluator, r, r), list(residual),
          message = no_constructor),
  refused("constructor with no argument", function() new(ScalEvaluator), list(),
          message = no_constructor),
  # R goes on: the worked example scores 0.9 (as printed), through a copy.
  gives("after that, a copy of a new evaluator scores", function(r, x, w) {
    e <- new(ScalEvaluator, r)
    d <- e$copy()
    format(d$evaluate(x, w))
  }, list(c(0.9, 0.1, 0.3, 0.2, 0.5), c(-5, 1, 2, -3, 4), rep(1, 5)), "0.9"),
  refused("generator's $new() with no argument",
          function() ScalEvaluator$new(), list()),
  refused("new() on the class name with no argument",
          function() new("Rcpp_ScalEvaluator"), list()),
  refused("evaluate on the class prototype",
          function(x, w) getClass("Rcpp_ScalEvaluator")@prototype$evaluate(x, w),
          ev),
  # Ranks see only the order; NA ranks by position, like n, ..., 1.
  same_as("evaluate, huge values", function(e, x, w) e$evaluate(x, w),
          list(ev$x * 1e300, ev$w), ev, make = evaluator),
  same_as("evaluate, NA-only candidate", function(e, x, w) e$evaluate(x, w),
          list(rep(NA_real_, n), ev$w), list(as.double(n:1), ev$w),
          make = evaluator),
  gives("evaluate, NA-only weights", function(e, x, w) e$evaluate(x, w),
        list(ev$x, rep(NA_real_, n)), 0, make = evaluator),
  same_as("constructor, NA-only residual",
          function(r) fingerprint(new(ScalEvaluator, r)),
          list(rep(NA_real_, n)), list(as.double(n:1))),
  same_as("addScal, huge values", function(e, s) {
    e$addScal(s)
    fingerprint(e)
  }, list(scals[[1]] * 1e300), list(scals[[1]]), make = evaluator),
  gives("evaluate, zero length",
        function(r, x, w) new(ScalEvaluator, r)$evaluate(x, w),
        list(numeric(), numeric(), numeric()), 0),
  gives("evaluate, length one",
        function(r, x, w) new(ScalEvaluator, r)$evaluate(x, w), list(7, 3, 1), 0),
  gives("evaluate, largest double", function(e, x, w) e$evaluate(x, w),
        list(rep(big, n), ev$w), 0, make = evaluator)
))

test_that("every evaluator method gives its value or an error, and a failure changes nothing", {
  run_table(method_cases, probes)
})

# Objects restored from disk are rebuilt from their ranks; copies are
# independent of their originals.
restored <- function() {
  f <- tempfile(fileext = ".rds")
  saveRDS(evaluator(), f)
  on.exit(unlink(f))
  readRDS(f)
}
environment(restored) <- list2env(list(evaluator = evaluator),
                                  parent = globalenv())
copied <- function() {
  e <- evaluator()
  d <- e$copy()
  rm(e)
  invisible(gc())
  d
}
environment(copied) <- environment(restored)
s <- rnorm(n)
object_cases <- list(
  same_as("evaluate on a restored object", function(e, x, w) e$evaluate(x, w),
          ev, ev, make = restored, canonical_make = evaluator),
  same_as("addScal on a restored object", function(e, s) e$addScal(s),
          list(s), list(s), make = restored, canonical_make = evaluator),
  same_as("updateResidual on a restored object",
          function(e, r) e$updateResidual(r), list(s), list(s),
          make = restored, canonical_make = evaluator),
  same_as("evaluate on a copy of a restored object",
          function(e, x, w) e$copy()$evaluate(x, w), ev, ev, make = restored,
          canonical_make = evaluator),
  same_as("evaluate on a copy whose original was collected",
          function(e, x, w) e$evaluate(x, w), ev, ev, make = copied,
          canonical_make = evaluator),
  gives("a copy is independent of its original", function(e, s) {
    before <- fingerprint(e)
    d <- e$copy()
    d$addScal(s)
    identical(fingerprint(e), before) && !identical(fingerprint(d), before)
  }, list(s), TRUE, make = evaluator),
  same_as("serialised and restored in the same session", function(e, x, w) {
    unserialize(serialize(e, NULL))$evaluate(x, w)
  }, ev, ev, make = evaluator)
)

test_that("restored, unmade and copied evaluators give values or errors, never a crash", {
  run_table(object_cases, probes)
})
