# The batch scorer against what a careful user or a hostile file can do to
# it: fork after threads, change the evaluator while a batch runs, forge a
# ranked set, make the R calls of a shim fail, tiny worker stacks. Cases
# that could hang or crash run in a child R process with a time limit
# (run_script() in helper-script.R, run_table() in helper-child.R).

expect_script <- function(lines, want, timeout = 120, env = character()) {
  out <- run_script(lines, timeout, env)
  expect_identical(attr(out, "status"), 0L,
                   info = paste(utils::tail(out, 20), collapse = "\n"))
  expect_identical(script_results(out), want,
                   info = paste(utils::tail(out, 20), collapse = "\n"))
}

test_that("forked children score as the parent does once it used threads", {
  skip_on_os("windows")
  skip_on_cran()
  # Every fork below comes after threaded calls in the parent, which start
  # the OpenMP pool that a child cannot use; each must return, with the
  # parent's bits.
  expect_script(c(
    "library(parallel)",
    "set.seed(1); n <- 5000; X <- matrix(rnorm(n * 40), n)",
    "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
    "s <- scoreCandidates(e, X, threads = 4)",
    "set <- rankCandidates(X, threads = 4)",
    "r <- weightedR(X[, 1:6], threads = 4)",
    "same <- function(v, want) cat('#>', identical(v, want), '\\n')",
    "k <- mclapply(1:2, function(i) scoreCandidates(e, X, threads = 4),",
    "              mc.cores = 2)",
    "same(k[[1]], s); same(k[[2]], s)",
    "k <- mclapply(1:2, function(i) scoreCandidates(e, set, threads = 4),",
    "              mc.cores = 2)",
    "same(k[[2]], s)",
    "k <- mclapply(1:2, function(i)",
    "  attr(rankCandidates(X, threads = 4), 'ranks'), mc.cores = 2)",
    "same(k[[1]], attr(set, 'ranks'))",
    "same(mccollect(mcparallel(weightedR(X[, 1:6], threads = 4)))[[1]], r)",
    "if (requireNamespace('future', quietly = TRUE)) {",
    "  future::plan(future::multicore, workers = 2)",
    "  f <- future::future(scoreCandidates(e, X, threads = 2))",
    "  same(future::value(f), s)",
    "  same(scoreCandidates(e, X, future = TRUE, threads = 2), s)",
    "} else { same(TRUE, TRUE); same(TRUE, TRUE) }",
    "same(scoreCandidates(e, X, threads = 4), s)"),
    rep("TRUE", 8))
})

test_that("R code that changes the evaluator mid-batch frees nothing it reads", {
  skip_on_cran()
  # The progress callback replaces the residual, adds a scal and collects
  # garbage after the first chunk of each call. Every score of the call is
  # of the state when it started, and the next call sees the new state (the
  # set's memory is not stale).
  expect_script(c(
    "set.seed(2); n <- 2^14; p <- 300",
    "cols <- lapply(seq_len(p), function(j) round(rnorm(n), 1))",
    "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
    "set <- rankCandidates(cols, threads = 2)",
    "scoresOf <- function(f) vapply(cols, function(x) f$evaluate(x), 0)",
    "change <- function() {",
    "  done <- FALSE",
    "  function(amount) if (!done) {",
    "    done <<- TRUE",
    "    e$updateResidual(rnorm(n)); e$addScal(rnorm(n)); gc()",
    "  }",
    "}",
    "ptr <- function() TAVU:::evaluatorPointer(e)",
    "raw <- function() .Call(TAVU:::TAVU_scoreCandidates, ptr(), cols, NULL,",
    "                        1L, change())",
    "ranked <- function() .Call(TAVU:::TAVU_scoreRanked, ptr(),",
    "  attr(set, 'ranks'), attr(set, 'magnitudes'), attr(set, 'n'),",
    "  length(set), attr(set, 'cache'), NULL, 1L, change())",
    "report <- function(call) {",
    "  old <- scoresOf(e$copy())",
    "  got <- call()",
    "  cat('#>', identical(got, old), '\\n')",
    "  cat('#>', identical(scoreCandidates(e, set, threads = 1),",
    "                      scoresOf(e)), '\\n')",
    "}",
    "report(raw)",
    "report(ranked)",   # a warm set: only the new scal is folded in
    "report(ranked)",
    "if (requireNamespace('progressr', quietly = TRUE)) {",
    "  loadNamespace('progressr'); options(progressr.enable = TRUE)",
    "  old <- scoresOf(e$copy()); step <- change()",
    "  got <- withCallingHandlers(scoreCandidates(e, set, threads = 2),",
    "    progression = function(c) if (identical(c$type, 'update')) step(1))",
    "  cat('#>', identical(unname(got), old), '\\n')",
    "} else cat('#> TRUE\\n')"),
    rep("TRUE", 7))
})

