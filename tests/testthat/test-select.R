# permutationScores() against its definition (B rounds of scoreCandidates()
# on copies of the evaluator whose residual is permuted), and forwardSelect()
# against the selection loop written out by hand.

# A random job: candidates with ties, NA, NaN, +-0 and +-Inf, a residual
# with the same, odd weights (zero, negative, NA, tiny and large among
# them), and a few scals with missing values.
random_job <- function(seed, n, p, scals = seed %% 4) {
  set.seed(seed)
  odd <- c(-Inf, Inf, -0, 0, NA, NaN)
  spoil <- function(v, k) {
    at <- sample(length(v), min(length(v), k))
    v[at] <- sample(odd, length(at), TRUE)
    v
  }
  grid <- round(rnorm(max(3, n %/% 3)), 1)
  X <- matrix(spoil(sample(grid, n * p, TRUE), n * p %/% 12), n, p,
              dimnames = list(NULL, paste0("c", seq_len(p))))
  r <- spoil(round(rnorm(n) + abs(X[, 1]) * 0.5, 1), max(1, n %/% 10))
  w <- runif(n, 0, 3)
  w[sample(n, min(n, 3))] <- sample(c(0, -1, NA, 1e-3, 7), min(n, 3), TRUE)
  e <- new(ScalEvaluator, r)
  for (k in seq_len(scals)) e$addScal(spoil(round(runif(n), 1), 2))
  list(X = X, r = r, w = w, e = e, n = n, p = p)
}

# Column b by its definition, from the residual itself.
defined_column <- function(job, perm, candidates, na = "position") {
  eb <- job$e$copy()
  eb$updateResidual(job$r[perm])
  scoreCandidates(eb, candidates, job$w, threads = 1, na = na)
}

drawn <- function(n, B, seed) {
  set.seed(seed)
  matrix(vapply(seq_len(B), function(b) sample.int(n), integer(n)), n, B)
}

test_that("each column of permutationScores() is its definition, bit for bit", {
  cases <- list(c(1, 1, 3, 2), c(2, 2, 4, 5), c(3, 17, 5, 16), c(4, 60, 7, 19),
                c(5, 129, 9, 33), c(6, 300, 4, 3), c(7, 40, 1, 0),
                c(8, 150, 12, 17))
  for (case in cases) {
    job <- random_job(case[1], case[2], case[3])
    B <- case[4]
    perms <- drawn(job$n, B, 100 + case[1])
    set <- rankCandidates(job$X, threads = 2, na = "position")
    info <- sprintf("seed %d, n = %d, p = %d, B = %d", case[1], case[2],
                    case[3], B)
    got <- list(
      matrix = permutationScores(job$e, job$X, B, job$w, seed = 100 + case[1],
                                 threads = 1, na = "position"),
      set = permutationScores(job$e, set, B, job$w, seed = 100 + case[1],
                              threads = 3, na = "position"),
      list = permutationScores(job$e, as.data.frame(job$X), perms, job$w,
                               threads = 2, na = "position"))
    expected <- matrix(numeric(0), job$p, 0)
    for (b in seq_len(B))
      expected <- cbind(expected, defined_column(job, perms[, b], job$X))
    dimnames(expected) <- list(colnames(job$X), NULL)
    for (form in names(got)) expect_bits(got[[form]], expected,
                                         info = paste(info, form))
  }
})

test_that("long residuals, laid out in several blocks of rows", {
  job <- random_job(22, 40000, 3, scals = 1)
  perms <- drawn(40000, 2, 6)
  got <- permutationScores(job$e, job$X, perms, job$w, threads = 2,
                           na = "position")
  for (b in 1:2)
    expect_bits(got[, b], defined_column(job, perms[, b], job$X),
                info = paste("column", b))
})

