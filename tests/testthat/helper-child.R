# A runner for tables of cases that may take R down: the cases run in a
# child R process, so that one that crashes fails its own line instead of
# the test run; when a child dies, a new one goes on from the case after.
# The child sees the parent's library paths and environment, so under the
# sanitizer build it runs instrumented too, and with
# TAVU_TEST_CHILD_DEBUGGER set (for instance to a valgrind command line) it
# runs under that debugger, as `R -d` runs R.
#
# A case is a list made by refused(), gives() or same_as() below: `call` is
# a function of `args` (of an evaluator first, when `make` builds one), and
# the case is due an error, a given value, or the value and the evaluator
# state of the same call on `canonical` arguments. Whatever it is due, the
# call must leave its arguments as they were, and a call that fails must
# leave the evaluator as it was; an evaluator's state is its fingerprint, its
# scores on a list of probes (list(x = , w = ) pairs) given to run_table().
#
# The case functions run in the child's global environment: they reach what
# they need through their arguments and the child's search path, never
# through the test file's variables.

refused <- function(label, call, args, make = NULL, message = NULL)
  list(label = label, call = call, args = args, make = make, expect = "error",
       message = message)
gives <- function(label, call, args, value, make = NULL)
  list(label = label, call = call, args = args, make = make, expect = "value",
       value = value)
same_as <- function(label, call, args, canonical, make = NULL,
                    canonical_make = NULL)
  list(label = label, call = call, args = args, make = make, expect = "same",
       canonical = canonical, canonical_make = canonical_make)

# The one expectation: each case of the table comes out as due.
run_table <- function(cases, probes = list()) {
  results <- run_in_child(cases, probes)
  for (i in seq_along(cases)) expect_case(cases[[i]], results[[i]])
}

# The child's main function, shipped in the job file. It puts its helpers in
# the child's global environment, where the case functions (whose
# environment is the global one as well) find them.
child_main <- function(job_file, from, dir) {
  suppressPackageStartupMessages(library(TAVU))
  job <- readRDS(job_file)
  probes <- job$probes
  fingerprint <- function(e) {
    if (is.null(e)) return(NULL)
    tryCatch(vapply(probes, function(p) e$evaluate(p$x, p$w), 0),
             error = function(c) paste("error:", conditionMessage(c)))
  }
  assign("fingerprint", fingerprint, globalenv())
  run <- function(call, args, make) {
    e <- if (is.null(make)) NULL else make()
    # The evaluator itself is left out: its environment caches the methods
    # that have been looked up.
    kept <- serialize(args, NULL)
    before <- fingerprint(e)
    out <- withCallingHandlers(
      tryCatch(list(value = do.call(call, c(if (!is.null(e)) list(e), args),
                                    quote = TRUE)),
               error = function(c) list(error = class(c),
                                        message = conditionMessage(c))),
      warning = function(w) invokeRestart("muffleWarning"))
    out$args_kept <- identical(serialize(args, NULL), kept)
    out$state_before <- before
    out$state <- fingerprint(e)
    out
  }
  for (i in seq.int(as.integer(from), length(job$cases))) {
    cs <- job$cases[[i]]
    res <- run(cs$call, cs$args, cs$make)
    if (identical(cs$expect, "same")) {
      make <- if (is.null(cs$canonical_make)) cs$make else cs$canonical_make
      res$canonical <- run(cs$call, cs$canonical, make)
    }
    saveRDS(res, file.path(dir, sprintf("%05d.rds", i)))
  }
}
environment(child_main) <- globalenv()
child_script <- c(
  "args <- commandArgs(TRUE)",
  "readRDS(args[1])$main(args[1], args[2], args[3])")

# The one way the tests start a child R: Rscript on `script` with `args`,
# its output to `log`, seeing the parent's library paths (and the other
# variables in `env`); under a `debugger` (by default that of
# TAVU_TEST_CHILD_DEBUGGER), as R -d runs it. Returns the exit status, or at
# once when `wait` is FALSE.
child_rscript <- function(script, args = character(), log = FALSE,
                          env = character(), wait = TRUE,
                          debugger = Sys.getenv("TAVU_TEST_CHILD_DEBUGGER"),
                          vmem_kb = NULL) {
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
           "R_TESTS=", env)
  suppressWarnings(if (nzchar(debugger)) {
    system2(file.path(R.home("bin"), "R"),
            c("-d", shQuote(debugger), "--vanilla", "--no-echo",
              "-f", shQuote(script), "--args", args),
            stdout = log, stderr = log, env = env, wait = wait)
  } else if (!is.null(vmem_kb)) {
    # Under a limit on the address space of vmem_kb KB (ulimit -v).
    system2("bash", c("-c", shQuote(paste(
      "ulimit -v", format(vmem_kb, scientific = FALSE), "&& exec",
      shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
      shQuote(script), paste(args, collapse = " ")))),
      stdout = log, stderr = log, env = env, wait = wait)
  } else {
    system2(file.path(R.home("bin"), "Rscript"),
            c("--vanilla", shQuote(script), args),
            stdout = log, stderr = log, env = env, wait = wait)
  })
}

