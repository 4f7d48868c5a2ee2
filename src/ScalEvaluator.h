// ScalEvaluator keeps the ranks of a residual and of every accepted scal, and
// scores candidates by how the ranks of their magnitudes correlate with the
// residual, discounted by their correlation with each scal.

#ifndef TAVU_SCAL_EVALUATOR_H
#define TAVU_SCAL_EVALUATOR_H

#include <Rcpp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <unordered_set>
#include <vector>

#include "candidate_ranks.h"
#include "missing_positions.h"
#include "moment_blocks.h"
#include "moments.h"
#include "stats.h"

class ScalEvaluator {
 public:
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

    const WeightMoments& m = momentsFor(w);
    if (!(m.residualVariance > kMinVariance)) return 0.0;
    // The ranks of the magnitudes come from one sort. Those of x serve only
    // the variance test, which the weights of x's values below 0 and of the
    // others can mostly settle without them (ranksSurelyVary). Otherwise
    // they are formed, and their mean comes from the pass of the
    // magnitudes' mean (each sum as its own call forms it).
    std::unique_ptr<tavu::CandidateRanks> local;
    tavu::CandidateRanks& candidate = candidateBuffers(x.size(), &local);
    candidate.rank(x.begin());
    const bool bounded = m.bound.usable && candidate.signsSplit();
    const double* xr = bounded ? nullptr : candidate.ranks();
    const double* ma = candidate.magnitudeRanks();
    const tavu::kernels::index_t n = x.size();
    double xMean = 0.0, maMean;
    if (bounded) {
      if (!tavu::signsShowVariance(ma, x.begin(), w.begin(), n, m.bound,
                                   kMinVariance, &maMean)) {
        // The bound cannot tell: the test as written, on ranks of x.
        xr = candidate.ranks();
        xMean = tavu::kernels::weightedMean(xr, w.begin(), n);
        const double xVariance =
            tavu::kernels::positiveVarAbout(xr, w.begin(), n, xMean);
        if (!(xVariance > kMinVariance)) return 0.0;
        xr = nullptr;
      }
    } else {
      tavu::kernels::weightedMeans(xr, ma, w.begin(), n, &xMean, &maMean);
    }

    // Every covariance with the magnitude ranks comes from blocks of vectors
    // read together, each sum formed as its own call would form it: the
    // first block opens with the magnitude ranks themselves (their
    // covariance with themselves is their variance, term for term) and the
    // residual ranks, and the scals follow in list order. The first block's
    // pass also forms the variance of the ranks of x, which decides whether
    // the rest is needed, unless that is settled already. Stored ranks are
    // at least 1, so they are their own absolute values and are used as
    // they stand.
    const int kBlock = tavu::kMomentBlock;
    const double* block[kBlock];
    double mean[kBlock], cov[kBlock];
    std::list<Rcpp::NumericVector>::const_iterator s = scalRanks.begin();
    std::size_t scal = 0;
    block[0] = ma;
    mean[0] = maMean;
    block[1] = residualRanks.begin();
    mean[1] = m.residualMean;
    double maVariance = 0.0, residualCov = 0.0;
    double f = 1.0;
    for (int first = 2; first == 2 || s != scalRanks.end(); first = 0) {
      int k = first;
      for (; k < kBlock && s != scalRanks.end(); ++k, ++s)
        block[k] = s->begin(), mean[k] = m.scalMean[scal + k - first];
      if (first == 2 && xr) {
        double xVariance;
        tavu::weightedCovsAndVarOf(block, mean, k, ma, w, m.every, m.sums,
                                   maMean, cov, xr, xMean, &xVariance);
        if (!(xVariance > kMinVariance)) return 0.0;
      } else {
        tavu::weightedCovsOf(block, mean, k, ma, w, m.every, m.sums, maMean,
                             cov);
      }
      if (first == 2) {
        maVariance = cov[0];
        residualCov = cov[1];
      }
      for (int j = first; j < k; ++j, ++scal) {
        const double c =
            std::fabs(cov[j] / std::sqrt(maVariance * m.scalVariance[scal]));
        f = (1.0 - c) * f;
      }
    }
    // A scal whose correlation is undefined voids the whole discount.
    if (!R_finite(f)) f = 1.0;

