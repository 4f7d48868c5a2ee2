test_that("tied ranks follow the pair rule, NaN by position", {
  expect_bits(tiedRanks(c(3, 1, 3, 2)), c(3.5, 1, 3.5, 2))
  expect_bits(tiedRanks(c(5, 5, 5)), c(2, 2, 2))
  expect_bits(tiedRanks(numeric()), numeric())
  expect_bits(tiedRanks(7), 1)
  expect_bits(tiedRanks(c(NaN, 1, 2)), c(3, 1, 2))
  expect_bits(tiedRanks(c(1, NaN, 2)), c(2, 2, 2))
  expect_bits(tiedRanks(c(1, 2, NaN)), c(2, 3, 1))
  expect_bits(tiedRanks(c(NaN, NaN)), c(2, 1))
  expect_bits(tiedRanks(c(2, 2, 1, NaN, 2)), c(4, 4, 2, 2, 3))
  expect_bits(tiedRanks(c(Inf, -Inf, 0)), c(3, 1, 2))
  expect_bits(tiedRanks(c(0, -0)), c(1.5, 1.5))
  expect_bits(tiedRanks(c(NA, 1, NA, 1)), c(4, 2.5, 2, 1.5))
  expect_bits(tiedRanks(c(1L, 3L, 2L)), c(1, 3, 2))
  expect_bits(tiedRanks(c(TRUE, FALSE, TRUE)), c(2.5, 1, 2.5))
})

test_that("ranks match rank() without NaN, across the sort's code paths", {
  set.seed(3)
  for (n in c(2, 10, 47, 48, 49, 50, 300, 1000, 5000)) {
    for (x in list(rnorm(n), round(rnorm(n), 1), sample(3, n, TRUE) - 2,
                   c(-0, 0, rnorm(n - 2)), sort(rnorm(n)), rev(seq_len(n)),
                   rnorm(n) * 1e300, c(Inf, -Inf, rnorm(n - 2)),
                   sample(c(-1e-310, 1e-310, 0, -0), n, TRUE),
                   sample(c(-1, 1), n, TRUE) * 2^runif(n, -1000, 1000))) {
      expect_identical(tiedRanks(x), rank(x), info = paste("n =", n))
    }
  }
})

test_that("rankings that reuse the scratch of the last one agree with rank()", {
  # The scratch of a sort of up to 2^20 values is kept for the next one of
  # as many values or fewer; longer inputs sort in scratch of their own.
  set.seed(8)
  for (n in c(131072, 131067, 70000, 262147, 262147, 140000, 2^20 + 1, 5000)) {
    for (x in list(rnorm(n), round(rnorm(n), 1), sort(rnorm(n)))) {
      expect_identical(tiedRanks(x), rank(x), info = paste("n =", n))
      invisible(gc())
    }
  }
})

test_that("large results stay exact while held and outlive the library", {
  # Results are R's own vectors: one still held keeps its values through
  # later rankings and collections, whichever way it is held.
  set.seed(9)
  held <- list()
  for (m in c(2^22 + 1, 2^22 + 1, 2^22, 2^22 + 1e5)) {
    p <- as.double(sample(m))
    r <- tiedRanks(p)
    expect_identical(r, p)
    if (m == 2^22 + 1) held[[length(held) + 1]] <- list(p = p, r = r)
    invisible(gc())
  }
  for (i in 1:4) {
    p <- held[[i %% 2 + 1]]$p
    r <- tiedRanks(-p)
    expect_identical(r, length(p) + 1 - p)
  }
  for (h in held) expect_identical(h$r, h$p)
  skip_on_cran()
  # R frees such a result as any other, even after the library is unloaded.
  code <- paste(
    "x <- TAVU::tiedRanks(as.double(4194305:1))",
    "s <- sum(x)",
    "dll <- getLoadedDLLs()[['TAVU']][['path']]",
    "unloadNamespace('TAVU')",
    "dyn.unload(dll)",
    "rm(x)",
    "invisible(gc())",
    "cat(s == 4194305 * 4194306 / 2)", sep = "; ")
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  expect_identical(tail(out, 1), "TRUE")
})

