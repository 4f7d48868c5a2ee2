// ScalEvaluator keeps the ranks of a residual and of every accepted scal, and
// scores candidates by how the ranks of their magnitudes correlate with the
// residual, discounted by their correlation with each scal.

#ifndef TAVU_SCAL_EVALUATOR_H
#define TAVU_SCAL_EVALUATOR_H

#include <Rcpp.h>

#include <cmath>
#include <list>

#include "stats.h"

class ScalEvaluator {
 public:
  // The ranks of one vector with their weighted mean and variance.
  struct RankedMoments {
    double variance;
    double mean;
    Rcpp::NumericVector ranks;

    // With `ranked` true, `x` is taken as ranks as it stands and shared, not
    // copied; otherwise it is ranked. The moments follow from `ranks`, so they
    // are filled after it, against the order of declaration.
    RankedMoments(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w,
                  bool ranked)
        : variance(R_NaN), mean(R_NaN), ranks(ranked ? x : tavu::tiedRanks(x)) {
      mean = tavu::weightedMean(ranks, w);
      variance = tavu::weightedVar2(ranks, w, mean);
    }
  };

  explicit ScalEvaluator(const Rcpp::NumericVector& residual)
      : residualRanks(tavu::tiedRanks(residual)), scalRanks() {}

  ScalEvaluator(const ScalEvaluator&) = delete;
  ScalEvaluator& operator=(const ScalEvaluator&) = delete;

  // Replaces the residual; the scals stay. While scals are stored the new
  // residual must have their length.
  void updateResidual(const Rcpp::NumericVector& residual) {
    if (!scalRanks.empty()) checkLength("residual", residual.size());
    Rcpp::NumericVector ranks = tavu::tiedRanks(residual);
    residualRanks = ranks;
  }

  void addScal(const Rcpp::NumericVector& scal) {
    checkLength("scal", scal.size());
    scalRanks.push_back(tavu::tiedRanks(scal));
  }

  // |rho(|x|, residual)| times, for every scal, 1 - |rho(|x|, scal)|; 0 when
  // the ranks of x or of the residual hardly vary.
  double evaluate(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w) {
    checkLength("x", x.size());
    checkLength("w", w.size());

    const RankedMoments mr(residualRanks, w, true);
    {
      const RankedMoments mx(x, w, false);
      if (!(mr.variance > kMinVariance && mx.variance > kMinVariance))
        return 0.0;
    }
    const RankedMoments ma(tavu::tiedRanksOfMagnitudes(x), w, true);

    // Stored ranks are at least 1, so they are their own absolute values and
    // are used as they stand.
    double f = 1.0;
    for (std::list<Rcpp::NumericVector>::const_iterator s = scalRanks.begin();
         s != scalRanks.end(); ++s) {
      const double sMean = tavu::weightedMean(*s, w);
      double sVar, cov;
      tavu::weightedVarCov2(*s, ma.ranks, w, sMean, ma.mean, &sVar, &cov);
      const double c = std::fabs(cov / std::sqrt(ma.variance * sVar));
      f = (1.0 - c) * f;
    }
    // A scal whose correlation is undefined voids the whole discount.
    if (!R_finite(f)) f = 1.0;

    double r = tavu::weightedCov2(mr.ranks, ma.ranks, w, mr.mean, ma.mean) /
               std::sqrt(ma.variance * mr.variance);
    if (!R_finite(r)) r = 0.0;
    return f * std::fabs(r);
  }

 private:
  // Ranks whose weighted variance is at most this carry no usable order.
  static constexpr double kMinVariance = 1e-5;

  void checkLength(const char* name, R_xlen_t len) const {
    if (len != residualRanks.size())
      Rcpp::stop("'%s' must have the same length as the residual (%d vs %d)",
                 name, len, residualRanks.size());
  }

  Rcpp::NumericVector residualRanks;
  std::list<Rcpp::NumericVector> scalRanks;
};

#endif  // TAVU_SCAL_EVALUATOR_H
