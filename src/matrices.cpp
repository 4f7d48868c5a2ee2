// The matrix forms of weightedCov(), weightedR() and weightedRho(): every
// entry is the statistic of two columns through the kernels of moments.h,
// ranks.h and few_values.h, so it has the bits of the two-vector call. For
// the rank correlation each column is ranked once, and the correlation of
// two columns is that of their ranks. With missing values left out, an
// entry whose columns or weights miss something is computed on the rows
// complete for it alone, ranked afresh. Rows of the result are spread over
// threads; each entry is written by one task, so no result depends on the
// thread count.

#include "matrices.h"

#include <Rcpp.h>

#include <cmath>
#include <memory>
#include <vector>

#include "few_values.h"
#include "moments.h"
#include "parallel.h"
#include "rank_scratch.h"
#include "ranks.h"
#include "routines.h"

namespace tavu {
namespace {

using kernels::index_t;

bool hasMissing(const double* v, index_t n) {
  for (index_t i = 0; i < n; ++i)
    if (std::isnan(v[i])) return true;
  return false;
}

// Room to rank up to n values: the scratch of the sort, and the table of
// few values where n is large enough for it.
struct Ranker {
  explicit Ranker(index_t n)
      : scratch(n),
        few(n >= kernels::kFewValuesMin ? new kernels::FewValues : nullptr) {}
  RankScratch scratch;
  std::unique_ptr<kernels::FewValues> few;
};

// The ranks that tiedRanks() gives v[0..n), into out.
void rankInto(const double* v, index_t n, double* out, Ranker& r) {
  if (n == 0) return;
  if (r.few && n >= kernels::kFewValuesMin &&
      r.few->rankIfFew(v, n, out, kernels::Identity()))
    return;
  const RankScratch& scratch = r.scratch;
  scratch.withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(v, n, out, scratch.keyBuffer(), ia, ib,
                              kernels::Identity());
  });
}

// Per-thread room for the complete rows of one pair and their ranks.
struct PairScratch {
  PairScratch(index_t n, bool ranked)
      : a(n),
        b(n),
        w(n),
        ra(ranked ? n : 0),
        rb(ranked ? n : 0),
        ranks(ranked ? new Ranker(n) : nullptr) {}
  std::vector<double> a, b, w, ra, rb;
  std::unique_ptr<Ranker> ranks;
};

class MatrixJob {
 public:
  MatrixJob(PairStatistic statistic, const Columns& x, const Columns& y,
            const double* w, bool naRm)
      : statistic(statistic),
        x(x),
        y(y),
        w(w),
        n(x.n),
        naRm(naRm),
        missingW(hasMissing(w, x.n)),
        missingX(x.p),
        missingY(y.p) {}

  // Marks the columns that have a missing value, and ranks those whose full
  // ranks some entry uses.
  void prepare(int threads) {
    const bool symmetric = &x == &y;
    const index_t columns = symmetric ? x.p : x.p + y.p;
    const bool ranked = statistic == PairStatistic::Rho;
    if (ranked) {
      ranksX.resize(n * x.p);
      if (!symmetric) ranksY.resize(n * y.p);
    }
    const int used = int(columns < threads ? columns : threads);
    std::vector<std::unique_ptr<Ranker>> scratch;
    if (ranked)
      for (int t = 0; t < used; ++t) scratch.emplace_back(new Ranker(n));
    parallelFor(columns, used, [&](std::ptrdiff_t c, int thread) {
      const bool inX = c < x.p;
      const index_t j = inX ? c : c - x.p;
      const double* v = inX ? x.column(j) : y.column(j);
      const bool missing = hasMissing(v, n);
      (inX ? missingX : missingY)[j] = missing;
      if (ranked && !(naRm && (missing || missingW)))
        rankInto(v, n, (inX ? ranksX.data() : ranksY.data()) + j * n,
                 *scratch[thread]);
    });
    if (symmetric) missingY = missingX;
    bool anyMissing = missingW;
    for (char m : missingX) anyMissing |= m != 0;
    for (char m : missingY) anyMissing |= m != 0;
    subsets = naRm && anyMissing;
  }