test_that("more permutations than one group holds, and unit weights", {
  job <- random_job(21, 30, 3, scals = 2)
  perms <- drawn(30, 300, 5)
  got <- permutationScores(job$e, job$X, perms, threads = 2, na = "position")
  job$w <- NULL
  for (b in c(1, 17, 256, 257, 300))
    expect_bits(got[, b], defined_column(job, perms[, b], job$X),
                info = paste("column", b))
})

test_that("na = \"complete\" columns are their definition too", {
  clean <- function(job) {
    job$X[is.na(job$X)] <- 0.5
    job$r[is.na(job$r)] <- 0.25
    job$w[is.na(job$w)] <- 1
    job$e <- new(ScalEvaluator, job$r)
    job$e$addScal(runif(job$n))
    job
  }
  for (seed in 31:34) {
    job <- random_job(seed, 40, 4)
    # Nothing missing anywhere: the kernel's path.
    if (seed == 34) job <- clean(job)
    got <- permutationScores(job$e, job$X, 4, job$w, seed = seed,
                             na = "complete")
    perms <- drawn(40, 4, seed)
    for (b in 1:4)
      expect_bits(got[, b], defined_column(job, perms[, b], job$X,
                                           na = "complete"),
                  info = paste("seed", seed, "column", b))
    set <- rankCandidates(job$X, na = "complete")
    expect_bits(permutationScores(job$e, set, perms, job$w, na = "complete"),
                got, info = paste("seed", seed, "set"))
  }
  # The selection loop takes the same path, set or not.
  job <- clean(random_job(35, 60, 5))
  a <- forwardSelect(job$e, job$X, job$w, steps = 3, permutations = 9,
                     alpha = 1, seed = 2, na = "complete")
  b <- forwardSelect(job$e, job$X, job$w, steps = 3, permutations = 9,
                     alpha = 1, seed = 2, na = "position")
  expect_identical(a$path[c("index", "score", "p.value")],
                   b$path[c("index", "score", "p.value")])
})

test_that("the random number state is restored, or used as it stands", {
  job <- random_job(41, 25, 3)
  set.seed(99)
  before <- .Random.seed
  a <- permutationScores(job$e, job$X, 5, job$w, seed = 1, na = "position")
  expect_identical(.Random.seed, before)
  b <- permutationScores(job$e, job$X, 5, job$w, seed = 1, na = "position")
  expect_identical(a, b)
  # No state before: none after.
  rm(".Random.seed", envir = globalenv())
  permutationScores(job$e, job$X, 2, job$w, seed = 1, na = "position")
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  # seed = NULL draws from the current stream and moves it on.
  set.seed(1)
  c1 <- permutationScores(job$e, job$X, 5, job$w, na = "position")
  expect_identical(c1, a)
  expect_identical(sample.int(1000, 1), {
    set.seed(1)
    drawn(25, 5, 1)
    sample.int(1000, 1)
  })
  # Another kind of generator is restored with its state.
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1]))
  set.seed(3)
  before <- .Random.seed
  permutationScores(job$e, job$X, 2, job$w, seed = 1, na = "position")
  expect_identical(.Random.seed, before)
})

