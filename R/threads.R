# The thread count of the batch functions, chosen in one place.
#
# `threads = NULL` takes getOption("TAVU.threads"), else OMP_NUM_THREADS,
# else half the logical cores (at least one). Whatever is asked for is then
# capped by OMP_THREAD_LIMIT, by the two cores that R CMD check allows when
# _R_CHECK_LIMIT_CORES_ is set, by what this build can start (one thread
# without OpenMP) and by the number of tasks.
#' The number of threads a call will use
#'
#' `tavuThreads()` gives the number of threads that a call of
#' [scoreCandidates()], [rankCandidates()] or a matrix form of
#' [weightedCov()], [weightedR()] or [weightedRho()] uses when given
#' `threads` and `tasks` candidates or columns, as `data.table`'s
#' `getDTthreads()` does for its own functions.
#'
#' `threads = NULL` takes `getOption("TAVU.threads")`, else the environment
#' variable `OMP_NUM_THREADS`, else half the logical cores (at least one).
#' Whatever is asked for is then capped by `OMP_THREAD_LIMIT`, by two under
#' `R CMD check` (when `_R_CHECK_LIMIT_CORES_` is set), by one in a build
#' without OpenMP, and by the number of tasks. Results never depend on the
#' count.
#'
#' @param threads The number of threads asked for, a positive whole number,
#'   or `NULL` for the default.
#' @param tasks The number of candidates or columns of the call; `Inf` (the
#'   default) for no cap by them.
#' @return The thread count, an integer of length 1.
#' @examples
#' tavuThreads()
#' tavuThreads(64, tasks = 3)    # at most one thread per candidate
#' old <- options(TAVU.threads = 1)
#' tavuThreads()
#' options(old)
#' @export
tavuThreads <- function(threads = NULL, tasks = Inf) {
  if (!is.numeric(tasks) || length(tasks) != 1L || is.na(tasks) || tasks < 0)
    stopf("'tasks' must be a single number, 0 or more")
  resolveThreads(threads, tasks)
}

resolveThreads <- function(threads, tasks = Inf) {
  if (is.null(threads)) threads <- getOption("TAVU.threads")
  if (is.null(threads)) {
    omp <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS")))
    threads <- if (!is.na(omp) && omp >= 1L) omp else
      max(1L, parallel::detectCores(logical = TRUE) %/% 2L, na.rm = TRUE)
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != trunc(threads))
    stopf("'threads' must be a single positive whole number")
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (!is.na(limit) && limit >= 1L) threads <- min(threads, limit)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(toupper(check), "FALSE"))
    threads <- min(threads, 2L)
  threads <- min(threads, .Call(TAVU_maxThreads), max(1, tasks))
  as.integer(threads)
}
