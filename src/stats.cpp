// The statistics of the package over Rcpp vectors. Each function checks that
// its vectors share one length, so that no kernel can read past the end of a
// shorter one, and then hands raw pointers to the kernels.

#include "stats.h"

#include <memory>
#include <utility>

#include "collections.h"
#include "few_values.h"
#include "huge_pages.h"
#include "moments.h"
#include "rank_scratch.h"
#include "ranks.h"
#include "result_memory.h"

namespace tavu {

// The scratch of rankings of this many values is kept for the next one
// (below, 16 bytes a value: 256 MB at most); that of more values until R's
// next garbage collection only, and smaller ones are made afresh.
const kernels::index_t kKeptScratchMin = 65536;
const kernels::index_t kKeptScratchMax = kKeptValuesMax;

Rcpp::NumericVector newDoubles(R_xlen_t n) {
  Rcpp::NumericVector out(
      Rcpp::unwindProtect([n] { return allocateDoubles(n); }));
  // Not yet written: a large one can still take huge pages.
  adviseHugePages(out.begin(), std::size_t(n) * sizeof(double));
  return out;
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

// The scratch of the last ranking of many values, kept for the next one.
// Fresh memory costs a page fault, and the zeroing of a page, per page on its
// first writes: a sixth of the time of ranking a million values, and far more
// on a virtual machine whose kernel hands freed memory back to its host. So
// the scratch stays ours until R's next garbage collection (collections.h);
// then its pages are lent back to the kernel (huge_pages.h), which takes them
// only if it needs memory, and the address range waits for the next ranking
// of about as many values. The scratch of more than kKeptScratchMax values
// (gigabytes at 1e8) is lent as soon as its ranking ends and freed at the
// collection: rankings in a row share it, and an idle session does not hold
// its address space past one collection. Only R's main thread ranks through
// here.
std::unique_ptr<RankScratch> kept;

// At a collection: lends the kept scratch's pages, or frees a large one.
bool keptAtCollection(bool) {
  if (kept && kept->size() > kKeptScratchMax)
    kept.reset();
  else if (kept)
    kept->lendPages();
  return false;
}

// The kept scratch when it suits n values (*reused then says so), else a
// new one.
std::unique_ptr<RankScratch> scratchFor(kernels::index_t n, bool* reused) {
  *reused = kept && kept->size() >= n && kept->size() <= 2 * n;
  if (*reused) return std::move(kept);
  kept.reset();
  return std::unique_ptr<RankScratch>(new RankScratch(n, R_gc));
}

void keep(std::unique_ptr<RankScratch> scratch) {
  if (scratch->size() < kKeptScratchMin) return;
  if (scratch->size() > kKeptScratchMax) scratch->lendPages();
  kept = std::move(scratch);
  Rcpp::unwindProtect([] {
    atNextCollection(keptAtCollection);
    return R_NilValue;
  });
}

// The table that ranks inputs of few distinct values (a megabyte), kept
// from the first such ranking on: fresh, its pages would cost more than the
// ranking of a hundred thousand values.
std::unique_ptr<kernels::FewValues> keptTable;

// The ranks of f(x[i]) from the table, where the values take few distinct
// ones; NULL, and nothing allocated, where not.
template <class T, class Transform>
Rcpp::RObject fewValueRanks(const T* x, kernels::index_t n, Transform f) {
  Rcpp::RObject out;
  if (n < kernels::kFewValuesMin) return out;
  // Held by this call while it ranks: a ranking in a finalizer that the
  // allocation of the result runs makes a table of its own.
  std::unique_ptr<kernels::FewValues> few = std::move(keptTable);
  if (!few) few.reset(new kernels::FewValues);
  if (few->count(x, n, f)) {
    Rcpp::NumericVector ranks = newDoubles(n);
    few->rank(x, ranks.begin(), f);
    out = ranks;
  }
  keptTable = std::move(few);
  return out;
}

// The ranks of f(x[i]): from the table when the values take few distinct
// ones, which needs no scratch, else from a sort. The scratch is taken
// before the result is allocated: a collection that the allocation sets off
// would free a large kept scratch. Every element of the result is written
// by the ranking, so it needs no zeroing.
template <class Transform>
Rcpp::NumericVector ranksOf(const Rcpp::NumericVector& x, Transform f) {
  const kernels::index_t n = x.size();
  if (n == 0) return newDoubles(0);
  const Rcpp::RObject fromTable = fewValueRanks(x.begin(), n, f);
  if (!fromTable.isNULL()) return Rcpp::NumericVector(fromTable);
  bool reused;
  std::unique_ptr<RankScratch> scratch = scratchFor(n, &reused);
  Rcpp::NumericVector out = [&] {
    try {
      return newDoubles(n);
    } catch (...) {
      // A call that cannot have its result leaves what was kept as it was.
      if (reused) kept = std::move(scratch);
      throw;
    }
  }();
  scratch->withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(x.begin(), n, out.begin(), scratch->keyBuffer(),
                              ia, ib, f);
  });
  keep(std::move(scratch));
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
  // with no copy as doubles (an ALTREP vector would be expanded to be read
  // so: it goes the way of the others).
  if ((TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) && !ALTREP(x)) {
    const int* v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    const Rcpp::RObject fromTable =
        fewValueRanks(v, kernels::index_t(XLENGTH(x)), IntegerAsDouble());
    if (!fromTable.isNULL()) return Rcpp::NumericVector(fromTable);
  }
  return tiedRanks(asDoubles(x));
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
