// The statistics of the package over Rcpp vectors. Each function checks that
// its vectors share one length, so that no kernel can read past the end of a
// shorter one, and then hands raw pointers to the kernels.

#include "stats.h"

#include <memory>

#include "kernels.h"

namespace tavu {

namespace {

void checkLength(const Rcpp::NumericVector& x, const char* xName,
                 const Rcpp::NumericVector& y, const char* yName) {
  if (y.size() != x.size())
    Rcpp::stop("'%s' must have the same length as '%s' (%d vs %d)", yName,
               xName, y.size(), x.size());
}

// Ranking scratch: n doubles and 2n indices, 32-bit ones while they can hold
// every position.
bool narrowIndex(kernels::index_t n) { return n <= 0xffffffffLL; }

template <class Transform>
Rcpp::NumericVector ranksOf(const Rcpp::NumericVector& x, Transform f) {
  const kernels::index_t n = x.size();
  // Every element is written by the ranking, so the result needs no zeroing.
  Rcpp::NumericVector out(Rcpp::no_init(n));
  if (n == 0) return out;
  std::unique_ptr<double[]> buf(new double[n]);
  if (narrowIndex(n)) {
    std::unique_ptr<std::uint32_t[]> idx(new std::uint32_t[2 * n]);
    kernels::tiedRanks(x.begin(), n, out.begin(), buf.get(), idx.get(),
                       idx.get() + n, f);
  } else {
    std::unique_ptr<std::uint64_t[]> idx(new std::uint64_t[2 * n]);
    kernels::tiedRanks(x.begin(), n, out.begin(), buf.get(), idx.get(),
                       idx.get() + n, f);
  }
  return out;
}

}  // namespace

double weightedMean(const Rcpp::NumericVector& x,
                    const Rcpp::NumericVector& w) {
  checkLength(x, "x", w, "w");
  return kernels::weightedMean(x.begin(), w.begin(), x.size());
}

double weightedVar2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w,
                    double meanX) {
  checkLength(x, "x", w, "w");
  return kernels::weightedVar2(x.begin(), w.begin(), x.size(), meanX);
}

double weightedCov2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                    const Rcpp::NumericVector& w, double meanX, double meanY) {
  checkLength(x, "x", y, "y");
  checkLength(x, "x", w, "w");
  return kernels::weightedCov2(x.begin(), y.begin(), w.begin(), x.size(), meanX,
                               meanY);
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

Rcpp::NumericVector tiedRanks(const Rcpp::NumericVector& x) {
  return ranksOf(x, kernels::Identity());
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

CandidateRanks::CandidateRanks(const Rcpp::NumericVector& x)
    : x(x),
      ranksOfX(Rcpp::no_init(x.size())),
      keys(new double[x.size()]),
      order32(narrowIndex(x.size()) ? new std::uint32_t[2 * x.size()]
                                    : nullptr),
      order64(narrowIndex(x.size()) ? nullptr
                                    : new std::uint64_t[2 * x.size()]),
      sorted(-1),
      spent(false) {
  const kernels::index_t n = x.size();
  if (order32)
    sorted = kernels::tiedRanks(x.begin(), n, ranksOfX.begin(), keys.get(),
                                order32.get(), order32.get() + n,
                                kernels::Identity());
  else
    sorted = kernels::tiedRanks(x.begin(), n, ranksOfX.begin(), keys.get(),
                                order64.get(), order64.get() + n,
                                kernels::Identity());
}

Rcpp::NumericVector CandidateRanks::magnitudeRanks() {
  // The merge uses the sort up; a second call ranks the magnitudes anew.
  if (spent) return tiedRanksOfMagnitudes(x);
  spent = true;
  const kernels::index_t n = x.size();
  Rcpp::NumericVector out(Rcpp::no_init(n));
  if (order32)
    kernels::magnitudeRanks(x.begin(), n, sorted, keys.get(), order32.get(),
                            order32.get() + n, out.begin());
  else
    kernels::magnitudeRanks(x.begin(), n, sorted, keys.get(), order64.get(),
                            order64.get() + n, out.begin());
  return out;
}

namespace {

// The kernels take vectors in pairs; an odd count repeats the last vector
// and its result is dropped.
struct MomentBlock {
  const double* s[kMomentBlock + 1];
  double mean[kMomentBlock + 1];
  int even;

  MomentBlock(const double* const* v, const double* m, int k)
      : even(k + k % 2) {
    if (k < 1 || k > kMomentBlock)
      Rcpp::stop("'k' must be between 1 and %d (is %d)", kMomentBlock, k);
    for (int j = 0; j < k; ++j) {
      s[j] = v[j];
      mean[j] = m ? m[j] : 0.0;
    }
    s[k] = v[k - 1];
    mean[k] = mean[k - 1];
  }
};

template <bool Every>
void meansOf(const MomentBlock& b, const double* w, kernels::index_t n,
             double* m) {
  switch (b.even) {
    case 2:
      return kernels::weightedMeansOf<2, Every>(b.s, w, n, m);
    case 4:
      return kernels::weightedMeansOf<4, Every>(b.s, w, n, m);
    case 6:
      return kernels::weightedMeansOf<6, Every>(b.s, w, n, m);
    default:
      return kernels::weightedMeansOf<8, Every>(b.s, w, n, m);
  }
}

template <bool Every>
void varCovsOf(const MomentBlock& b, const double* a, const double* w,
               kernels::index_t n, double meanA, double* v, double* c) {
  switch (b.even) {
    case 2:
      return kernels::weightedVarCovsOf<2, Every>(b.s, b.mean, a, w, n, meanA,
                                                  v, c);
    case 4:
      return kernels::weightedVarCovsOf<4, Every>(b.s, b.mean, a, w, n, meanA,
                                                  v, c);
    case 6:
      return kernels::weightedVarCovsOf<6, Every>(b.s, b.mean, a, w, n, meanA,
                                                  v, c);
    default:
      return kernels::weightedVarCovsOf<8, Every>(b.s, b.mean, a, w, n, meanA,
                                                  v, c);
  }
}

}  // namespace

bool allCounted(const Rcpp::NumericVector& w) {
  return kernels::allCounted(w.begin(), w.size());
}

void weightedMeansOf(const double* const* s, int k,
                     const Rcpp::NumericVector& w, bool every, double* mean) {
  const MomentBlock b(s, nullptr, k);
  double m[kMomentBlock + 1];
  if (every)
    meansOf<true>(b, w.begin(), w.size(), m);
  else
    meansOf<false>(b, w.begin(), w.size(), m);
  for (int j = 0; j < k; ++j) mean[j] = m[j];
}

void weightedVarCovsOf(const double* const* s, const double* mean, int k,
                       const Rcpp::NumericVector& a,
                       const Rcpp::NumericVector& w, bool every, double meanA,
                       double* var, double* cov) {
  checkLength(a, "a", w, "w");
  const MomentBlock b(s, mean, k);
  double v[kMomentBlock + 1], c[kMomentBlock + 1];
  if (every)
    varCovsOf<true>(b, a.begin(), w.begin(), w.size(), meanA, v, c);
  else
    varCovsOf<false>(b, a.begin(), w.begin(), w.size(), meanA, v, c);
  for (int j = 0; j < k; ++j) {
    var[j] = v[j];
    cov[j] = c[j];
  }
}

}  // namespace tavu
