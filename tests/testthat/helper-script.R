# Runs the R code `lines` as a script in a child R process with the parent's
# library paths, for cases that may hang or crash: the child is stopped
# after `timeout` seconds. Returns what the child printed (stdout and
# stderr) with its exit status as attribute "status" (124 when stopped).
run_script <- function(lines, timeout = 120, env = character()) {
  dir <- tempfile("script-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(c("suppressPackageStartupMessages(library(TAVU))", lines), script)
  log <- file.path(dir, "log")
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
           "R_TESTS=", env)
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = log, stderr = log, env = env, timeout = timeout))
  out <- if (file.exists(log)) readLines(log) else character()
  structure(out, status = status)
}

# The lines of a child's output that start with "#> ", the marker that its
# results are printed with, without the marker.
script_results <- function(out) {
  trimws(sub("^#> ", "", grep("^#> ", out, value = TRUE)))
}
