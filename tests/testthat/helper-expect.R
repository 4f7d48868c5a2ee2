# identical() on the bits, except that any NaN matches any NaN: the payload
# (NA or NaN) where both meet in one operation is not fixed by the arithmetic.
expect_same <- function(actual, expected, ...) {
  if (is.double(actual) && is.double(expected) &&
      length(actual) == length(expected)) {
    nan <- is.nan(actual) | is.na(actual)
    if (identical(nan, is.nan(expected) | is.na(expected))) {
      actual[nan] <- NaN
      expected[nan] <- NaN
    }
  }
  expect_identical(actual, expected, ...)
}
