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
#include "score.h"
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
  // the ranks of x or of the residual hardly vary (tavu::batch::
  // scoreCandidate(), which the batch scorer shares).
  double evaluate(const Rcpp::NumericVector& x, const Rcpp::NumericVector& w) {
    checkLength("x", x.size());
    checkLength("w", w.size());
    const WeightMoments& m = momentsFor(w);
    std::unique_ptr<tavu::CandidateRanks> local;
    tavu::CandidateRanks& candidate = candidateBuffers(x.size(), &local);
    return tavu::batch::scoreCandidate(candidate, x.begin(), m.round, m.sums);
  }

 private:
  // What evaluate() needs that depends on the weights alone, kept for the
  // weight vector it was formed under: their sums, and a round that asks
  // for everything, with the residual's and every scal's mean and variance.
  // That vector is recognised by its bits, the ranks by the vectors
  // themselves (held here, so that no other vector can take their address),
  // so the moments cannot go stale however the residual or the scals
  // change.
  struct WeightMoments {
    bool formed = false;
    std::vector<double> w;
    tavu::batch::WeightSums sums;
    tavu::batch::Round round;
    Rcpp::RObject residual;
    std::vector<Rcpp::RObject> scals;
  };
  WeightMoments moments;

  const WeightMoments& momentsFor(const Rcpp::NumericVector& w) {
    WeightMoments& m = moments;
    const std::size_t n = w.size();
    if (!m.formed || m.w.size() != n ||
        (n > 0 && std::memcmp(m.w.data(), w.begin(), n * sizeof(double)))) {
      m.formed = true;
      m.w.assign(w.begin(), w.end());
      const tavu::batch::Weights weights = {
          m.w.data(), tavu::kernels::index_t(n),
          tavu::kernels::allCounted(m.w.data(), n)};
      m.sums = tavu::batch::weightSums(weights);
      m.round.w = weights;
      m.round.moments = m.round.residualCov = m.round.restart = true;
      m.residual = R_NilValue;
      m.scals.clear();
    }
    if (m.residual != residualRanks) {
      m.round.residual =
          tavu::batch::rankMoments(residualRanks.begin(), m.round.w);
      m.residual = residualRanks;
    }
    // The scals are only ever appended, so the moments of a prefix stay.
    std::size_t kept = 0;
    std::list<Rcpp::NumericVector>::const_iterator s = scalRanks.begin();
    while (kept < m.scals.size() && s != scalRanks.end() && m.scals[kept] == *s)
      ++kept, ++s;
    m.scals.resize(kept);
    m.round.scals.resize(kept);
    for (; s != scalRanks.end(); ++s) {
      m.round.scals.push_back(tavu::batch::rankMoments(s->begin(), m.round.w));
      m.scals.push_back(*s);
    }
    return m;
  }

  // The candidate's buffers: one set kept between calls for lengths in
  // [kKeptBuffersMin, kKeptBuffersMax] (32 bytes an element, so 32 MB at
  // most beside the stored ranks), where fresh pages would cost a fault each
  // on every call; made for the call alone, in *local, otherwise: shorter
  // ones come from memory the allocator holds warm, and for longer ones the
  // sort outweighs the allocation.
  static constexpr tavu::kernels::index_t kKeptBuffersMin =
      tavu::kernels::index_t(1) << 16;
  static constexpr tavu::kernels::index_t kKeptBuffersMax =
      tavu::kernels::index_t(1) << 20;
  std::unique_ptr<tavu::CandidateRanks> kept;

  tavu::CandidateRanks& candidateBuffers(
      tavu::kernels::index_t n, std::unique_ptr<tavu::CandidateRanks>* local) {
    if (kept && kept->size() == n) return *kept;
    kept.reset();
    if (n < kKeptBuffersMin || n > kKeptBuffersMax) {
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
