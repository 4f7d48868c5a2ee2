// What the R side needs to know to choose a thread count: at most what this
// build can start, and one thread in a forked child (see parallel.h).

#include <Rcpp.h>

#include "parallel.h"
#include "routines.h"

namespace {

// Takes the id of the loading process while the library loads, before any
// fork, so that inForkedChild() can tell a child from it.
const bool kLoaderKnown = !tavu::inForkedChild();

}  // namespace

SEXP TAVU_maxThreads() {
  BEGIN_RCPP
  return Rcpp::wrap(tavu::inForkedChild() ? 1 : tavu::maxThreads());
  END_RCPP
}
