// What the R side needs to know to choose a thread count.

#include <Rcpp.h>

#include "parallel.h"
#include "routines.h"

SEXP TAVU_maxThreads() {
  BEGIN_RCPP
  return Rcpp::wrap(tavu::maxThreads());
  END_RCPP
}
