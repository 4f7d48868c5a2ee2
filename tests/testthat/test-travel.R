# Evaluators that travel: serialized and restored, copied, rebuilt from their
# state and sent to other R processes, with every score identical() to the
# original's; and the R face of the class: named arguments, print.

# An evaluator of length n with k scals over awkward values (ties, NA, NaN,
# signed zeros, infinities), with candidates and weights to probe it.
travel_case <- function(n = 200L, k = 3L, seed = 1L) {
  set.seed(seed)
  awkward <- function() {
    v <- round(rnorm(n), 1)
    v[sample(n, 5)] <- c(NA, NaN, 0, -0, Inf)
    v
  }
  residual <- awkward()
  scals <- replicate(k, awkward(), simplify = FALSE)
  list(e = new_evaluator(residual, scals), residual = residual, scals = scals,
       cands = replicate(6, awkward(), simplify = FALSE),
       w = c(runif(n - 3, 0.1, 3), 0, 1e-3, 5))
}
scores <- function(e, case) evaluate_loop(e, case$cands, case$w)

test_that("serialized, saved and loaded evaluators score as the original", {
  case <- travel_case()
  want <- scores(case$e, case)
  restored <- unserialize(serialize(case$e, NULL))
  expect_output(print(restored), "rebuilt from its ranks on first use")
  expect_identical(scores(restored, case), want)
  expect_output(print(restored), "^ScalEvaluator: n = 200, 3 scals$")
  f <- tempfile(fileext = ".rda")
  on.exit(unlink(f))
  e <- case$e
  save(e, file = f)
  rm(e)
  load(f)
  expect_identical(scores(e, case), want)
  # The serialized form is the ranks and NA positions and little else.
  ranks <- 8 * 200 * 4
  expect_lt(length(serialize(case$e, NULL)), ranks + 16000)
})

test_that("an evaluator saved here scores the same in a new R session, and back", {
  case <- travel_case(seed = 2L)
  here <- tempfile(fileext = ".rds")
  there <- tempfile(fileext = ".rds")
  on.exit(unlink(c(here, there)))
  saveRDS(case$e, here)
  run_table(list(
    gives("scores of an evaluator saved by another session",
          function(file, cands, w) {
            e <- readRDS(file)
            vapply(cands, function(x) e$evaluate(x, w), 0)
          }, list(here, case$cands, case$w), scores(case$e, case)),
    gives("an evaluator built and saved in another session",
          function(file, residual, scals) {
            e <- new(ScalEvaluator, residual)
            for (s in scals) e$addScal(s)
            saveRDS(e, file)
          }, list(there, case$residual, case$scals), NULL)))
  expect_identical(scores(readRDS(there), case), scores(case$e, case))
})

test_that("restored evaluators and copies are independent of their originals", {
  case <- travel_case(seed = 3L)
  e <- case$e
  want <- scores(e, case)
  extra <- case$cands[[1]]
  twice <- unserialize(serialize(e, NULL))
  for (other in list(unserialize(serialize(e, NULL)), e$copy(), twice$copy(),
                     twice)) {
    other$addScal(extra)
    expect_identical(scores(e, case), want)
    e$updateResidual(extra)
    e$updateResidual(case$residual)
    expect_false(identical(scores(other, case), want))
    expect_length(evaluatorState(other)$scals, 4L)
  }
  # A copy holds the original's very ranks, not copies of them.
  d <- e$copy()
  expect_identical(evaluatorState(d), evaluatorState(e))
  fresh <- new_evaluator(case$residual, c(case$scals, list(extra)))
  d$addScal(extra)
  expect_identical(scores(d, case), scores(fresh, case))
  expect_identical(scores(e, case), want)
})

