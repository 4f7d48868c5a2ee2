test_that("weighted moments give the written results on the defining cases", {
  u4 <- rep(1, 4)
  expect_bits(weightedMean(c(1, 2, 3, 4), u4), 2.5)
  expect_bits(weightedMean(1:4, u4), 2.5)
  expect_bits(weightedVar(c(1, 2, 3, 4), u4), (4 * 5) / (16 - 4))
  expect_bits(weightedVar(c(1, 2, 3), c(1, 2, 1)), 0.8)
  expect_bits(weightedMean(c(1, NaN, 3), c(1, 0, 1)), 2)
  expect_bits(weightedVar(c(1, NaN, 3), c(1, 0, 1)), NaN)
  expect_bits(weightedMean(numeric(), numeric()), 0)
  expect_bits(weightedVar(numeric(), numeric()), NaN)
  expect_bits(weightedCov(numeric(), numeric(), numeric()), NaN)
  expect_bits(weightedR(numeric(), numeric(), numeric()), NaN)
  expect_bits(weightedRho(numeric(), numeric(), numeric()), NaN)
  expect_bits(weightedMean(c(1, 2, 3), c(0, 0, 0)), 0)
  expect_bits(weightedVar(c(1, 2, 3), c(0, 0, 0)), NaN)
  expect_bits(weightedMean(c(1, 2), c(1e-11, 1e-11)), 1e-11 + 2 * 1e-11)
  expect_bits(weightedVar(5, 1), NaN)
  expect_bits(weightedCov(1:4, c(2, 4, 6, 8), u4), 10 / 3)
  expect_bits(weightedR(1:4, c(2, 4, 6, 8), u4), 1)
  expect_bits(weightedVar(c(2, 2, 2), rep(1, 3)), 0)
  expect_bits(weightedR(c(2, 2, 2), c(1, 5, 2), rep(1, 3)), NaN)
  expect_bits(weightedMean(c(1, 2, 3), c(1, -1, 2)), 7 / 3)
  # Every element counts: S1 = 2, S2 = 6 around the positive-weight mean.
  m <- 7 / 3
  t <- ((1 - m) * (1 - m)) * 1 + ((2 - m) * (2 - m)) * -1 +
    ((3 - m) * (3 - m)) * 2
  expect_bits(weightedVar(c(1, 2, 3), c(1, -1, 2)), (2 * t) / (2 * 2 - 6))
  expect_bits(weightedMean(c(TRUE, FALSE, TRUE, TRUE), u4), 0.75)
})

test_that("a zero weight still lets a NaN or Inf through the all-element sums", {
  x <- c(1, 2, Inf, 4)
  w <- c(1, 1, 0, 1)
  expect_identical(weightedMean(x, w), 7 / 3)
  expect_true(is.nan(weightedVar(x, w)))
  expect_true(is.nan(weightedCov(x, c(1, 2, 3, 4), w)))
})

test_that("the small-sum guard makes tiny weights give a negative variance", {
  x <- seq_len(1000)
  v <- weightedVar(x, rep(1e-7, 1000))
  expect_lt(v, 0)
  # The sign of the shared denominator flips the correlation too.
  expect_lt(weightedR(x, x, rep(1e-7, 1000)), 0)
})

test_that("scaling every weight leaves the moments unchanged up to rounding", {
  set.seed(11)
  x <- rnorm(50)
  y <- x + rnorm(50)
  w <- runif(50)
  expect_equal(weightedVar(x, 8 * w), weightedVar(x, w))
  expect_equal(weightedR(x, y, 8 * w), weightedR(x, y, w))
})

test_that("a unit weight vector is the default", {
  x <- c(4, 1, 7, 2)
  y <- c(1, 3, 2, 8)
  expect_identical(weightedMean(x), weightedMean(x, rep(1, 4)))
  expect_identical(weightedVar(x), weightedVar(x, rep(1, 4)))
  expect_equal(weightedVar(x), var(x))
  expect_identical(weightedCov(x, y), weightedCov(x, y, rep(1, 4)))
  expect_identical(weightedR(x, y), weightedR(x, y, rep(1, 4)))
  expect_identical(weightedRho(x, y), weightedRho(x, y, rep(1, 4)))
})
