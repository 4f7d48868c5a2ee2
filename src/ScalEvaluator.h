// ScalEvaluator keeps the ranks of a residual and of every accepted scal, and
// scores candidates by how the ranks of their magnitudes correlate with the
// residual, discounted by their correlation with each scal.

#ifndef TAVU_SCAL_EVALUATOR_H
#define TAVU_SCAL_EVALUATOR_H

#include <Rcpp.h>

#include <cmath>
#include <list>
#include <unordered_set>

#include "candidate_ranks.h"
#include "missing_positions.h"
#include "moment_blocks.h"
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
      : residualRanks(tavu::tiedRanks(residual)),
        scalRanks(),
        residualNA(tavu::missingPositions(residual)),
        scalNA() {
    live().insert(this);
  }

  // An evaluator holding the given ranks as they are, with the positions
  // where the vectors they came from were NA or NaN: for copies and for
  // evaluators rebuilt from a saved state, which share the vectors (stored
  // ranks are never written) and so cost O(scals). The caller vouches that
  // the ranks are ranks of one length and that the two lists match.
  ScalEvaluator(const Rcpp::NumericVector& residual,
                const std::list<Rcpp::NumericVector>& scals,
                const Rcpp::NumericVector& residualMissing,
                const std::list<Rcpp::NumericVector>& scalsMissing)
      : residualRanks(residual),
        scalRanks(scals),
        residualNA(residualMissing),
        scalNA(scalsMissing) {
    live().insert(this);
  }

  ScalEvaluator(const ScalEvaluator&) = delete;
  ScalEvaluator& operator=(const ScalEvaluator&) = delete;
  ~ScalEvaluator() { live().erase(this); }

  // Whether `p` is the address of an evaluator that exists: R code can hand
  // any external pointer to the package's routines, and only these may be
  // used as evaluators.
  static bool isLive(const void* p) {
    return live().count(static_cast<const ScalEvaluator*>(p)) != 0;
  }

  // The stored ranks, for the package's own batch and state code. They are
  // never written once stored, so they may be shared.
  const Rcpp::NumericVector& residual() const { return residualRanks; }
  const std::list<Rcpp::NumericVector>& scals() const { return scalRanks; }
  // The 1-based positions where the residual and each scal, as given, were NA
  // or NaN (empty vectors when none were): their ranks hide them.
  const Rcpp::NumericVector& residualMissing() const { return residualNA; }
  const std::list<Rcpp::NumericVector>& scalsMissing() const { return scalNA; }

  // Replaces the residual; the scals stay. While scals are stored the new
  // residual must have their length.
  void updateResidual(const Rcpp::NumericVector& residual) {
    if (!scalRanks.empty()) checkLength("residual", residual.size());
    Rcpp::NumericVector ranks = tavu::tiedRanks(residual);
    Rcpp::NumericVector missing = tavu::missingPositions(residual);
    residualRanks = ranks;
    residualNA = missing;
  }

  void addScal(const Rcpp::NumericVector& scal) {
    checkLength("scal", scal.size());
    // Both are made before either list grows, and splicing cannot fail, so
    // the two lists stay in step whatever throws.
    std::list<Rcpp::NumericVector> ranks(1, tavu::tiedRanks(scal));
    std::list<Rcpp::NumericVector> missing(1, tavu::missingPositions(scal));
    scalRanks.splice(scalRanks.end(), ranks);
    scalNA.splice(scalNA.end(), missing);
  }

  // |rho(|x|, residual)| times, for every scal, 1 - |rho(|x|, scal)|; 0 when
  // the ranks of x or of the residual hardly vary.
  double evaluate(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w) {
    checkLength("x", x.size());
    checkLength("w", w.size());

    const RankedMoments mr(residualRanks, w, true);
    // One sort of x gives its ranks and, if the test passes, those of its
    // magnitudes.
    tavu::CandidateRanks candidate(x);
    {
      const RankedMoments mx(candidate.ranks(), w, true);
      if (!(mr.variance > kMinVariance && mx.variance > kMinVariance))
        return 0.0;
    }
    const Rcpp::NumericVector ma = candidate.magnitudeRanks();

    // Every moment that involves the magnitude ranks comes from blocks of
    // vectors read together, each sum formed as its own call would form it:
    // the first block opens with the magnitude ranks themselves (their mean
    // and variance) and the residual ranks (their covariance with them), and
    // the scals follow in list order. Stored ranks are at least 1, so they
    // are their own absolute values and are used as they stand.
    const int kBlock = tavu::kMomentBlock;
    const double* block[kBlock];
    double mean[kBlock], var[kBlock], cov[kBlock];
    std::list<Rcpp::NumericVector>::const_iterator s = scalRanks.begin();
    block[0] = ma.begin();
    block[1] = mr.ranks.begin();
    const bool every = tavu::allCounted(w);
    double maMean = 0.0, maVariance = 0.0, residualCov = 0.0;
    double f = 1.0;
    for (int first = 2; first == 2 || s != scalRanks.end(); first = 0) {
      int k = first;
      while (k < kBlock && s != scalRanks.end()) block[k++] = (s++)->begin();
      tavu::weightedMeansOf(block, k, w, every, mean);
      if (first == 2) maMean = mean[0];
      tavu::weightedVarCovsOf(block, mean, k, ma, w, every, maMean, var, cov);
      if (first == 2) {
        maVariance = var[0];
        residualCov = cov[1];
      }
      for (int j = first; j < k; ++j) {
        const double c = std::fabs(cov[j] / std::sqrt(maVariance * var[j]));
        f = (1.0 - c) * f;
      }
    }
    // A scal whose correlation is undefined voids the whole discount.
    if (!R_finite(f)) f = 1.0;

    double r = residualCov / std::sqrt(maVariance * mr.variance);
    if (!R_finite(r)) r = 0.0;
    return f * std::fabs(r);
  }

 private:
  // Ranks whose weighted variance is at most this carry no usable order.
  static constexpr double kMinVariance = 1e-5;

  // Every evaluator in existence; touched on R's main thread only.
  static std::unordered_set<const ScalEvaluator*>& live() {
    static std::unordered_set<const ScalEvaluator*> all;
    return all;
  }

  void checkLength(const char* name, R_xlen_t len) const {
    if (len != residualRanks.size())
      Rcpp::stop("'%s' must have the same length as the residual (%d vs %d)",
                 name, len, residualRanks.size());
  }

  Rcpp::NumericVector residualRanks;
  std::list<Rcpp::NumericVector> scalRanks;
  Rcpp::NumericVector residualNA;
  std::list<Rcpp::NumericVector> scalNA;
};

#endif  // TAVU_SCAL_EVALUATOR_H