test_that("the state holds the ranks and NA positions, and rebuilds the same evaluator", {
  case <- travel_case(seed = 4L)
  st <- evaluatorState(case$e)
  expect_s3_class(st, "ScalEvaluatorState")
  expect_named(st, c("n", "residual", "scals", "residualMissing", "scalMissing"))
  expect_identical(st$n, 200)
  expect_identical(st$residual, tiedRanks(case$residual))
  expect_identical(st$scals, lapply(case$scals, tiedRanks))
  missing <- function(v) as.double(which(is.na(v)))
  expect_identical(st$residualMissing, missing(case$residual))
  expect_identical(st$scalMissing, lapply(case$scals, missing))
  rebuilt <- evaluatorFromState(st)
  expect_identical(scores(rebuilt, case), scores(case$e, case))
  expect_identical(evaluatorState(rebuilt), st)
  expect_identical(evaluatorState(unserialize(serialize(case$e, NULL))), st)
  # Missing values of every type, and a residual without any.
  e <- new(ScalEvaluator, c(1L, NA, 3L, 4L))
  e$addScal(c(TRUE, NA, NA, FALSE))
  e$addScal(c(NaN, 1, NA, 2))
  e$updateResidual(4:1)
  expect_identical(evaluatorState(e)$residualMissing, numeric())
  expect_identical(evaluatorState(e)$scalMissing, list(c(2, 3), c(1, 3)))
  expect_output(print(evaluatorState(e)), "^ScalEvaluatorState: n = 4, 2 scals$")
  empty <- evaluatorState(new(ScalEvaluator, numeric()))
  expect_identical(empty$n, 0)
  expect_identical(evaluatorFromState(empty)$evaluate(numeric()), 0)
})

test_that("bad states are refused with errors naming the element", {
  st <- unclass(evaluatorState(travel_case(n = 20L, k = 2L)$e))
  with_el <- function(name, value) replace(st, name, list(value))
  bad <- list(
    list(NULL, "'state' must be a list"),
    list(1:3, "'state' must be a list"),
    list(st[-1], "'state' has no element 'n'"),
    list(st[-3], "'state' has no element 'scals'"),
    list(with_el("n", -1), "'state$n' must be a single whole number"),
    list(with_el("n", 20.5), "'state$n' must be a single whole number"),
    list(with_el("n", NA_real_), "'state$n' must be a single whole number"),
    list(with_el("n", c(20, 20)), "'state$n' must be a single whole number"),
    list(with_el("n", "20"), "'state$n' must be a single whole number"),
    list(with_el("n", 19), "'state$residual' must be a double vector of length n = 19"),
    list(with_el("residual", as.integer(st$residual)), "'state$residual' must be a double vector"),
    list(with_el("residual", st$residual[-1]), "(got double of length 19)"),
    list(with_el("residual", replace(st$residual, 3, 0)), "'state$residual' holds 0 at position 3"),
    list(with_el("residual", replace(st$residual, 5, NaN)), "'state$residual' holds NaN at position 5"),
    list(with_el("residual", replace(st$residual, 1, 21)), "'state$residual' holds 21"),
    list(with_el("scals", st$scals[[1]]), "'state$scals' must be a list"),
    list(with_el("scals", list(st$scals[[1]], 1:20)), "'state$scals[[2]]' must be a double vector"),
    list(with_el("scals", list(st$scals[[1]], -st$scals[[2]])), "'state$scals[[2]]' holds -"),
    list(with_el("scalMissing", st$scalMissing[1]), "'state$scalMissing' must have one element per scal (1 vs 2)"),
    list(with_el("residualMissing", c(3, 2)), "'state$residualMissing' must hold increasing whole positions"),
    list(with_el("residualMissing", 0), "increasing whole positions in [1, 20]"),
    list(with_el("residualMissing", 21), "increasing whole positions in [1, 20]"),
    list(with_el("residualMissing", 1.5), "increasing whole positions"),
    list(with_el("residualMissing", as.double(1:21)), "at most n = 20 positions"),
    list(with_el("scalMissing", list(numeric(), 2L)), "'state$scalMissing[[2]]' must be a double vector")
  )
  for (b in bad)
    expect_error(evaluatorFromState(b[[1]]), b[[2]], fixed = TRUE)
  expect_error(evaluatorState(st), "'evaluator' must be a ScalEvaluator, not list")
  # A saved object whose state was spoiled fails on first use, with the reason.
  e <- unserialize(serialize(new(ScalEvaluator, 1:20), NULL))
  assign(".state", with_el("residual", 1:20), envir = as.environment(e))
  expect_error(e$evaluate(1:20), "'state$residual' must be a double vector", fixed = TRUE)
  # The routines take only live evaluators' pointers.
  p <- ScalEvaluator@pointer
  for (ptr in list(NULL, p, new("externalptr")))
    expect_error(.Call(TAVU:::TAVU_evaluatorEvaluate, ptr, 1, 1), "'evaluator'")
  expect_error(new(ScalEvaluator, .object_pointer = p), "live evaluator")
})

