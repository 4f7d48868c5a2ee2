# Soundness where rounding, the FPU's state or a failed allocation could
# bite: means of equal values, signed zeros under other rounding modes, and
# memory after an allocation that R refuses.

# ---------------------------------------------------------------------------
# A mean of equal counted values is that value

test_that("equal counted values have their value as mean, so constants stay constant", {
  set.seed(20261222)
  u <- runif(10)
  cases <- list(
    list(weightedVar(rep(0.1, 10)), 0),
    list(weightedVar(rep(0.1, 10), u), 0),
    list(weightedCov(rep(0.1, 10), 1:10, u), 0),
    list(weightedR(rep(0.1, 10), 1:10), NaN),
    list(weightedR(rep(0.1, 10), rep(0.1, 10)), NaN),
    list(weightedR(rep(1 / 3, 10), rnorm(10), u), NaN),
    list(weightedRho(numeric(10), numeric(10), u), NaN),
    list(weightedRho(c(-0, 0, -0, 0), 1:4), NaN),
    list(weightedMean(rep(0.1, 10), u), 0.1),
    list(weightedMean(rep(0.7, 3), c(0.1, 0.1, 0.1)), 0.7),
    # only counted elements need be equal
    list(weightedMean(c(0.1, 5, NaN, 0.1), c(0.3, 0, -1, 0.7)), 0.1),
    list(weightedVar(c(0.1, 5, 0.1), c(0.3, 0, 0.7)), 0),
    # a zero is +0, as the sums give it; infinities and NaN as before
    list(weightedMean(c(-0, -0), c(0.3, 0.7)), 0),
    list(weightedMean(c(Inf, Inf), u[1:2]), Inf),
    list(weightedMean(c(NaN, NaN), u[1:2]), NaN),
    # the small-sum guard keeps precedence
    list(weightedMean(c(2, 2), c(1e-11, 1e-11)), 4e-11),
    list(weightedMean(c(0.1, 0.1), c(1e-10, 0)), 0.1),
    # a constant whose sum overflows
    list(weightedMean(rep(1e300, 4), rep(1e10, 4)), 1e300)
  )
  for (i in seq_along(cases)) {
    expect_bits(cases[[i]][[1]], cases[[i]][[2]], info = paste("case", i))
  }
})

test_that("a candidate of equal magnitudes scores 0 and a constant scal voids the discount", {
  set.seed(1)
  n <- 5000
  residual <- rnorm(n)
  w <- runif(n)
  design <- sample(c(-1, 1), n, replace = TRUE)
  cand <- residual + rnorm(n)
  e <- new(ScalEvaluator, residual)
  expect_identical(e$evaluate(design, w), 0)
  expect_identical(e$evaluate(0.1 * design, w), 0)
  plain <- e$evaluate(cand, w)
  e$addScal(rep(0.1, n))
  expect_identical(e$evaluate(cand, w), plain)
  # past the first block of scals too
  e <- new(ScalEvaluator, residual)
  for (k in 1:9) e$addScal(rnorm(n))
  expect_lt(e$evaluate(cand, w), plain)
  e$addScal(rep(0.3, n))
  expect_identical(e$evaluate(cand, w), plain)
})

test_that("statistics and scores of near-constant inputs agree with the reference", {
  seed <- 20261224L
  set.seed(seed)
  constant <- function(n) {
    v <- rep(sample(c(0.1, 1 / 3, 0.7, -2.3, 1e-5), 1), n)
    if (runif(1) < 0.5) v[sample.int(n, 1)] <- sample(c(NaN, 0, 5), 1)
    v
  }
  for (i in seq_len(150)) {
    n <- sample(2:60, 1)
    x <- constant(n)
    y <- if (runif(1) < 0.5) constant(n) else rnorm(n)
    w <- switch(sample(3, 1), runif(n), rep(0.1, n),
                ifelse(runif(n) < 0.3, 0, runif(n)))
    info <- function() paste0("seed ", seed, ", case ", i, ":\n",
                              describe_inputs(list(x = x, y = y, w = w)))
    expect_bits(weightedMean(x, w), ref_weighted_mean(x, w), info)
    expect_bits(weightedVar(x, w), ref_weighted_var(x, w), info)
    expect_bits(weightedCov(x, y, w), ref_weighted_cov(x, y, w), info)
    expect_bits(weightedR(x, y, w), ref_weighted_r(x, y, w), info)
    expect_bits(weightedRho(x, y, w), ref_weighted_rho(x, y, w), info)
    residual <- rnorm(n)
    cand <- sample(c(-1, 1), n, replace = TRUE) * sample(c(0.1, 1, 3), 1)
    if (runif(1) < 0.3) cand <- rnorm(n)
    scals <- list(x, y, rnorm(n))[seq_len(sample(0:3, 1))]
    expect_bits(new_evaluator(residual, scals)$evaluate(cand, w),
                ref_score(residual, scals, cand, w), info)
  }
})

