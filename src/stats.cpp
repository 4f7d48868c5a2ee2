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

template <class Transform>
Rcpp::NumericVector ranksOf(const Rcpp::NumericVector& x, Transform f) {
  const kernels::index_t n = x.size();
  // Every element is written by the ranking, so the result needs no zeroing.
  Rcpp::NumericVector out(Rcpp::no_init(n));
  if (n == 0) return out;
  std::unique_ptr<double[]> buf(new double[n]);
  if (n <= 0xffffffffLL) {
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
  return kernels::weightedCov2(x.begin(), y.begin(), w.begin(), x.size(),
                               meanX, meanY);
}

void weightedVarCov2(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                     const Rcpp::NumericVector& w, double meanX, double meanY,
                     double* varX, double* cov) {
  checkLength(x, "x", y, "y");
  checkLength(x, "x", w, "w");
  kernels::weightedVarCov2(x.begin(), y.begin(), w.begin(), x.size(), meanX,
                           meanY, varX, cov);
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

}  // namespace tavu
