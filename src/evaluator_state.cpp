// The state of an evaluator as an R list (the ranks it holds and where the
// vectors they came from were NA), evaluators built from such a list, and
// copies. A state shares the evaluator's rank vectors, which are never
// written once stored, so none of these copies a vector: building from a
// state costs a validating pass over each vector, not a sort.

#include <Rcpp.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>

#include "ScalEvaluator.h"
#include "arguments.h"
#include "evaluator_handle.h"
#include "routines.h"

namespace tavu {
namespace {

const char* typeName(SEXP x) { return Rf_type2char(TYPEOF(x)); }

// A double as R prints it in a message.
std::string shown(double v) {
  if (R_IsNA(v)) return "NA";
  if (ISNAN(v)) return "NaN";
  return tfm::format("%g", v);
}

SEXP element(SEXP state, const char* name) {
  SEXP names = Rf_getAttrib(state, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(state); ++i)
      if (std::string(CHAR(STRING_ELT(names, i))) == name)
        return VECTOR_ELT(state, i);
  }
  Rcpp::stop("'state' has no element '%s'", name);
}

// A whole number in [0, R's longest vector].
R_xlen_t lengthOf(SEXP n) {
  double v = NA_REAL;
  const bool one = Rf_xlength(n) == 1 && !isInteger64(n);
  if (one && TYPEOF(n) == REALSXP) v = REAL(n)[0];
  if (one && TYPEOF(n) == INTSXP && INTEGER(n)[0] != NA_INTEGER)
    v = INTEGER(n)[0];
  if (!(v >= 0 && v <= static_cast<double>(R_XLEN_T_MAX) && v == std::floor(v)))
    Rcpp::stop(
        "'state$n' must be a single whole number, at least 0 (got %s of "
        "length %d)",
        typeName(n), Rf_xlength(n));
  return static_cast<R_xlen_t>(v);
}

// Whether every x[i] lies in [lo, hi] (NaN does not). No branch in the loop,
// so it runs at the speed of memory: it is most of the cost of a rebuild.
inline bool allWithin(const double* x, R_xlen_t n, double lo, double hi) {
  int ok = 1;
  for (R_xlen_t i = 0; i < n; ++i) ok &= (x[i] >= lo) & (x[i] <= hi);
  return ok != 0;
}

// Ranks of n elements: doubles of length n in [1, n]. The evaluator relies on
// stored ranks being positive; other values cost no safety, only meaning, so
// they are not checked further.
Rcpp::NumericVector ranksOf(SEXP x, R_xlen_t n, const std::string& name) {
  if (isInteger64(x)) stopInteger64("'" + name + "'");
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n)
    Rcpp::stop(
        "'%s' must be a double vector of length n = %d (got %s of "
        "length %d)",
        name, n, typeName(x), Rf_xlength(x));
  const double* r = REAL(x);
  const double top = static_cast<double>(n);
  if (!allWithin(r, n, 1.0, top)) {
    R_xlen_t i = 0;
    while (r[i] >= 1.0 && r[i] <= top) ++i;
    Rcpp::stop(
        "'%s' holds %s at position %d, which is no rank of %d "
        "elements",
        name, shown(r[i]), i + 1, n);
  }
  return Rcpp::NumericVector(x);
}

// Increasing 1-based positions among n.
Rcpp::NumericVector positionsOf(SEXP x, R_xlen_t n, const std::string& name) {
  if (isInteger64(x)) stopInteger64("'" + name + "'");
  if (TYPEOF(x) != REALSXP || XLENGTH(x) > n)
    Rcpp::stop(
        "'%s' must be a double vector of at most n = %d positions (got "
        "%s of length %d)",
        name, n, typeName(x), Rf_xlength(x));
  const double* p = REAL(x);
  double last = 0.0;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    if (!(p[i] > last && p[i] <= static_cast<double>(n) &&
          p[i] == std::floor(p[i])))
      Rcpp::stop(
          "'%s' must hold increasing whole positions in [1, %d]; "
          "element %d is %s",
          name, n, i + 1, shown(p[i]));
    last = p[i];
  }
  return Rcpp::NumericVector(x);
}

