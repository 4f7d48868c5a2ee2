# expect_bits(call, value): the result of `call` equals `value` to the bit,
# as same_bits() in helper-reference.R has it (signed zeros apart, NaN and NA
# alike, the same attributes). A failure names the call as written, so that a
# table of cases reads one call per line, each line speaking for itself, as
# lobstr's expect_same() lists do. `info`, when given, is added to the
# message; it may be a function, called only on failure, so that describing
# a random case costs nothing when it passes.
expect_bits <- function(object, expected, info = NULL) {
  ok <- same_bits(object, expected)
  message <- ""
  if (!ok) {
    if (is.function(info)) info <- info()
    message <- paste0(
      paste(deparse(substitute(object), width.cutoff = 500L), collapse = " "),
      " is ", fmt_bits(object), ", not ", fmt_bits(expected),
      if (!is.null(info)) paste0("\n", paste(info, collapse = "\n")))
  }
  testthat::expect(ok, message)
  invisible(object)
}

# The exported statistics, each the front of the routine TAVU_<name>, with
# the arguments they hand to it as their formals name them (na.rm and
# threads stay on the R side).
statistics <- c("weightedMean", "weightedVar", "weightedCov", "weightedR",
                "weightedRho", "tiedRanks")
statistic_args <- lapply(stats::setNames(nm = statistics), function(fn)
  intersect(names(formals(getExportedValue("TAVU", fn))), c("x", "y", "w")))

# The .Call entry points of the statistics and the number of arguments each takes: the
# statistics' from their formals x, y and w (na.rm and threads stay in R),
# and the module's boot routine, called by loadModule(), none. The batch and
# state routines come on top.
routine_arity <- c(
  stats::setNames(lengths(statistic_args), paste0("TAVU_", statistics)),
  `_rcpp_module_boot_evaluator` = 0L)

`%||%` <- function(a, b) if (is.null(a)) b else a