test_that("edge sizes and bad input", {
  job <- random_job(51, 12, 3)
  expect_bits(permutationScores(job$e, job$X, 0, job$w, na = "position"),
              matrix(numeric(0), 3, 0, dimnames = list(colnames(job$X), NULL)))
  expect_identical(dim(permutationScores(job$e, job$X[, 0], 4, job$w,
                                         na = "position")), c(0L, 4L))
  e0 <- new(ScalEvaluator, numeric(0))
  expect_bits(permutationScores(e0, list(a = numeric(0)), 2, seed = 1,
                                na = "position"),
              matrix(0, 1, 2, dimnames = list("a", NULL)))
  bad <- list(
    list(quote(permutationScores(job$e, job$X, -1)), "'B' must be"),
    list(quote(permutationScores(job$e, job$X, 1.5)), "'B' must be"),
    list(quote(permutationScores(job$e, job$X, NA)), "'B' must be"),
    list(quote(permutationScores(job$e, job$X, cbind(1:12, rep(1L, 12)))),
         "column 2 of 'B' is not a permutation"),
    list(quote(permutationScores(job$e, job$X, matrix(0:11, 12, 1))),
         "column 1 of 'B' is not a permutation"),
    list(quote(permutationScores(job$e, job$X, matrix(1:11, 11, 1))),
         "'B' must be"),
    list(quote(permutationScores(job$e, job$X, 2, seed = "a")),
         "'seed' must be"),
    list(quote(permutationScores(job$e, job$X, 2, na = "nope")),
         "'arg' should be"),
    list(quote(permutationScores(job$e, job$X[-1, ], 2)),
         "same length as the residual"),
    list(quote(permutationScores(job$e, job$X, 2, w = 1:3)),
         "'w' must have the same length"),
    list(quote(permutationScores(list(), job$X, 2)),
         "'evaluator' must be a ScalEvaluator"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                 info = deparse(case[[1]]))
})

test_that("the routine is registered with its exact arity", {
  routines <- getDLLRegisteredRoutines("TAVU")$.Call
  expect_identical(routines$TAVU_permutationScores$numParameters, 10L)
})

# The selection loop as a user writes it: score, take the best of those not
# accepted, test it against the permutation null of the remaining ones,
# accept, refit.
hand_selection <- function(e, X, candidates, w, steps, refit, B, alpha,
                           minScore, seed, subset) {
  e <- e$copy()
  set.seed(seed)
  accepted <- integer()
  rows <- list()
  for (k in seq_len(steps)) {
    s <- scoreCandidates(e, candidates, w, threads = 1, na = "position")
    open <- s
    open[accepted] <- -Inf
    best <- which.max(open)
    remaining <- setdiff(seq_along(s), accepted)
    null <- permutationScores(e, subset(candidates, remaining), B, w,
                              threads = 2, na = "position")
    p.value <- (1 + sum(apply(null, 2, max) >= s[[best]])) / (B + 1)
    rows[[k]] <- data.frame(candidate = colnames(X)[best], score = s[[best]],
                            p.value = p.value)
    if (s[[best]] <= minScore || p.value > alpha) break
    accepted <- c(accepted, best)
    e$addScal(abs(X[, best]))
    e$updateResidual(refit(colnames(X)[accepted]))
  }
  list(path = do.call(rbind, rows), evaluator = e)
}

test_that("the path is that of the hand-written loop, matrix and ranked set", {
  for (seed in 61:64) {
    set.seed(seed)
    n <- 80
    p <- 12
    X <- matrix(round(rnorm(n * p), 1), n, p,
                dimnames = list(NULL, paste0("v", seq_len(p))))
    X[sample(n * p, 30)] <- NA
    X[sample(n * p, 5)] <- c(Inf, -Inf, -0, 0, NaN)
    y <- 2 * abs(X[, 3]) - 1.5 * abs(X[, 7]) + abs(X[, 10]) + rnorm(n)
    y[!is.finite(y)] <- 0
    y[sample(n, 4)] <- NA
    w <- runif(n, 0.2, 2)
    w[c(5, 9)] <- c(0, NA)
    refit <- function(chosen) {
      Z <- abs(X[, chosen, drop = FALSE])
      Z[!is.finite(Z)] <- 0
      residuals(lm(y ~ Z, na.action = na.exclude))
    }
    e <- new(ScalEvaluator, y)
    e$addScal(abs(rnorm(n)))
    alpha <- c(0.05, 0.2, 1, 0.5)[seed - 60]
    minScore <- c(0, 0, 0.15, 0)[seed - 60]
    state <- evaluatorState(e)
    expected <- hand_selection(e, X, X, w, 6, refit, 19, alpha, minScore,
                               seed, function(c, j) c[, j, drop = FALSE])
    set <- rankCandidates(X, threads = 2, na = "position")
    for (form in c("matrix", "set")) {
      got <- forwardSelect(e, if (form == "set") set else X, w, steps = 6,
                           refit = refit, permutations = 19, alpha = alpha,
                           minScore = minScore, seed = seed, threads = 2,
                           na = "position")
      info <- paste("seed", seed, form)
      expect_identical(got$path$candidate, expected$path$candidate,
                       info = info)
      expect_bits(got$path$score, expected$path$score, info = info)
      expect_bits(got$path$p.value, expected$path$p.value, info = info)
      expect_bits(scoreCandidates(got$evaluator, X, w, na = "position"),
                  scoreCandidates(expected$evaluator, X, w, na = "position"),
                  info = info)
      expect_identical(evaluatorState(e), state)
    }
    # The ranked set's own loop, subsetting the set.
    bySet <- hand_selection(e, X, set, w, 6, refit, 19, alpha, minScore,
                            seed, function(c, j) c[j])
    expect_bits(bySet$path$p.value, expected$path$p.value)
  }
})

test_that("a sparse matrix of the Matrix package selects as its dense form", {
  skip_if_not_installed("Matrix")
  set.seed(75)
  n <- 70
  X <- matrix(rbinom(n * 6, 3, 0.2) * rnorm(n * 6), n, 6,
              dimnames = list(NULL, paste0("s", 1:6)))
  y <- 2 * abs(X[, 5]) + rnorm(n)
  e <- new(ScalEvaluator, y)
  refit <- function(chosen) residuals(lm(y ~ abs(X[, chosen])))
  run <- function(x) forwardSelect(e, x, steps = 3, refit = refit,
                                   permutations = 19, alpha = 1, seed = 4,
                                   threads = 2, na = "position")$path
  expect_identical(run(Matrix::Matrix(X, sparse = TRUE))[c(2:5, 8)],
                   run(X)[c(2:5, 8)])
})

test_that("the rules stop where they should, and say why", {
  set.seed(71)
  n <- 60
  X <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, letters[1:5]))
  y <- 3 * abs(X[, 2]) + rnorm(n, sd = 0.3)
  e <- new(ScalEvaluator, y)
  refit <- function(chosen) residuals(lm(y ~ abs(X[, chosen])))
  cases <- list(
    list(args = list(steps = 2), stopped = "steps", rows = 2, accepted = 2),
    list(args = list(steps = 9), stopped = "candidates", rows = 5,
         accepted = 5),
    list(args = list(steps = 9, minScore = 2), stopped = "minScore", rows = 1,
         accepted = 0),
    list(args = list(steps = 9, permutations = 49, refit = refit),
         stopped = "alpha", rows = 2, accepted = 1),
    list(args = list(steps = 0), stopped = "steps", rows = 0, accepted = 0))
  for (case in cases) {
    got <- do.call(forwardSelect, c(list(e, X, seed = 1, threads = 1,
                                         na = "position"), case$args))
    info <- deparse(case$args)
    expect_identical(got$stopped, case$stopped, info = info)
    expect_identical(nrow(got$path), as.integer(case$rows), info = info)
    expect_identical(sum(got$path$accepted), as.integer(case$accepted),
                     info = info)
    expect_identical(length(evaluatorState(got$evaluator)$scals),
                     as.integer(case$accepted), info = info)
    expect_identical(dim(got$scores), c(5L, as.integer(case$rows)),
                     info = info)
  }
  got <- forwardSelect(e, X, steps = 3, permutations = 49, refit = refit,
                       seed = 1, threads = 1, na = "position")
  expect_identical(got$path$candidate[1], "b")
  expect_true(got$path$p.value[1] <= 0.05)
  expect_identical(is.na(got$scores[2, ]), c(FALSE, TRUE))
  # Unnamed candidates: the refit gets positions.
  seen <- NULL
  forwardSelect(e, unname(X), steps = 2, seed = 1, threads = 1,
                na = "position",
                refit = function(chosen) {
                  seen <<- chosen
                  refit(chosen)
                })
  expect_true(is.integer(seen))
  expect_identical(seen[1], 2L)
  expect_length(seen, 2L)
})

