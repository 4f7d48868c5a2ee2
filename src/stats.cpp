// The statistics of the package over Rcpp vectors. Each function checks that
// its vectors share one length, so that no kernel can read past the end of a
// shorter one, and then hands raw pointers to the kernels.

#include "stats.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <memory>

#include "few_values.h"
#include "moments.h"
#include "rank_scratch.h"
#include "ranks.h"

namespace tavu {

Rcpp::NumericVector newDoubles(R_xlen_t n) {
  return Rcpp::NumericVector(
      Rcpp::unwindProtect([n] { return Rf_allocVector(REALSXP, n); }));
}

SEXP newDouble(double v) {
  return Rcpp::unwindProtect([v] { return Rf_ScalarReal(v); });
}

Rcpp::NumericVector asDoubles(SEXP x) {
  if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP)
    return Rcpp::NumericVector(
        Rcpp::unwindProtect([x] { return Rf_coerceVector(x, REALSXP); }));
  return Rcpp::as<Rcpp::NumericVector>(x);
}

void checkLength(const Rcpp::NumericVector& x, const char* xName,
                 const Rcpp::NumericVector& y, const char* yName) {
  if (y.size() != x.size())
    Rcpp::stop("'%s' must have the same length as '%s' (%d vs %d)", yName,
               xName, y.size(), x.size());
}

double weightedMean(const Rcpp::NumericVector& x,
                    const Rcpp::NumericVector& w) {
  checkLength(x, "x", w, "w");
  return kernels::weightedMean(x.begin(), w.begin(), x.size());
}

double weightedVar2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w,
                    double meanX) {
  checkLength(x, "x", w, "w");
  return kernels::positiveVarAbout(x.begin(), w.begin(), x.size(), meanX);
}

double weightedCov2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                    const Rcpp::NumericVector& w, double meanX, double meanY) {
  checkLength(x, "x", y, "y");
  checkLength(x, "x", w, "w");
  return kernels::positiveCovAbout(x.begin(), y.begin(), w.begin(), x.size(),
                                   meanX, meanY);
}

double weightedVar(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w) {
  checkLength(x, "x", w, "w");
  return kernels::weightedVar(x.begin(), w.begin(), x.size());
}

double weightedCov(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                   const Rcpp::NumericVector& w) {
  checkLength(x, "x", y, "y");
  checkLength(x, "x", w, "w");
  return kernels::weightedCov(x.begin(), y.begin(), w.begin(), x.size());
}

double weightedR(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                 const Rcpp::NumericVector& w) {
  checkLength(x, "x", y, "y");
  checkLength(x, "x", w, "w");
  return kernels::weightedR(x.begin(), y.begin(), w.begin(), x.size());
}

namespace {

// Writes the ranks of f(x[i]) into out from a table, where the values take
// few distinct ones; whether they did. The table is this call's, and as
// large as the distinct values need.
template <class T, class Transform>
bool fewValueRanks(const T* x, kernels::index_t n, double* out, Transform f) {
  if (n < kernels::kFewValuesMin) return false;
  kernels::FewValues few;
  return few.rankIfFew(x, n, out, f);
}

// The scratch of the last sort of at most kKeptScratchMax values (16 bytes a
// value: 16 MB at most), kept for the next sort of as many values or fewer:
// fresh memory costs the operating system a page fault per page on its first
// writes, which a loop of rankings would otherwise pay on every call. The
// scratch of longer inputs belongs to its call. It is the one buffer kept
// between calls; only R's main thread ranks through here, and no R code runs
// while a call holds it.
const kernels::index_t kKeptScratchMax = kernels::index_t(1) << 20;
std::unique_ptr<RankScratch> keptScratch;

// A result for the ranks of n values. One of 2^19 to 2^20 values (4 to 8 MB)
// is marked for transparent huge pages while nothing is written: a page
// fault then maps 2 MB rather than 4 KB, on the first call as on later ones.
// The kernel takes longer to find huge pages for larger buffers than the
// faults it saves there, so those keep ordinary pages.
Rcpp::NumericVector newRanks(R_xlen_t n) {
  Rcpp::NumericVector out = newDoubles(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n >= (R_xlen_t(1) << 19) && n <= (R_xlen_t(1) << 20)) {
    const std::uintptr_t page = std::uintptr_t(1) << 21;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(out.begin());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end =
        (start + std::uintptr_t(n) * sizeof(double)) & ~(page - 1);
    if (end > first)
      madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
#endif
  return out;
}

// The ranks of f(x[i]) into out: from the table when the values take few
// distinct ones (unless the caller has tried it already), which needs no
// scratch, else from a sort.
template <class Transform>
void rankInto(const double* x, kernels::index_t n, double* out, Transform f,
              bool tryTable = true) {
  if (n == 0 || (tryTable && fewValueRanks(x, n, out, f))) return;
  std::unique_ptr<RankScratch> scratch =
      keptScratch && keptScratch->size() >= n
          ? std::move(keptScratch)
          : std::unique_ptr<RankScratch>(new RankScratch(n));
  scratch->withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(x, n, out, scratch->keyBuffer(), ia, ib, f);
  });
  if (scratch->size() <= kKeptScratchMax) keptScratch = std::move(scratch);
}

// The result is allocated before the scratch, so that an R error cannot
// jump over its owner; every element of it is written by the ranking.
template <class Transform>
Rcpp::NumericVector ranksOf(const Rcpp::NumericVector& x, Transform f) {
  Rcpp::NumericVector out = newRanks(x.size());
  rankInto(x.begin(), x.size(), out.begin(), f);
  return out;
}

}  // namespace

Rcpp::NumericVector tiedRanks(const Rcpp::NumericVector& x) {
  return ranksOf(x, kernels::Identity());
}

namespace {

// An integer or logical value as the double that coercion gives it, NA as
// a NaN.
struct IntegerAsDouble {
  double operator()(int v) const {
    return v == NA_INTEGER ? NA_REAL : double(v);
  }
};

}  // namespace

Rcpp::NumericVector tiedRanksOf(SEXP x) {
  // Integer codes of few values are ranked from the table as they stand,
  // with no copy as doubles; the others are copied, and sorted. An ALTREP
  // vector would be expanded to be read so: it goes the way of the doubles.
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) || ALTREP(x))
    return tiedRanks(asDoubles(x));
  const kernels::index_t n = kernels::index_t(XLENGTH(x));
  Rcpp::NumericVector out = newRanks(n);
  const int* v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
  if (fewValueRanks(v, n, out.begin(), IntegerAsDouble())) return out;
  const Rcpp::NumericVector d = asDoubles(x);
  rankInto(d.begin(), n, out.begin(), kernels::Identity(), false);
  return out;
}

Rcpp::NumericVector tiedRanksOfMagnitudes(const Rcpp::NumericVector& x) {
  return ranksOf(x, kernels::Magnitude());
}

double weightedRho(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                   const Rcpp::NumericVector& w) {
  checkLength(x, "x", y, "y");
  checkLength(x, "x", w, "w");
  const Rcpp::NumericVector rx = tiedRanks(x);
  const Rcpp::NumericVector ry = tiedRanks(y);
  return weightedR(rx, ry, w);
}

}  // namespace tavu
