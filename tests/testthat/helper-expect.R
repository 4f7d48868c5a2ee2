# expect_bits(call, value): the result of `call` equals `value` to the bit,
# as same_bits() in helper-reference.R has it (signed zeros apart, NaN and NA
# alike, the same attributes). A failure names the call as written, so that a
# table of cases reads one call per line, each line speaking for itself, as
# lobstr's expect_same() lists do. `info`, when given, is added to the
# message.
expect_bits <- function(object, expected, info = NULL) {
  label <- paste(deparse(substitute(object), width.cutoff = 500L),
                 collapse = " ")
  testthat::expect(
    same_bits(object, expected),
    paste0(label, " is ", fmt_bits(object), ", not ", fmt_bits(expected),
           if (!is.null(info)) paste0(" (", info, ")")))
  invisible(object)
}

# The exported statistics, each the front of the routine TAVU_<name>, with
# the arguments they hand to it as their formals name them (na.rm and
# threads stay on the R side).
statistics <- c("weightedMean", "weightedVar", "weightedCov", "weightedR",
                "weightedRho", "tiedRanks")
statistic_args <- lapply(stats::setNames(nm = statistics), function(fn)
  intersect(names(formals(getExportedValue("TAVU", fn))), c("x", "y", "w")))

# Every registered .Call routine and the number of arguments it takes: the
# statistics' from their formals, then those that no export fronts.
routine_arity <- c(
  stats::setNames(lengths(statistic_args), paste0("TAVU_", statistics)),
  TAVU_maxThreads = 0L,                # asked by the thread-count chooser
  TAVU_statMatrix = 6L,                # the matrix forms of the statistics
  `_rcpp_module_boot_evaluator` = 0L)  # called by loadModule()
