// The .Call routine of the matrix forms: checks that the matrices it is
// handed can be read without going past their ends, allocates the result
// and calls the kernel of matrices.cpp, inside Rcpp's exception guard.

#include <Rcpp.h>

#include "matrices.h"
#include "routines.h"

namespace {

SEXP slot(SEXP m, const char* name) { return R_do_slot(m, Rf_install(name)); }

// A double matrix, or a Matrix::dgCMatrix read through its slots, whose
// compressed columns are checked first: column starts that grow from 0 to
// the number of entries, rows in range and ascending within each column.
tavu::Columns columnsOf(SEXP m, const char* name) {
  if (TYPEOF(m) == REALSXP && Rf_isMatrix(m))
    return tavu::Columns{Rf_nrows(m), Rf_ncols(m), REAL(m),
                         nullptr,     nullptr,     nullptr};
  if (!(IS_S4_OBJECT(m) && Rf_inherits(m, "dgCMatrix")))
    Rcpp::stop("'%s' must be a double matrix or a dgCMatrix", name);
  SEXP dim = slot(m, "Dim"), i = slot(m, "i"), p = slot(m, "p"),
       x = slot(m, "x");
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 ||
      INTEGER(dim)[1] < 0 || TYPEOF(i) != INTSXP || TYPEOF(p) != INTSXP ||
      TYPEOF(x) != REALSXP || XLENGTH(p) != R_xlen_t(INTEGER(dim)[1]) + 1 ||
      XLENGTH(i) != XLENGTH(x))
    Rcpp::stop("'%s' is not a valid dgCMatrix", name);
  const int n = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  const int* starts = INTEGER(p);
  const int* rows = INTEGER(i);
  if (starts[0] != 0 || starts[cols] != XLENGTH(i))
    Rcpp::stop("'%s' is not a valid dgCMatrix", name);
  for (int j = 0; j < cols; ++j) {
    if (starts[j + 1] < starts[j])
      Rcpp::stop("'%s' is not a valid dgCMatrix", name);
    for (int k = starts[j]; k < starts[j + 1]; ++k)
      if (rows[k] < 0 || rows[k] >= n ||
          (k > starts[j] && rows[k] <= rows[k - 1]))
        Rcpp::stop("'%s' is not a valid dgCMatrix: the rows of column %d", name,
                   j + 1);
  }
  return tavu::Columns{n, cols, nullptr, rows, starts, REAL(x)};
}

}  // namespace

SEXP TAVU_statMatrix(SEXP xSEXP, SEXP ySEXP, SEXP wSEXP, SEXP statisticSEXP,
                     SEXP naRmSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  const tavu::Columns x = columnsOf(xSEXP, "x");
  const bool cross = !Rf_isNull(ySEXP);
  const tavu::Columns y = cross ? columnsOf(ySEXP, "y") : x;
  if (y.n != x.n)
    Rcpp::stop("'y' must have as many rows as 'x' (%d vs %d)", int(y.n),
               int(x.n));
  if (TYPEOF(wSEXP) != REALSXP || XLENGTH(wSEXP) != x.n)
    Rcpp::stop("'w' must be a double vector of one weight per row of 'x'");
  if (TYPEOF(statisticSEXP) != INTSXP || XLENGTH(statisticSEXP) != 1 ||
      INTEGER(statisticSEXP)[0] < 0 || INTEGER(statisticSEXP)[0] > 2)
    Rcpp::stop("'statistic' must be 0L, 1L or 2L");
  if (TYPEOF(naRmSEXP) != LGLSXP || XLENGTH(naRmSEXP) != 1 ||
      LOGICAL(naRmSEXP)[0] == NA_LOGICAL)
    Rcpp::stop("'na.rm' must be TRUE or FALSE");
  if (TYPEOF(threadsSEXP) != INTSXP || XLENGTH(threadsSEXP) != 1 ||
      INTEGER(threadsSEXP)[0] < 1)
    Rcpp::stop("'threads' must be a positive integer");
  Rcpp::Shield<SEXP> out(Rf_allocMatrix(REALSXP, int(x.p), int(y.p)));
  tavu::statMatrix(tavu::PairStatistic(INTEGER(statisticSEXP)[0]), x,
                   cross ? &y : nullptr, REAL(wSEXP), LOGICAL(naRmSEXP)[0] != 0,
                   INTEGER(threadsSEXP)[0], REAL(out));
  return out;
  END_RCPP
}
