// What the shims of the evaluator and of the batch scorer share about R
// arguments and R calls. An R call that can raise an R error while C++
// objects own memory (scratch, and Rcpp handles that keep vectors alive)
// goes through rCall(): under Rcpp's unwind protection the error unwinds the
// C++ frames on its way to R, freeing what they own, instead of jumping over
// them. Where it costs less, a shim makes its R calls before such objects
// exist.

#ifndef TAVU_ARGUMENTS_H
#define TAVU_ARGUMENTS_H

#include <Rcpp.h>

#include <string>

namespace tavu {

// Runs f, which makes R API calls and throws nothing, under unwind
// protection; an R error becomes a C++ exception that Rcpp's guard turns
// back into that error once the C++ frames are gone.
template <class F>
SEXP rCall(F f) {
  return Rcpp::unwindProtect(f);
}

// A new R vector, unprotected: the caller holds it at once (Rcpp::Shield).
inline SEXP newVector(SEXPTYPE type, R_xlen_t n) {
  return rCall([type, n] { return Rf_allocVector(type, n); });
}

// The data of a vector. Only that of an ALTREP vector can need an
// allocation (and so fail), and only there is the protection paid for.
inline double* realData(SEXP x) {
  if (!ALTREP(x)) return REAL(x);
  double* p = nullptr;
  rCall([x, &p] {
    p = REAL(x);
    return R_NilValue;
  });
  return p;
}
inline int* integerData(SEXP x) {
  if (!ALTREP(x)) return TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
  int* p = nullptr;
  rCall([x, &p] {
    p = TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
    return R_NilValue;
  });
  return p;
}

// bit64's integer64 keeps 64-bit integers in the storage of a double vector:
// read as doubles, their bits would give numbers that have nothing to do
// with them. `label` names the argument, quotes included.
inline bool isInteger64(SEXP x) {
  return OBJECT(x) && Rf_inherits(x, "integer64");
}
[[noreturn]] inline void stopInteger64(const std::string& label) {
  Rcpp::stop(label +
             " is a bit64 integer64 vector, whose bits would be read as "
             "doubles; convert it first with as.double(.)");
}
// The argument `name` (unquoted) refused when it is an integer64.
inline void refuseInteger64(SEXP x, const char* name) {
  if (isInteger64(x)) stopInteger64(std::string("'") + name + "'");
}

// An argument as a double vector, as Rcpp's as<NumericVector>() converts it
// (other types refused with its condition), with integer64 refused. The
// coercion is a plain R call: make it before any C++ object of the call owns
// memory, and hold the result at once (Rcpp::Shield).
inline SEXP doublesArgument(SEXP x, const char* name) {
  refuseInteger64(x, name);
  switch (TYPEOF(x)) {
    case REALSXP:
      return x;
    case INTSXP:
    case LGLSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rf_coerceVector(x, REALSXP);
    default:
      return Rcpp::as<Rcpp::NumericVector>(x);
  }
}

}  // namespace tavu

#endif  // TAVU_ARGUMENTS_H
