// The .Call shim of the permutation null (permutations.h). On R's main
// thread it checks every argument before any work, takes the plain pointers
// the kernel reads, and between chunks reports progress and gives R the
// chance to stop the call on an interrupt. It changes nothing the R side can
// see: neither the evaluator nor the candidate set.

#include "permutations.h"

#include <Rcpp.h>

#include <string>
#include <vector>

#include "evaluator_handle.h"
#include "routines.h"

namespace {

using tavu::kernels::index_t;

std::string lengths(double a, double b) {
  return " (" + std::to_string(static_cast<long long>(a)) + " vs " +
         std::to_string(static_cast<long long>(b)) + ")";
}

// A whole number in [0, R's longest vector], or an error naming `what`.
index_t wholeNumber(SEXP x, const char* what) {
  double v = NA_REAL;
  if (Rf_xlength(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  if (Rf_xlength(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER)
    v = INTEGER(x)[0];
  if (!(v >= 0 && v <= double(R_XLEN_T_MAX) && v == double(index_t(v))))
    Rcpp::stop(std::string("'candidates' is not a ranked candidate set (bad ") +
               what + ")");
  return index_t(v);
}

// Columns `which` (1-based) of a set's stored ranks, checked against n and p.
std::vector<tavu::batch::StoredRanks> storedColumns(SEXP v, index_t n,
                                                    index_t p, SEXP which,
                                                    const char* what) {
  const bool narrow = tavu::batch::narrowRanks(n);
  if (TYPEOF(v) != (narrow ? INTSXP : REALSXP) ||
      Rf_xlength(v) != R_xlen_t(n) * R_xlen_t(p))
    Rcpp::stop(std::string("'candidates' is not a ranked candidate set (its ") +
               what + " do not fit n and p)");
  const R_xlen_t k = Rf_xlength(which);
  const int* at = INTEGER(which);
  std::vector<tavu::batch::StoredRanks> out(k);
  for (R_xlen_t j = 0; j < k; ++j) {
    if (at[j] == NA_INTEGER || at[j] < 1 || at[j] > p)
      Rcpp::stop("'which' must hold positions of candidates in the set");
    const std::size_t offset = std::size_t(at[j] - 1) * std::size_t(n);
    out[j].narrow = nullptr;
    out[j].wide = nullptr;
    if (narrow)
      out[j].narrow =
          reinterpret_cast<const std::uint32_t*>(INTEGER(v)) + offset;
    else
      out[j].wide = REAL(v) + offset;
  }
  return out;
}

// Between chunks, on the main thread: progress to the R callback (if any),
// then a check for an interrupt, which unwinds the call.
class BetweenChunks {
 public:
  explicit BetweenChunks(SEXP progress) : progress(progress), reported(0) {}
  void operator()(index_t done) {
    if (progress != R_NilValue && done > reported) {
      Rcpp::Function report(progress);
      report(double(done - reported));
      reported = done;
    }
    Rcpp::checkUserInterrupt();
  }

 private:
  SEXP progress;
  index_t reported;
};

}  // namespace

SEXP TAVU_permutationScores(SEXP evaluator, SEXP ranks, SEXP magnitudes,
                            SEXP nSEXP, SEXP pSEXP, SEXP which, SEXP perms,
                            SEXP w, SEXP threads, SEXP progress) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  const index_t n = e.residual().size();
  const index_t stored = wholeNumber(nSEXP, "n");
  const index_t p = wholeNumber(pSEXP, "p");
  if (p > 0 && stored != n)
    Rcpp::stop(
        "the candidates in 'candidates' must have the same length as the "
        "residual" +
        lengths(double(stored), double(n)));
  if (TYPEOF(which) != INTSXP) Rcpp::stop("'which' must be an integer vector");
  const std::vector<tavu::batch::StoredRanks> rankCols =
      storedColumns(ranks, n, p, which, "ranks");
  const std::vector<tavu::batch::StoredRanks> magnitudeCols =
      storedColumns(magnitudes, n, p, which, "magnitudes");
  if (TYPEOF(perms) != INTSXP || !Rf_isMatrix(perms) || Rf_nrows(perms) != n)
    Rcpp::stop("'B' must be an integer matrix of n = %d rows",
               static_cast<long long>(n));
  const index_t B = Rf_ncols(perms);
  const int* perm = INTEGER(perms);
  // Each column must be a permutation of 1..n: the kernel reads the
  // residual at these positions.
  {
    std::vector<unsigned char> seen(n > 0 ? n : 1);
    for (index_t b = 0; b < B; ++b) {
      std::fill(seen.begin(), seen.end(), 0);
      for (index_t i = 0; i < n; ++i) {
        const int k = perm[std::size_t(b) * std::size_t(n) + i];
        if (k == NA_INTEGER || k < 1 || k > n || seen[k - 1])
          Rcpp::stop("column %d of 'B' is not a permutation of 1..n",
                     static_cast<long long>(b + 1));
        seen[k - 1] = 1;
      }
    }
  }
  if (w != R_NilValue && TYPEOF(w) != REALSXP)
    Rcpp::stop("'w' must be a double vector");
  if (w != R_NilValue && Rf_xlength(w) != n)
    Rcpp::stop("'w' must have the same length as the residual" +
               lengths(double(Rf_xlength(w)), double(n)));
  const int nThreads = Rcpp::as<int>(threads) < 1 ? 1 : Rcpp::as<int>(threads);

  // R result first, then the scratch that the kernel owns.
  const R_xlen_t k = R_xlen_t(rankCols.size());
  Rcpp::NumericMatrix out(static_cast<int>(k), static_cast<int>(B));
  std::vector<double> unit;
  tavu::permutations::Job job;
  if (w == R_NilValue) unit.assign(n, 1.0);
  job.w.w = w == R_NilValue ? unit.data() : REAL(w);
  job.w.n = n;
  job.w.every = tavu::kernels::allCounted(job.w.w, n);
  for (const Rcpp::NumericVector& s : e.scals()) job.scals.push_back(s.begin());
  job.residualRanks = e.residual().begin();
  std::vector<unsigned char> missing(n > 0 ? n : 1);
  const Rcpp::NumericVector& at = e.residualMissing();
  for (R_xlen_t i = 0; i < at.size(); ++i) missing[index_t(at[i]) - 1] = 1;
  job.missing = missing.data();
  job.perms = perm;
  job.B = B;
  BetweenChunks between(progress);
  tavu::permutations::permutationScores(rankCols, magnitudeCols, job, nThreads,
                                        out.begin(), between);
  return out;
  END_RCPP
}
