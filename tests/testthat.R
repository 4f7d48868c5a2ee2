library(testthat)
library(TAVU)

test_check("TAVU")