  // Room for the pairs that need their complete rows.
  std::vector<std::unique_ptr<PairScratch>> scratch(int threads) const {
    std::vector<std::unique_ptr<PairScratch>> out;
    if (subsets)
      for (int t = 0; t < threads; ++t)
        out.emplace_back(new PairScratch(n, statistic == PairStatistic::Rho));
    return out;
  }

  // Entry [i, j]: column i of x against column j of y.
  double entry(index_t i, index_t j, PairScratch* s) const {
    const double* a = x.column(i);
    const double* b = y.column(j);
    if (!(naRm && (missingW || missingX[i] || missingY[j]))) {
      const double* ry = ranksY.empty() ? ranksX.data() : ranksY.data();
      return value(a, b, ranksX.data() + i * n, ry + j * n, w, n);
    }
    index_t m = 0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(a[k]) || std::isnan(b[k]) || std::isnan(w[k])) continue;
      s->a[m] = a[k];
      s->b[m] = b[k];
      s->w[m] = w[k];
      ++m;
    }
    if (statistic == PairStatistic::Rho) {
      rankInto(s->a.data(), m, s->ra.data(), *s->ranks);
      rankInto(s->b.data(), m, s->rb.data(), *s->ranks);
    }
    return value(s->a.data(), s->b.data(), s->ra.data(), s->rb.data(),
                 s->w.data(), m);
  }

  // Whether [j, i] of the square form has the bits of [i, j]. The kernels'
  // sums are symmetric in their two vectors, and so is every rounding, but
  // of two NaN operands the result carries one payload or the other by
  // position (NA against NaN); without a NaN on the way in, every NaN is
  // the one default NaN, and the order does not matter.
  bool mirrored(index_t i, index_t j) const {
    if (naRm) return true;
    if (missingW) return false;
    return statistic == PairStatistic::Rho || !(missingX[i] || missingX[j]);
  }

 private:
  double value(const double* a, const double* b, const double* ra,
               const double* rb, const double* weights, index_t len) const {
    switch (statistic) {
      case PairStatistic::Cov:
        return kernels::weightedCov(a, b, weights, len);
      case PairStatistic::R:
        return kernels::weightedR(a, b, weights, len);
      case PairStatistic::Rho:
        break;
    }
    return kernels::weightedR(ra, rb, weights, len);
  }

  const PairStatistic statistic;
  const Columns& x;
  const Columns& y;
  const double* w;
  const index_t n;
  const bool naRm;
  const bool missingW;
  std::vector<char> missingX, missingY;
  std::vector<double> ranksX, ranksY;
  bool subsets = false;
};

}  // namespace

void statMatrix(PairStatistic statistic, const Columns& x, const Columns* y,
                const double* w, bool naRm, int threads, double* out) {
  const bool symmetric = y == nullptr;
  const Columns& other = symmetric ? x : *y;
  MatrixJob job(statistic, x, other, w, naRm);
  job.prepare(threads);
  const int used = int(x.p < threads ? x.p : threads);
  const auto scratch = job.scratch(used);
  const index_t p = x.p, q = other.p;
  parallelFor(p, used, [&](std::ptrdiff_t i, int thread) {
    PairScratch* s = scratch.empty() ? nullptr : scratch[thread].get();
    if (!symmetric) {
      for (index_t j = 0; j < q; ++j) out[i + j * p] = job.entry(i, j, s);
      return;
    }
    out[i + i * p] = job.entry(i, i, s);
    for (index_t j = i + 1; j < p; ++j) {
      const double v = job.entry(i, j, s);
      out[i + j * p] = v;
      out[j + i * p] = job.mirrored(i, j) ? v : job.entry(j, i, s);
    }
  });
}

}  // namespace tavu

namespace {

tavu::Columns doubleMatrix(SEXP m, const char* name) {
  if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m))
    Rcpp::stop("'%s' must be a double matrix", name);
  return tavu::Columns{REAL(m), Rf_nrows(m), Rf_ncols(m)};
}

}  // namespace

SEXP TAVU_statMatrix(SEXP xSEXP, SEXP ySEXP, SEXP wSEXP, SEXP statisticSEXP,
                     SEXP naRmSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  const tavu::Columns x = doubleMatrix(xSEXP, "x");
  const bool cross = !Rf_isNull(ySEXP);
  const tavu::Columns y = cross ? doubleMatrix(ySEXP, "y") : x;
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