test_that("R code that drops a set's kept patterns mid-call frees nothing", {
  skip_on_cran()
  # Between chunks of a complete-rule call, the callback removes the set's
  # kept patterns from its cache and collects garbage; the call goes on
  # with them and gives the scores of an untouched set.
  expect_script(c(
    "set.seed(5); n <- 500; p <- 40",
    "cols <- lapply(seq_len(p), function(j) replace(rnorm(n),",
    "                                               sample(n, j), NA))",
    "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
    "set <- rankCandidates(cols, threads = 1)",
    "cache <- attr(set, 'cache')",
    "drop <- function(amount) {",
    "  if (exists('patterns', envir = cache, inherits = FALSE))",
    "    rm('patterns', envir = cache)",
    "  invisible(gc())",
    "}",
    "got <- .Call(TAVU:::TAVU_scoreComplete, TAVU:::evaluatorPointer(e),",
    "  attr(set, 'ranks'), attr(set, 'magnitudes'), attr(set, 'n'), p,",
    "  attr(set, 'missing'), cache, NULL, 1L, drop)",
    "cat('#>', identical(got, scoreCandidates(e, rankCandidates(cols,",
    "                                          threads = 1), threads = 1)),",
    "    '\\n')"),
    "TRUE")
})

test_that("forged sets are refused by name, never read past their storage", {
  make <- function() {
    set.seed(3)
    e <- new(ScalEvaluator, rnorm(12))
    e$addScal(rnorm(12))
    e
  }
  set.seed(4)
  set <- rankCandidates(list(a = rnorm(12), b = round(rnorm(12)),
                             c = rep(1, 12)), threads = 1, na = "position")
  # A set's parts are its attributes, which attr<- still reaches; its count
  # is its length.
  forge <- function(..., p = length(set)) {
    s <- vector("list", p)
    attributes(s) <- attributes(set)
    names(s) <- c("a", "b", "c", "d")[seq_len(p)]
    attr(s, "cache") <- new.env(parent = emptyenv())
    fields <- list(...)
    for (f in names(fields)) attr(s, f) <- fields[[f]]
    s
  }
  score <- function(e, set) scoreCandidates(e, set, threads = 2, na = "position")
  ranks <- attr(set, "ranks")
  magnitudes <- attr(set, "magnitudes")
  bumped <- replace(ranks, 3, ranks[3] + 2L)
  whole_n <- "the length n of 'candidates' must be a single whole number in \\[0, 4503599627370496\\]"
  cases <- list(
    refused("n = 2^62", score, list(set = forge(n = 2^62)), make = make,
            message = whole_n),
    refused("n * p beyond any vector", score, list(set = forge(n = 2^52)),
            make = make,
            message = "the candidates in 'candidates' must have the same length as the residual"),
    refused("n = NULL", score, list(set = forge(n = NULL)), make = make,
            message = whole_n),
    refused("n = NA", score, list(set = forge(n = NA_real_)), make = make,
            message = whole_n),
    refused("n = 2.5", score, list(set = forge(n = 2.5)), make = make,
            message = whole_n),
    refused("n = -1", score, list(set = forge(n = -1)), make = make,
            message = whole_n),
    refused("n = '12'", score, list(set = forge(n = "12")), make = make,
            message = whole_n),
    refused("one candidate more", score, list(set = forge(p = 4)),
            make = make, message = "its ranks .* do not fit its n = 12 and p = 4"),
    refused("ranks as doubles", score,
            list(set = forge(ranks = as.double(ranks))), make = make,
            message = "its ranks \\(double of length 36\\) do not fit"),
    refused("short magnitudes", score,
            list(set = forge(magnitudes = magnitudes[-1])), make = make,
            message = "its magnitudes .* do not fit"),
    refused("a rank of 0", score, list(set = forge(ranks = replace(ranks, 5, 0L))),
            make = make, message = "the ranks of candidate 1 are not the ranks of 12"),
    refused("a rank above n", score,
            list(set = forge(ranks = replace(ranks, 30, 25L))), make = make,
            message = "the ranks of candidate 3 are not"),
    refused("an NA rank", score,
            list(set = forge(magnitudes = replace(magnitudes, 14, NA))),
            make = make, message = "the magnitude ranks of candidate 2 are not"),
    refused("a rank moved within range", score, list(set = forge(ranks = bumped)),
            make = make, message = "the ranks of candidate 1 are not"),
    refused("a rule of neither kind", score, list(set = forge(rule = "zero")),
            make = make, message = "it was ranked for na = \"zero\""),
    refused("no cache", score, list(set = forge(cache = NULL)), make = make,
            message = "no cache"))
  run_table(cases)
})