# ---------------------------------------------------------------------------
# Child processes whose state is changed through a small compiled helper

proc_state_helper <- function() {
  dir <- tempfile("tavu-procstate")
  dir.create(dir)
  src <- file.path(dir, "procstate.c")
  writeLines(c(
    "#include <fenv.h>",
    "#include <sys/resource.h>",
    "void round_downward(int *ok) { *ok = fesetround(FE_DOWNWARD) == 0; }",
    "void rounds_downward(int *ok) { *ok = fegetround() == FE_DOWNWARD; }",
    "void limit_address_space(double *bytes, int *ok) {",
    "  struct rlimit r;",
    "  *ok = 0;",
    "  if (getrlimit(RLIMIT_AS, &r) != 0) return;",
    "  r.rlim_cur = (rlim_t)*bytes;",
    "  *ok = setrlimit(RLIMIT_AS, &r) == 0;",
    "}"), src)
  so <- file.path(dir, paste0("procstate", .Platform$dynlib.ext))
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so),
                                     shQuote(src)),
    stdout = FALSE, stderr = FALSE))
  if (status != 0 || !file.exists(so)) return(NULL)
  so
}

# The value of code() in a child R with the helper loaded, or a skip where
# no C compiler can build the helper.
run_with_procstate <- function(code, env = character()) {
  helper <- proc_state_helper()
  skip_if(is.null(helper), "no C compiler for the helper")
  environment(code) <- globalenv()
  run_child(function(helper, code) {
    dyn.load(helper)
    code()
  }, helper, code, env = env)
}

test_that("-0 and +0 rank together when the rounding mode is downward", {
  res <- run_with_procstate(function() {
    # -0 made at run time: the byte compiler may fold a literal -0 into a
    # constant that it then shares with an equal +0.
    nz <- as.numeric("-0")
    set.seed(1)
    mixed <- function(n) {
      x <- sample(c(nz, 0, 1, -1, 0.5, NaN), n, replace = TRUE)
      list(x = x, plus = ifelse(x == 0, 0, x))
    }
    small <- c(0, nz, 1, nz, 0)
    vs <- list(mixed(30), mixed(500), mixed(6000))
    e <- new(ScalEvaluator, rnorm(500))
    unit <- rep(1, 500)
    # Set last: R code in between may set the mode back (creating a module
    # object does), so that it is read back once everything has run.
    a <- 0.1
    b <- 0.2
    ok <- .C("round_downward", ok = 0L)$ok
    res <- list(sum = a + b,
                signed = 1 / small[2] < 0 &&
                  any(vs[[1]]$x == 0 & 1 / vs[[1]]$x < 0, na.rm = TRUE),
                small = tiedRanks(small),
                rho = weightedRho(c(nz, 0, nz, 0), 1:4),
                ranks = lapply(vs, function(v) list(tiedRanks(v$x),
                                                    tiedRanks(v$plus))),
                scores = list(e$evaluate(vs[[2]]$x, unit),
                              e$evaluate(vs[[2]]$plus, unit)))
    res$ok <- ok == 1L && .C("rounds_downward", ok = 0L)$ok == 1L
    res
  })
  skip_if(!res$ok, "the rounding mode could not be set or did not hold")
  # the mode took effect in the child
  a <- 0.1
  b <- 0.2
  expect_false(identical(res$sum, a + b))
  expect_true(res$signed)
  expect_identical(res$small, c(2.5, 2.5, 5, 2.5, 2.5))
  expect_identical(res$rho, NaN)
  for (r in res$ranks) expect_identical(r[[1]], r[[2]])
  expect_identical(res$scores[[1]], res$scores[[2]])
})