    double r = residualCov / std::sqrt(maVariance * m.residualVariance);
    if (!R_finite(r)) r = 0.0;
    return f * std::fabs(r);
  }

 private:
  // Ranks whose weighted variance is at most this carry no usable order.
  static constexpr double kMinVariance = 1e-5;

  // What evaluate() needs of the stored ranks that depends on the weights
  // alone: the residual's and every scal's mean and variance, and whether
  // every weight counts, kept for the weight vector they were formed under.
  // That vector is recognised by its bits, the ranks by the vectors
  // themselves (held here, so that no other vector can take their address),
  // so the moments cannot go stale however the residual or the scals
  // change. Each is formed by the call that evaluate() would otherwise make.
  struct WeightMoments {
    std::vector<double> w;
    bool every = false;
    // What tavu::ranksSurelyVary() needs of w.
    tavu::WeightBound bound;
    // The sums of the counted weights and of their squares, as every
    // second moment's own loop would form them.
    double sums[2] = {0.0, 0.0};
    Rcpp::RObject residual;
    double residualMean = 0.0, residualVariance = 0.0;
    std::vector<Rcpp::RObject> scals;
    std::vector<double> scalMean, scalVariance;
  };
  WeightMoments moments;

  const WeightMoments& momentsFor(const Rcpp::NumericVector& w) {
    WeightMoments& m = moments;
    const std::size_t n = w.size();
    if (m.w.size() != n ||
        (n > 0 && std::memcmp(m.w.data(), w.begin(), n * sizeof(double)))) {
      m.w.assign(w.begin(), w.end());
      m.every = tavu::allCounted(w);
      tavu::kernels::countedWeightSums(w.begin(), w.size(), &m.sums[0],
                                       &m.sums[1]);
      m.bound = tavu::weightBound(m.sums[0], m.sums[1]);
      m.residual = R_NilValue;
      m.scals.clear();
    }
    if (m.residual != residualRanks) {
      m.residualMean = tavu::weightedMean(residualRanks, w);
      m.residualVariance = tavu::weightedVar2(residualRanks, w, m.residualMean);
      m.residual = residualRanks;
    }
    // The scals are only ever appended, so the moments of a prefix stay.
    std::size_t kept = 0;
    std::list<Rcpp::NumericVector>::const_iterator s = scalRanks.begin();
    while (kept < m.scals.size() && s != scalRanks.end() && m.scals[kept] == *s)
      ++kept, ++s;
    m.scals.resize(kept);
    m.scalMean.resize(kept);
    m.scalVariance.resize(kept);
    for (; s != scalRanks.end(); ++s) {
      const double mean = tavu::weightedMean(*s, w);
      m.scalMean.push_back(mean);
      m.scalVariance.push_back(tavu::weightedVar2(*s, w, mean));
      m.scals.push_back(*s);
    }
    return m;
  }

  // The candidate's buffers, kept between calls up to this length (32 bytes
  // an element, so 32 MB at most beside the stored ranks) and made for the
  // call alone, in *local, beyond it, where allocating them costs little
  // beside the sort.
  static constexpr tavu::kernels::index_t kKeptBuffersMax =
      tavu::kernels::index_t(1) << 20;
  std::unique_ptr<tavu::CandidateRanks> kept;

  tavu::CandidateRanks& candidateBuffers(
      tavu::kernels::index_t n, std::unique_ptr<tavu::CandidateRanks>* local) {
    if (kept && kept->size() == n) return *kept;
    kept.reset();
    if (n > kKeptBuffersMax) {
      local->reset(new tavu::CandidateRanks(n));
      return **local;
    }
    kept.reset(new tavu::CandidateRanks(n));
    return *kept;
  }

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