test_that("a set's cache that R refuses to change fails the call, and leaks nothing", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"))
  # Each refused call used to jump over the C++ frames that owned the
  # round's scratch; 100 of them must not grow the process.
  expect_script(c(
    "rss <- function() {",
    "  s <- grep('^VmRSS', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', s)) * 1024",
    "}",
    "set.seed(5); n <- 1e5",
    "cols <- lapply(1:20, function(j) rnorm(n))",
    "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
    "set <- rankCandidates(cols, threads = 2)",
    "locked <- set; attr(locked, 'cache') <- new.env()",
    "lockEnvironment(attr(locked, 'cache'))",
    "bound <- set; attr(bound, 'cache') <- new.env()",
    "makeActiveBinding('state', function(v) stop('no state here'),",
    "                  attr(bound, 'cache'))",
    "fails <- function(expr) inherits(try(expr, silent = TRUE), 'try-error')",
    "stopper <- function(k) stop('progress handler failed')",
    "ptr <- TAVU:::evaluatorPointer(e)",
    "round <- function() c(",
    "  fails(scoreCandidates(e, locked, threads = 2)),",
    "  fails(scoreCandidates(e, bound, threads = 2)),",
    "  fails(.Call(TAVU:::TAVU_scoreCandidates, ptr, cols, NULL, 2L, stopper)),",
    "  fails(.Call(TAVU:::TAVU_rankCandidates, cols, 2L, stopper)))",
    "for (i in 1:5) ok <- round()",
    "invisible(gc()); before <- rss()",
    "for (i in 1:100) ok <- ok & round()",
    "invisible(gc()); grown <- rss() - before",
    "cat('#>', all(ok), '\\n')",
    "# AddressSanitizer keeps freed memory in quarantine, which shows as growth.",
    "asan <- grepl('asan', Sys.getenv('LD_PRELOAD'))",
    "cat('#>', asan || grown < 40e6, '\\n')",
    "cat('#>', conditionMessage(tryCatch(scoreCandidates(e, bound),",
    "  error = identity)), '\\n')",
    "loop <- vapply(cols, function(x) e$evaluate(x), 0)",
    "cat('#>', identical(scoreCandidates(e, set, threads = 2), loop), '\\n')"),
    c("TRUE", "TRUE", "no state here", "TRUE"))
})