test_that("memory returns after an allocation R refuses, and what fitted still fits", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  # Address-space limits do not mix with sanitizer shadow memory or valgrind.
  skip_if(nzchar(Sys.getenv("TAVU_TEST_CHILD_DEBUGGER")), "under a debugger")
  skip_if(any(grepl("asan|valgrind", readLines("/proc/self/maps"))),
          "under a sanitizer or valgrind")
  res <- run_with_procstate(function() {
    vm <- function() {
      s <- grep("^VmSize", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    limit <- function(mb) .C("limit_address_space", mb * 2^20, ok = 0L)$ok
    n <- 2e4
    big <- 3e5
    set.seed(1)
    x <- rnorm(n)
    w <- rep(1, n)
    rb <- rnorm(big)
    xb <- rnorm(big)
    xbi <- as.integer(round(xb * 100))
    wb <- rep(1, big)
    e <- new(ScalEvaluator, rnorm(n))
    eb <- new(ScalEvaluator, rb)
    calls <- list(
      # A kept evaluator scores from the buffers it made on its first call;
      # a new one makes them.
      evaluate = function() eb$evaluate(xb, wb),
      evaluate_new = function() new(ScalEvaluator, rb)$evaluate(xb, wb),
      evaluate_integer = function() eb$evaluate(xbi, wb),
      tiedRanks_integer = function() tiedRanks(xbi),
      weightedRho = function() weightedRho(xb, rb))
    fit <- function() e$evaluate(x, w)
    s0 <- fit()
    # What the evaluators keep for these weights is kept from here on.
    eb$evaluate(xb, wb)
    invisible(gc())
    base <- vm()
    unit <- big * 8 / 2^20
    sweep <- list()
    for (nm in names(calls)) {
      for (k in seq(0.5, 8.5, by = 1)) {
        before <- vm()
        if (limit(before + k * unit) != 1L) return(list(ok = FALSE))
        fitted <- tryCatch({
          calls[[nm]]()
          TRUE
        }, error = function(e) FALSE)
        limit(1e9)
        # An evaluator dropped in the call is finalised by one collection,
        # which lets its ranks go at the next.
        invisible(gc())
        invisible(gc())
        sweep[[length(sweep) + 1L]] <- data.frame(
          call = nm, k = k, fitted = fitted, growth = vm() - before)
      }
    }
    limit(base + 6 * n * 8 / 2^20 + 8)
    again <- tryCatch(identical(fit(), s0), error = function(e) FALSE)
    limit(1e9)
    list(ok = TRUE, sweep = do.call(rbind, sweep), again = again,
         total = vm() - base)
  }, env = "MALLOC_MMAP_THRESHOLD_=131072")
  skip_if(!res$ok, "the address-space limit could not be set")
  s <- res$sweep
  # The sweep reaches both sides for every call that allocates: a failure at
  # some point inside it, and success once the limit is wide enough.
  expect_true(all(s$fitted[s$call == "evaluate"]))
  for (nm in setdiff(unique(s$call), "evaluate")) {
    expect_true(any(!s$fitted[s$call == nm]), label = paste(nm, "failed somewhere"))
    expect_true(any(s$fitted[s$call == nm]), label = paste(nm, "fitted somewhere"))
  }
  # Each vector of the large calls takes 2.3 MB, the least that a leak would
  # keep.
  expect_lt(max(s$growth), 1.5)
  expect_lt(res$total, 3)
  expect_true(res$again)
})

# ---------------------------------------------------------------------------
# The evaluator's moments kept per weight vector are never stale

test_that("scores after any sequence of changes are those of a new evaluator", {
  seed <- 20261225L
  set.seed(seed)
  n <- 300
  weights <- list(rep(1, n), runif(n), ifelse(runif(n) < 0.2, 0, runif(n)),
                  c(NaN, runif(n - 1)))
  residual <- rnorm(n)
  scals <- list()
  e <- new(ScalEvaluator, residual)
  w <- weights[[2]]
  for (step in seq_len(120)) {
    switch(sample(6, 1, prob = c(4, 1, 1, 1, 1, 1)),
      NULL,
      {
        s <- if (runif(1) < 0.2) rep(0.1, n) else rnorm(n)
        e$addScal(s)
        scals[[length(scals) + 1L]] <- s
      },
      {
        residual <- rnorm(n)
        e$updateResidual(residual)
      },
      w <- weights[[sample(length(weights), 1)]],
      # the same weights, changed in place
      w[sample.int(n, 1)] <- runif(1),
      w <- w + 0
    )
    x <- if (runif(1) < 0.2) sample(c(-1, 1), n, TRUE) else residual + rnorm(n)
    expect_identical(e$evaluate(x, w),
                     new_evaluator(residual, scals)$evaluate(x, w),
                     info = paste("seed", seed, "step", step))
  }
})
