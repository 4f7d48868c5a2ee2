// Memory for the results of large rankings, recycled from the last one that
// R has collected. Like the ranking's scratch (stats.cpp), a result of many
// values written into fresh memory costs a page fault per page; R takes a
// large vector from the C heap, which hands it straight back to the kernel
// when R frees it. A result made here comes instead through R's custom
// allocator interface: when R frees it, its block is kept and its pages are
// lent back to the kernel (huge_pages.h), and the next result of about as
// many values takes that block again. A block of more than 2^24 values is
// freed for good by the collection after the one that freed it, if no
// result has taken it by then. Since R may let many large results pile up
// before it collects, a result of these sizes may first run a collection
// that frees an earlier one its caller has dropped.

#ifndef TAVU_RESULT_MEMORY_H
#define TAVU_RESULT_MEMORY_H

#include <Rinternals.h>

namespace tavu {

// A double vector of length n, not initialised, as Rf_allocVector(REALSXP,
// n) gives it; from a recycled block where n is in the range kept. Calls R's
// allocator, and may run a full garbage collection, so it must run under
// Rcpp::unwindProtect or R's own error rule.
SEXP allocateDoubles(R_xlen_t n);

// Keeps this library loaded for the rest of the process, so that R may free
// a vector made here after the library is unloaded; where that cannot be
// done, results are never recycled. Called once, when R loads the library.
void keepLibraryLoaded();

}  // namespace tavu

#endif  // TAVU_RESULT_MEMORY_H