test_that("bit64 integer64 is refused on every path, as the statistics refuse it", {
  skip_if_not_installed("bit64")
  n <- 10
  set.seed(6)
  v <- rnorm(n)
  x64 <- bit64::as.integer64(1:n)
  m64 <- x64
  dim(m64) <- c(n, 1L)
  e <- new(ScalEvaluator, v)
  e$addScal(abs(v))
  before <- evaluatorState(e)
  why <- "is a bit64 integer64 vector, whose bits would be read as doubles"
  expect_error(weightedMean(x64), why)   # the message of the statistics
  cases <- list(
    list(quote(new(ScalEvaluator, x64)), "'residual'"),
    list(quote(e$addScal(x64)), "'scal'"),
    list(quote(e$updateResidual(x64)), "'residual'"),
    list(quote(e$evaluate(x64)), "'x'"),
    list(quote(e$evaluate(x64, rep(1, n))), "'x'"),
    list(quote(e$evaluate(v, x64)), "'w'"),
    list(quote(scoreCandidates(e, list(a = v, b = x64))), "candidate 'b'"),
    list(quote(scoreCandidates(e, data.frame(a = v, b = x64))), "candidate 'b'"),
    list(quote(scoreCandidates(e, m64)), "'candidates'"),
    list(quote(scoreCandidates(e, list(v), w = x64)), "'w'"),
    list(quote(scoreCandidates(e, rankCandidates(list(v)), w = x64)), "'w'"),
    list(quote(rankCandidates(list(v, x64))), "candidate 2"),
    list(quote(rankCandidates(m64)), "'candidates'"),
    list(quote(scoreCandidates(e, function(k) x64, keys = 1:2)), "candidate '1'"),
    list(quote(evaluatorFromState(replace(before, "residual", list(x64)))),
         "'state\\$residual'"))
  for (case in cases)
    expect_error(eval(case[[1]]), paste(case[[2]], why), info = deparse(case[[1]]))
  expect_identical(evaluatorState(e), before)
})

test_that("a candidate function's error names its key, in process and under future", {
  e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
  f <- function(k) if (k == "b") stop("disk gone") else c(-5, 1, 2, -3, 4)
  want <- "'candidates' failed for key 'b': disk gone"
  expect_error(scoreCandidates(e, f, keys = c("a", "b")), want, fixed = TRUE)
  expect_error(scoreCandidates(e, f, keys = list(x = "a", y = "b")),
               "'candidates' failed for key 'y': disk gone", fixed = TRUE)
  err <- tryCatch(scoreCandidates(e, f, keys = c("a", "b")), error = identity)
  expect_s3_class(err, "TAVU_candidate_error")
  expect_identical(conditionMessage(err$parent), "disk gone")
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_error(scoreCandidates(e, f, keys = c("a", "b"), future = TRUE), want,
               fixed = TRUE)
})

test_that("every option is checked, and a bad one is named", {
  e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
  x <- list(c(-5, 1, 2, -3, 4))
  f <- function(k) x[[1]]
  cases <- list(
    list("TAVU.keyedBytes", NA, quote(scoreCandidates(e, f, keys = 1))),
    list("TAVU.keyedBytes", -1, quote(scoreCandidates(e, f, keys = 1))),
    list("TAVU.keyedBytes", "64", quote(scoreCandidates(e, f, keys = 1))),
    list("TAVU.keyedBytes", c(1, 2), quote(scoreCandidates(e, f, keys = 1))),
    list("TAVU.threads", NA, quote(scoreCandidates(e, x))),
    list("TAVU.threads", 0, quote(scoreCandidates(e, x))),
    list("TAVU.threads", 1.5, quote(rankCandidates(x))),
    list("TAVU.threads", "2", quote(weightedR(cbind(1:3, 3:1)))),
    list("TAVU.scratchBytes", NA, quote(scoreCandidates(e, x, threads = 2))),
    list("TAVU.scratchBytes", 0, quote(scoreCandidates(e, x, threads = 2))),
    list("TAVU.scratchBytes", "1e9", quote(rankCandidates(x, threads = 2))))
  for (case in cases) {
    old <- options(structure(list(case[[2]]), names = case[[1]]))
    expect_error(eval(case[[3]]), paste0("option '", case[[1]], "' must be"),
                 info = paste(case[[1]], deparse(case[[2]])))
    options(old)
  }
})

test_that("the threads of one call keep their scratch under the budget", {
  one <- TAVU:::batchScratch(2e6)
  expect_identical(one, 40 * 2e6 + 2^20)
  withr::local_options(TAVU.scratchBytes = 2.5 * one)
  expect_lte(TAVU:::resolveThreads(8, 100, one), 2L)
  withr::local_options(TAVU.scratchBytes = 1)
  expect_identical(TAVU:::resolveThreads(8, 100, one), 1L)
  # Scratch that is not per thread does not count.
  expect_identical(TAVU:::resolveThreads(1, 100, 0), 1L)
})