# The value of `code(...)`, a function called in a fresh child R with TAVU
# attached, never under a debugger (what it measures is the process's own);
# an error, with the child's output, if the child fails. The function and
# its arguments travel by file, and `code` finds what else it needs on the
# child's search path.
run_child <- function(code, ..., env = character(), vmem_kb = NULL) {
  dir <- tempfile("child-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  job <- file.path(dir, "job.rds")
  out <- file.path(dir, "out.rds")
  environment(code) <- globalenv()
  saveRDS(list(code = code, args = list(...)), job)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(TAVU))",
    "args <- commandArgs(TRUE)",
    "job <- readRDS(args[1])",
    "saveRDS(do.call(job$code, job$args), args[2])"), script)
  log <- file.path(dir, "log")
  status <- child_rscript(script, c(shQuote(job), shQuote(out)), log, env,
                          debugger = "", vmem_kb = vmem_kb)
  if (status != 0 || !file.exists(out))
    stop("child failed:\n", paste(readLines(log), collapse = "\n"))
  readRDS(out)
}

# Runs the cases in as many child processes as it takes; a case whose child
# died gets list(crashed = TRUE, log = ...), and a child that got through its
# cases but ended with a non-zero status (a memory checker's verdict) marks
# its last case.
run_in_child <- function(cases, probes = list()) {
  dir <- tempfile("child-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Functions written here would carry this file's environment along; in the
  # child they find what they need on its search path.
  for (i in seq_along(cases)) {
    if (!isNamespace(environment(cases[[i]]$call)))
      environment(cases[[i]]$call) <- globalenv()
  }
  job <- file.path(dir, "job.rds")
  saveRDS(list(main = child_main, cases = cases, probes = probes), job)
  script <- file.path(dir, "child.R")
  writeLines(child_script, script)
  log <- file.path(dir, "log")
  results <- vector("list", length(cases))
  from <- 1L
  while (from <= length(cases)) {
    status <- child_rscript(script, c(shQuote(job), from, shQuote(dir)), log)
    log_tail <- paste(utils::tail(readLines(log), 20), collapse = "\n")
    last <- from - 1L
    for (i in seq.int(from, length(cases))) {
      f <- file.path(dir, sprintf("%05d.rds", i))
      if (!file.exists(f)) break
      results[[i]] <- readRDS(f)
      last <- i
    }
    if (last < length(cases)) {
      last <- last + 1L
      results[[last]] <- list(crashed = TRUE, status = status, log = log_tail)
    } else if (status != 0L && last >= from) {
      results[[last]] <- list(crashed = TRUE, status = status, log = log_tail)
    }
    from <- last + 1L
  }
  results
}

show <- function(v) paste(deparse(v), collapse = " ")

# NULL when a result is as its case expects, else what went wrong.
outcome_problem <- function(cs, res) {
  if (isTRUE(res$crashed))
    return(paste0("the child R died or failed (status ", res$status, "):\n",
                  res$log))
  if (!res$args_kept) return("an argument was changed")
  failed <- !is.null(res$error)
  if (identical(cs$expect, "error")) {
    if (!failed) return("gave a value where an error was due")
    if (!is.null(cs$message) && !grepl(cs$message, res$message))
      return(paste0("the error \"", res$message, "\" does not match \"",
                    cs$message, "\""))
    if (!identical(res$state, res$state_before))
      return("a failed call changed the evaluator")
    return(NULL)
  }
  if (failed) return(paste("failed:", res$message))
  want <- if (identical(cs$expect, "same")) res$canonical else cs
  if (!is.null(want$error)) return(paste("the canonical call failed:", want$message))
  if (!identical(res$value, want$value, num.eq = FALSE))
    return(paste("value", show(res$value), "instead of", show(want$value)))
  if (!identical(res$state, want$state %||% res$state, num.eq = FALSE))
    return("the evaluator was left in another state")
  NULL
}

expect_case <- function(cs, res) {
  problem <- outcome_problem(cs, res)
  if (is.null(problem)) succeed() else fail(paste0(cs$label, ": ", problem))
}
