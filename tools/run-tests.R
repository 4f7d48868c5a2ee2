# Runs the test suite against the installed package, printing each file's
# line (its counts of failures, warnings, skips and passed expectations, and
# its time) as the file finishes, and ends with one line
# "N passed, N failed, N skipped" (counting test blocks), after a line with
# the total time; exits non-zero when any test fails or errors. It first
# says which installed TAVU it tests: the first on the library path (R_LIBS
# puts a private library before the others).
# The tests that start other R processes (socket clusters, future workers)
# skip on CRAN; this runner is the developers' and CI's, so it runs them
# unless NOT_CRAN is set otherwise.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
args <- commandArgs(TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
where <- find.package("TAVU", quiet = TRUE)
if (!length(where)) {
  cat("TAVU is not installed in any of:", .libPaths(), "\n")
  cat("0 passed, 1 failed, 0 skipped\n")
  quit(status = 1)
}
cat(sprintf("Testing TAVU %s at %s\n",
            utils::packageDescription("TAVU", lib.loc = dirname(where),
                                      fields = "Version"),
            where))
started <- proc.time()[["elapsed"]]
# Every failure is reported, not only the first few. On a terminal a file's
# line counts up while it runs; in a log (no terminal) it is written once,
# when the file finishes.
res <- as.data.frame(testthat::test_dir(
  dir, package = "TAVU", load_package = "installed",
  reporter = testthat::ProgressReporter$new(
    show_praise = FALSE, max_failures = Inf, min_time = 0,
    update_interval = if (cli::is_dynamic_tty()) 0.1 else Inf),
  stop_on_failure = FALSE
))
bad <- res$failed > 0 | res$error
skipped <- !bad & res$skipped
passed <- !bad & !skipped
cat(sprintf("All files took %.0f s\n", proc.time()[["elapsed"]] - started))
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(passed), sum(bad),
            sum(skipped)))
quit(status = if (any(bad) || nrow(res) == 0) 1 else 0)