test_that("small worker stacks do not crash a batch: it runs on one thread", {
  skip_on_os("windows")
  skip_on_cran()
  for (size in c("32K", "16k", "100000B")) {
    expect_script(c(
      "set.seed(7); n <- 70000",
      "X <- cbind(rnorm(n), round(rnorm(n)), sample(1:3, n, TRUE), 1:n)",
      "X <- X[, rep(1:4, 4)]",
      "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
      "cat('#>', TAVU:::resolveThreads(4), '\\n')",
      "s <- scoreCandidates(e, X, threads = 4)",
      "set <- rankCandidates(X, threads = 4)",
      "cat('#>', identical(scoreCandidates(e, set, threads = 4), s), '\\n')",
      "cat('#>', identical(weightedRho(X[, 1:4], threads = 4),",
      "                    weightedRho(X[, 1:4], threads = 1)), '\\n')"),
      c("1", "TRUE", "TRUE"), env = paste0("OMP_STACKSIZE=", size))
  }
  expect_identical(withr::with_envvar(c(OMP_STACKSIZE = "2M"),
                                      TAVU:::workerStackBytes()), 2 * 2^20)
  expect_identical(withr::with_envvar(c(OMP_STACKSIZE = "512"),
                                      TAVU:::workerStackBytes()), 512 * 2^10)
  expect_identical(withr::with_envvar(c(OMP_STACKSIZE = "lots"),
                                      TAVU:::workerStackBytes()), Inf)
})

test_that("evaluatorState() gives copies, and a damaged state is named", {
  e <- new(ScalEvaluator, c(0.9, 0.1, 0.3, 0.2, 0.5))
  e$addScal(c(3, 1, 2, 5, 4))
  x <- c(-5, 1, 2, -3, 4)
  before <- e$evaluate(x)
  st <- evaluatorState(e)
  if (requireNamespace("data.table", quietly = TRUE)) {
    # data.table writes into the very vectors of a list it is given.
    dt <- data.table::setDT(list(r = st$residual, s = st$scals[[1]]))
    data.table::set(dt, 1:5, "r", 5)
    data.table::set(dt, 1L, "s", 1)
    expect_identical(st$residual, rep(5, 5))
  }
  expect_identical(e$evaluate(x), before)
  expect_identical(evaluatorState(e)$residual, c(5, 1, 3, 2, 4))
  expect_identical(scoreCandidates(e, list(x)), before)
  st <- evaluatorState(e)
  gone <- st
  gone$n <- NULL
  nulled <- st
  nulled["n"] <- list(NULL)
  expect_error(evaluatorFromState(gone), "'state' has no element 'n'")
  expect_error(evaluatorFromState(nulled),
               "'state$n' must be a single whole number, at least 0 (got NULL",
               fixed = TRUE)
})

test_that("a progress handler that scores the same set mid-call changes nothing", {
  skip_on_cran()
  # A later round takes the set's kept patterns out while it runs; between
  # its chunks the handler scores the set again, under another evaluator.
  # Both calls give the scores of an untouched set.
  expect_script(c(
    "set.seed(6); n <- 500; p <- 40",
    "cols <- lapply(seq_len(p), function(j) replace(rnorm(n),",
    "                                               sample(n, j), NA))",
    "e <- new(ScalEvaluator, rnorm(n)); e$addScal(rnorm(n))",
    "other <- new(ScalEvaluator, rnorm(n))",
    "set <- rankCandidates(cols, threads = 1)",
    "invisible(scoreCandidates(e, set, threads = 1))",
    "e$addScal(rnorm(n)); e$updateResidual(rnorm(n))",
    "inner <- list()",
    "again <- function(amount)",
    "  inner[[length(inner) + 1]] <<- scoreCandidates(other, set, threads = 1)",
    "got <- .Call(TAVU:::TAVU_scoreComplete, TAVU:::evaluatorPointer(e),",
    "  attr(set, 'ranks'), attr(set, 'magnitudes'), attr(set, 'n'), p,",
    "  attr(set, 'missing'), attr(set, 'cache'), NULL, 1L, again)",
    "fresh <- function(ev) scoreCandidates(ev, rankCandidates(cols,",
    "                                      threads = 1), threads = 1)",
    "cat('#>', length(inner) > 1, identical(unname(got), unname(fresh(e))),",
    "    all(vapply(inner, identical, NA, fresh(other))),",
    "    identical(scoreCandidates(e, set, threads = 1), fresh(e)), '\\n')"),
    "TRUE TRUE TRUE TRUE")
})