test_that("named arguments mean what they say, in any order", {
  case <- travel_case(n = 30L, k = 2L, seed = 5L)
  e <- case$e
  x <- case$cands[[1]]
  w <- case$w
  want <- e$evaluate(x, w)
  expect_false(identical(e$evaluate(w, x), want))
  same <- list(
    e$evaluate(x = x, w = w), e$evaluate(w = w, x = x), e$evaluate(x, w = w),
    e$evaluate(w = w, x), e$evaluate(x = x, w))
  for (s in same) expect_identical(s, want)
  expect_identical(e$evaluate(x), e$evaluate(x, rep(1, 30)))
  expect_identical(e$evaluate(x = x), e$evaluate(x, rep(1, 30)))
  r <- case$residual
  s <- case$scals[[1]]
  by_name <- new(ScalEvaluator, residual = r)
  by_name$addScal(scal = s)
  by_place <- new(ScalEvaluator, r)
  by_place$addScal(s)
  expect_identical(by_name$evaluate(x, w), by_place$evaluate(x, w))
  by_name$updateResidual(residual = x)
  by_place$updateResidual(x)
  expect_identical(by_name$evaluate(w = w, x = s), by_place$evaluate(s, w))
  expect_identical(ScalEvaluator$new(residual = r)$evaluate(x, w),
                   new(ScalEvaluator, r)$evaluate(x, w))
  refusals <- list(
    list(quote(e$evaluate(x, weights = w)), "unused argument (weights = w)"),
    list(quote(e$evaluate(x, w, w)), "unused argument (w)"),
    list(quote(e$evaluate(w = w)), 'argument "x" is missing'),
    list(quote(e$addScal(vector = s)), "unused argument (vector = s)"),
    list(quote(e$updateResidual(values = s)), "unused argument (values = s)"),
    list(quote(new(ScalEvaluator, resid = r)), "unused argument 'resid'"),
    list(quote(new(ScalEvaluator, r, r)), "no valid constructor"),
    list(quote(e$evaluate(x, NULL)), "Not compatible with requested type"))
  before <- evaluatorState(e)
  for (f in refusals) expect_error(eval(f[[1]]), f[[2]], fixed = TRUE)
  expect_identical(evaluatorState(e), before)
})

test_that("print and show give n and the number of scals", {
  e <- new(ScalEvaluator, 1:5)
  expect_output(print(e), "^ScalEvaluator: n = 5, 0 scals$")
  e$addScal(5:1)
  expect_output(methods::show(e), "^ScalEvaluator: n = 5, 1 scal$")
  e$addScal(c(1, 3, 2, 5, 4))
  expect_output(e$show(), "^ScalEvaluator: n = 5, 2 scals$")
  expect_output(print(new(ScalEvaluator, rep(0, 1e6))), "n = 1,000,000, 0 scals")
})

test_that("evaluators score the same on two PSOCK workers", {
  skip_on_cran()
  case <- travel_case(seed = 6L)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  got <- parallel::parLapply(cl, case$cands, function(x, e, w) e$evaluate(x, w),
                             case$e, case$w)
  expect_identical(unlist(got), scores(case$e, case))
})

test_that("evaluators score the same under future's multisession plan", {
  skip_on_cran()
  skip_if_not_installed("future")
  case <- travel_case(seed = 7L)
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old))
  e <- case$e
  w <- case$w
  fs <- lapply(case$cands, function(x) future::future(e$evaluate(x, w),
                                                      packages = "TAVU"))
  expect_identical(vapply(fs, future::value, 0), scores(e, case))
})