test_that("a failing refit or scal leaves nothing half made", {
  set.seed(81)
  n <- 40
  X <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
  e <- new(ScalEvaluator, abs(X[, 1]) + rnorm(n))
  state <- evaluatorState(e)
  set.seed(5)
  rng <- .Random.seed
  calls <- 0
  failing <- function(chosen) {
    calls <<- calls + 1
    if (calls == 2) stop("no convergence")
    rnorm(n)
  }
  expect_error(forwardSelect(e, X, steps = 3, refit = failing, seed = 1,
                             threads = 1, na = "position"),
               "step 2, accepting x[0-9]: no convergence")
  expect_identical(evaluatorState(e), state)
  expect_identical(.Random.seed, rng)
  expect_error(forwardSelect(e, X, steps = 3, refit = function(chosen) 1:3,
                             threads = 1, na = "position"),
               "step 1, accepting x[0-9]: .*same length")
  expect_error(forwardSelect(e, X, steps = 3, scal = function(x) stop("bad"),
                             threads = 1, na = "position"),
               "step 1, accepting x[0-9]: bad")
  expect_identical(evaluatorState(e), state)
  # An interrupt keeps the steps completed before it.
  calls <- 0
  interrupting <- function(chosen) {
    calls <<- calls + 1
    if (calls == 3)
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    rnorm(n)
  }
  got <- forwardSelect(e, X, steps = 4, refit = interrupting, threads = 1,
                       na = "position")
  expect_identical(got$stopped, "interrupted")
  expect_identical(nrow(got$path), 2L)
  expect_identical(length(evaluatorState(got$evaluator)$scals), 2L)
  expect_identical(evaluatorState(e), state)
  bad <- list(
    list(quote(forwardSelect(e, X, steps = -1)), "'steps' must be"),
    list(quote(forwardSelect(e, X, permutations = 0.5)),
         "'permutations' must be"),
    list(quote(forwardSelect(e, X, alpha = 2)), "'alpha' must be"),
    list(quote(forwardSelect(e, X, minScore = NA)), "'minScore' must be"),
    list(quote(forwardSelect(e, X, refit = 1)), "'refit' must be"),
    list(quote(forwardSelect(e, X, scal = 1)), "'scal' must be"),
    list(quote(forwardSelect(e, rankCandidates(X, na = "position"), scal = sqrt,
                             na = "position")),
         "keeps ranks, not values"),
    list(quote(forwardSelect(X, X)), "'evaluator' must be a ScalEvaluator"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                 info = deparse(case[[1]]))
})

test_that("print, summary, as.data.frame and plot", {
  set.seed(91)
  n <- 50
  X <- matrix(rnorm(n * 6), n, 6, dimnames = list(NULL, paste0("x", 1:6)))
  y <- 2 * abs(X[, 4]) + abs(X[, 2]) + rnorm(n, sd = 0.5)
  e <- new(ScalEvaluator, y)
  refit <- function(chosen) residuals(lm(y ~ abs(X[, chosen])))
  sel <- forwardSelect(e, X, steps = 5, refit = refit, permutations = 39,
                       seed = 2, threads = 1, na = "position")
  expect_output(print(sel), "Forward selection: [0-9] candidates? accepted")
  expect_output(print(summary(sel)), "Seconds: .* scoring")
  expect_identical(as.data.frame(sel), sel$path)
  expect_identical(names(sel$path),
                   c("step", "candidate", "index", "score", "p.value",
                     "null95", "seconds", "accepted"))
  plain <- forwardSelect(e, X, steps = 2, threads = 1, na = "position")
  expect_output(print(plain), "stopped: the step limit was reached")
  none <- forwardSelect(e, X, steps = 0, threads = 1, na = "position")
  expect_output(print(none), "0 candidates accepted")
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  for (x in list(sel, plain, none)) expect_identical(plot(x), x)
  grDevices::dev.off()
  unlink(file)
})
