# The thread count of the batch functions, chosen in one place.
#
# `threads = NULL` takes getOption("TAVU.threads"), else OMP_NUM_THREADS,
# else half the logical cores (at least one). Whatever is asked for is then
# capped by OMP_THREAD_LIMIT, by the two cores that R CMD check allows when
# _R_CHECK_LIMIT_CORES_ is set, by what this process can start (one thread
# without OpenMP, and in a child made by fork()), by the number of tasks, by
# the scratch budget when each thread needs `bytesPerThread` of scratch, and
# to one thread when the worker threads' stacks (OMP_STACKSIZE) are too small
# for the sorts.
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
#' without OpenMP, in a child process made by forking (see
#' [scoreCandidates()]) and when `OMP_STACKSIZE` gives worker threads less
#' than 256 KB, and by the number of tasks. A batch call also caps it by its
#' scratch budget (`getOption("TAVU.scratchBytes")`, see
#' [scoreCandidates()]). Results never depend on the count.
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

resolveThreads <- function(threads, tasks = Inf, bytesPerThread = 0) {
  what <- "'threads'"
  if (is.null(threads)) {
    threads <- getOption("TAVU.threads")
    what <- "option 'TAVU.threads'"
  }
  if (is.null(threads)) {
    omp <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS")))
    threads <- if (!is.na(omp) && omp >= 1L) omp else
      max(1L, logicalCores() %/% 2L, na.rm = TRUE)
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != trunc(threads) || is.object(threads))
    stopf("%s must be a single positive whole number", what)
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (!is.na(limit) && limit >= 1L) threads <- min(threads, limit)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(toupper(check), "FALSE"))
    threads <- min(threads, 2L)
  threads <- min(threads, .Call(TAVU_maxThreads), max(1, tasks))
  if (bytesPerThread > 0)
    threads <- min(threads, max(1, scratchBudget() %/% bytesPerThread))
  if (threads > 1 && threadSetting$stack < minWorkerStack) threads <- 1
  as.integer(threads)
}

# parallel::detectCores() reads the system's files on each call (some
# milliseconds); the count does not change while R runs.
logicalCores <- function() {
  if (is.null(threadSetting$cores))
    threadSetting$cores <- parallel::detectCores(logical = TRUE)
  threadSetting$cores
}

# The OpenMP runtime reads the stack size from the environment once, when
# it starts; so is it read here, when the namespace loads.
threadSetting <- new.env(parent = emptyenv())
setLoadAction(function(ns) {
  assign("stack", workerStackBytes(), envir = get("threadSetting", envir = ns))
}, aname = "TAVU_worker_stack")

# The scratch that the threads of one batch call may take together, beyond
# the candidates and the results: option TAVU.scratchBytes, 1 GiB by default.
scratchBudget <- function() {
  budget <- getOption("TAVU.scratchBytes", 2^30)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) ||
      budget <= 0 || is.object(budget))
    stopf("option 'TAVU.scratchBytes' must be a single positive number of bytes")
  budget
}

# The scratch of one batch thread for candidates of n values: the buffers of
# its sort and its ranks, 40 bytes a value (48 from 2^31 values, where the
# sort's indices take 64 bits), and the table of few values (1 MB).
batchScratch <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n)) return(0)
  (if (n < 2^31) 40 else 48) * n + 2^20
}

# The sorts of the batch functions need about 48 KB of stack on a worker
# thread; below this size the work stays on R's own thread.
minWorkerStack <- 256 * 2^10

# The stack size of OpenMP's worker threads as the environment sets it
# (OMP_STACKSIZE, else GOMP_STACKSIZE or KMP_STACKSIZE: a number with an
# optional unit B, K, M or G, K when none), Inf when unset or unreadable
# (the runtime's default then applies, which is ample).
workerStackBytes <- function() {
  for (v in c("OMP_STACKSIZE", "GOMP_STACKSIZE", "KMP_STACKSIZE")) {
    s <- Sys.getenv(v)
    if (!nzchar(s)) next
    m <- regmatches(s, regexec("^\\s*([0-9]+)\\s*([bBkKmMgG]?)\\s*$", s))[[1L]]
    if (!length(m)) return(Inf)
    unit <- switch(toupper(m[3L]), B = 1, M = 2^20, G = 2^30, 2^10)
    return(as.numeric(m[2L]) * unit)
  }
  Inf
}