SEXP listOf(SEXP state, const char* name) {
  SEXP x = element(state, name);
  if (TYPEOF(x) != VECSXP)
    Rcpp::stop("'state$%s' must be a list (got %s)", name, typeName(x));
  return x;
}

std::string item(const char* list, R_xlen_t i) {
  return std::string("state$") + list + "[[" + std::to_string(i + 1) + "]]";
}

}  // namespace
}  // namespace tavu

// The list is built in one protected R call: the evaluator is not this
// call's, and no C++ object of the call owns memory meanwhile.
SEXP TAVU_evaluatorState(SEXP pointer) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  return tavu::rCall([&e] {
    const char* names[] = {
        "n", "residual", "scals", "residualMissing", "scalMissing", ""};
    SEXP state = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(state, 0,
                   Rf_ScalarReal(static_cast<double>(e.residual().size())));
    SET_VECTOR_ELT(state, 1, e.residual());
    SEXP scals = Rf_allocVector(VECSXP, R_xlen_t(e.scals().size()));
    SET_VECTOR_ELT(state, 2, scals);
    R_xlen_t k = 0;
    for (const Rcpp::NumericVector& s : e.scals())
      SET_VECTOR_ELT(scals, k++, s);
    SET_VECTOR_ELT(state, 3, e.residualMissing());
    SEXP missing = Rf_allocVector(VECSXP, R_xlen_t(e.scalsMissing().size()));
    SET_VECTOR_ELT(state, 4, missing);
    k = 0;
    for (const Rcpp::NumericVector& m : e.scalsMissing())
      SET_VECTOR_ELT(missing, k++, m);
    Rf_setAttrib(state, R_ClassSymbol, Rf_mkString("ScalEvaluatorState"));
    UNPROTECT(1);
    return state;
  });
  END_RCPP
}

SEXP TAVU_evaluatorFromState(SEXP state) {
  BEGIN_RCPP
  if (TYPEOF(state) != VECSXP)
    Rcpp::stop("'state' must be a list, as evaluatorState() returns (got %s)",
               tavu::typeName(state));
  const R_xlen_t n = tavu::lengthOf(tavu::element(state, "n"));
  const Rcpp::NumericVector residual =
      tavu::ranksOf(tavu::element(state, "residual"), n, "state$residual");
  const Rcpp::NumericVector residualMissing = tavu::positionsOf(
      tavu::element(state, "residualMissing"), n, "state$residualMissing");
  SEXP scals = tavu::listOf(state, "scals");
  SEXP scalMissing = tavu::listOf(state, "scalMissing");
  if (XLENGTH(scalMissing) != XLENGTH(scals))
    Rcpp::stop("'state$scalMissing' must have one element per scal (%d vs %d)",
               XLENGTH(scalMissing), XLENGTH(scals));
  std::list<Rcpp::NumericVector> scalRanks, scalsMissing;
  for (R_xlen_t i = 0; i < XLENGTH(scals); ++i) {
    scalRanks.push_back(
        tavu::ranksOf(VECTOR_ELT(scals, i), n, tavu::item("scals", i)));
    scalsMissing.push_back(tavu::positionsOf(VECTOR_ELT(scalMissing, i), n,
                                             tavu::item("scalMissing", i)));
  }
  return tavu::wrapEvaluator(std::unique_ptr<ScalEvaluator>(
      new ScalEvaluator(residual, scalRanks, residualMissing, scalsMissing)));
  END_RCPP
}

// A new evaluator with the same ranks, independent of the original from now
// on: a scal added to either is not seen by the other.
SEXP TAVU_evaluatorCopy(SEXP pointer) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(pointer, "evaluator");
  return tavu::wrapEvaluator(std::unique_ptr<ScalEvaluator>(new ScalEvaluator(
      e.residual(), e.scals(), e.residualMissing(), e.scalsMissing())));
  END_RCPP
}
