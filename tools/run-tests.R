# Runs the test suite against the installed package and ends with one line
# "N passed, N failed, N skipped" (counting test blocks); exits non-zero when
# any test fails or errors.
args <- commandArgs(TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
res <- as.data.frame(testthat::test_dir(
  dir, package = "TAVU", load_package = "installed",
  reporter = testthat::SummaryReporter$new(show_praise = FALSE, omit_dots = TRUE),
  stop_on_failure = FALSE
))
bad <- res$failed > 0 | res$error
skipped <- !bad & res$skipped
passed <- !bad & !skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(passed), sum(bad), sum(skipped)))
quit(status = if (any(bad) || nrow(res) == 0) 1 else 0)
