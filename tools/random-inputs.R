# Random inputs for the R scripts of the tools (check-exactness,
# check-gctorture, the check-valgrind workload), sourced from the package
# root: source("tools/random-inputs.R"). Each maker takes a length n and
# draws from R's generator, so a script that sets a seed gets the same inputs
# on every run. A script picks the kinds it needs by name; the test suite has
# its own generator next to its reference (tests/testthat), since the built
# package does not carry tools/.

special_values <- c(NaN, NA, 0, -0, Inf, -Inf)

# x with each element replaced, with probability p, by one of the special
# values.
with_specials <- function(x, p) {
  hit <- runif(length(x)) < p
  x[hit] <- sample(special_values, sum(hit), replace = TRUE)
  x
}

# Makers of n values, by kind: the ones that reach the sort's and the sums'
# different paths (ties, signed zeros, a narrow or a huge range of
# exponents, runs already in order, near-equal doubles that differ only in
# the low bytes, special values) and the types R coerces on the way in.
value_kinds <- list(
  normal = function(n) rnorm(n),
  ties = function(n) sample(c(-2, -1, -0, 0, 0.5, 1, 3), n, replace = TRUE),
  integers = function(n) round(rnorm(n) * 3),
  wide = function(n) rnorm(n) * 10^sample(-8:8, n, replace = TRUE),
  huge = function(n) rnorm(n) * 10^sample(-300:300, n, replace = TRUE),
  constant = function(n) rep(sample(c(-0, 2.5, -7), 1), n),
  sorted = function(n) sort(rnorm(n)),
  sorted_ties = function(n) sort(round(rnorm(n) * 4)),
  near = function(n) 1 + sample(0:255, n, replace = TRUE) * 2^-52,
  specials = function(n) with_specials(rnorm(n), 0.2),
  all_nan = function(n) rep(NaN, n),
  integer_type = function(n) sample(-5:5, n, replace = TRUE),
  logical_type = function(n) runif(n) < 0.5
)

# Makers of n weights, by kind: unit, positive, small whole numbers with
# zeros, a mix with zero, negative, NaN and tiny ones, signed, NaN-holed, and
# uniformly tiny ones that the small-sum guard replaces (1e-7: the sum of
# squares; 1e-12: both sums).
weight_kinds <- list(
  ones = function(n) rep(1, n),
  positive = function(n) runif(n, 0.05, 3),
  small_integers = function(n) as.double(sample(0:3, n, replace = TRUE)),
  mixed = function(n)
    ifelse(runif(n) < 0.2, sample(c(0, -1, NaN, 1e-12), n, TRUE), runif(n)),
  signed = function(n) runif(n, -1, 3),
  with_nan = function(n) {
    w <- runif(n)
    w[runif(n) < 0.2] <- NaN
    w
  },
  tiny7 = function(n) rep(1e-7, n),
  tiny12 = function(n) rep(1e-12, n)
)

# n values (weights) of one kind drawn at random among `kinds`.
random_values <- function(n, kinds = names(value_kinds)) {
  value_kinds[[sample(kinds, 1)]](n)
}
random_weights <- function(n, kinds = names(weight_kinds)) {
  weight_kinds[[sample(kinds, 1)]](n)
}