test_that("rankings beyond 2^24 values give their memory back", {
  skip_on_cran()
  # Their scratch is freed when they return, and their results when R
  # collects them. A permutation ranks as itself, and (p - 1) %/% 2 in pairs
  # of ties at places 2v and 2v + 1.
  vm <- function() {
    s <- grep("^VmSize", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", s)) / 1024
  }
  measured <- file.exists("/proc/self/status") &&
    !any(grepl("asan|valgrind", readLines("/proc/self/maps")))
  set.seed(10)
  n <- 2^24 + 2
  p <- as.double(sample(n))
  q <- (p - 1) %/% 2
  invisible(gc())
  if (measured) before <- vm()
  a <- tiedRanks(p)
  expect_identical(a, p)
  expect_identical(tiedRanks(q), 2 * q + 1.5)
  expect_identical(tiedRanks(-p), n + 1 - p)
  invisible(gc())
  expect_identical(tiedRanks(q), 2 * q + 1.5)
  for (i in 1:4) {
    r <- tiedRanks(if (i %% 2) -p else q)
    expect_identical(r, if (i %% 2) n + 1 - p else 2 * q + 1.5)
  }
  m <- n - 1e6
  expect_identical(tiedRanks(p[p <= m]), p[p <= m])
  expect_identical(a, p)
  rm(a, r)
  invisible(gc())
  invisible(gc())
  if (measured) expect_lt(vm() - before, 200)
})

test_that("ranks always sum to n(n + 1)/2 and never below 1", {
  set.seed(5)
  for (i in 1:50) {
    n <- sample(0:200, 1)
    x <- sample(c(rnorm(5), NaN, NA, 0, -0, Inf), n, TRUE)
    r <- tiedRanks(x)
    expect_identical(sum(r), n * (n + 1) / 2)
    expect_true(all(r >= 1))
  }
})

test_that("ranking leaves its argument and its attributes alone", {
  x <- c(b = 3, a = 1, c = 2)
  before <- x
  r <- tiedRanks(x)
  expect_identical(x, before)
  expect_null(attributes(r))
  m <- matrix(c(4, 1, 3, 2), 2)
  expect_identical(tiedRanks(m), c(4, 1, 3, 2))
})

test_that("weighted rank correlation is Pearson on the ranks", {
  u <- rep(1, 4)
  expect_identical(weightedRho(1:4, 1:4, u), 1)
  expect_identical(weightedRho(1:4, 4:1, u), -1)
  expect_equal(weightedRho(c(3, 1, 3, 2), 1:4, u), -1 / sqrt(22.5))
  set.seed(9)
  x <- round(rnorm(40), 1)
  y <- x + rnorm(40)
  w <- runif(40)
  expect_identical(weightedRho(x, y, w), weightedR(rank(x), rank(y), w))
})

test_that("long integer and logical vectors rank as the equal doubles", {
  # Integer codes of few values are ranked from the table as they stand,
  # without a copy as doubles; the others, ALTREP sequences among them,
  # through the doubles.
  # From 1,024 values on; the table holds one key per 16 values, so at
  # 1,100 values 100 codes are too many for it.
  set.seed(21)
  for (n in c(1023L, 1024L, 1100L, 10000L, 70000L)) {
    for (x in list(sample(c(1:5, NA), n, TRUE), sample(c(TRUE, FALSE, NA), n, TRUE),
                   sample(-3:3, n, TRUE), c(NA, rep(7L, n - 1L)),
                   sample(100L, n, TRUE), sample.int(1e6, n, TRUE),
                   seq_len(n), rev(seq_len(n)))) {
      expect_identical(tiedRanks(x), tiedRanks(as.double(x)),
                       info = paste(class(x), n, length(unique(x))))
      if (!anyNA(x))
        expect_identical(tiedRanks(x), rank(x), info = paste(class(x), n))
    }
  }
})
