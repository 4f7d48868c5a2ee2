// The score of a candidate, written once for ScalEvaluator::evaluate and for
// the batch scorer: the variance test, the covariances with the ranks of the
// candidate's magnitudes, the discount folded over the scals in list order
// and the final product. It works on plain memory, free of R, so that the
// batch may run it on worker threads.
//
// Every sum is formed by the kernels of moments.h:
//   the means and variances of the residual, the scals and the candidate's
//     ranks, and the mean of its magnitude ranks, by the single-vector
//     kernels (two means of one pass by weightedMeans(), with their bits);
//   every covariance with the magnitude ranks (their variance included, as
//     their covariance with themselves) by the block covariance kernels, in
//     blocks of vectors read together, the residual first and then the scals
//     in list order;
//   the discount as the product (1 - c_1) ... (1 - c_k) taken in list order.
// What depends on the weights alone (their sums, the residual's and the
// scals' moments) is formed once for all candidates and handed in.

#ifndef TAVU_SCORE_H
#define TAVU_SCORE_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "candidate_ranks.h"
#include "kernel_types.h"
#include "moments.h"

namespace tavu {
namespace batch {

using kernels::index_t;

// Ranks whose weighted variance is at most this carry no usable order.
const double kMinVariance = 1e-5;

// The most vectors one pass of the one-candidate kernel reads beside it.
const int kBlock = 8;

struct Weights {
  const double* w;
  index_t n;
  bool every;  // kernels::allCounted(w, n)
};

// The sums of the counted weights and of their squares, as every second
// moment's own loop forms them, and what ranksSurelyVary() needs of them.
struct WeightSums {
  double sums[2];
  WeightBound bound;
};

inline WeightSums weightSums(const Weights& w) {
  WeightSums s;
  kernels::countedWeightSums(w.w, w.n, &s.sums[0], &s.sums[1]);
  s.bound = weightBound(s.sums[0], s.sums[1]);
  return s;
}

// The mean and variance of stored ranks (the residual's or a scal's).
struct RankMoments {
  const double* ranks;
  double mean, var;
};

inline RankMoments rankMoments(const double* ranks, const Weights& w) {
  RankMoments m;
  m.ranks = ranks;
  m.mean = kernels::weightedMean(ranks, w.w, w.n);
  m.var = kernels::positiveVarAbout(ranks, w.w, w.n, m.mean);
  return m;
}

// The mean of rankMoments() where the ranking formed the sum of the
// weighted ranks (sxw) as weightedMean() forms it; s1 is the sum of the
// counted weights (weightSums()), which is that mean's other sum.
inline double rankMeanOfSum(const double* ranks, const Weights& w, double sxw,
                            double s1) {
  double v;
  const bool same = kernels::countedEqual(ranks, w.w, w.n, &v);
  return kernels::meanOf(sxw, s1, same, v);
}

// The variances of rankMoments() for two rankings whose means are known,
// in one pass.
inline void rankVariances(RankMoments* a, RankMoments* b, const Weights& w,
                          const WeightSums& ws) {
  if (w.every)
    kernels::positiveVarsAbout<true>(a->ranks, b->ranks, w.w, w.n, a->mean,
                                     b->mean, ws.sums, &a->var, &b->var);
  else
    kernels::positiveVarsAbout<false>(a->ranks, b->ranks, w.w, w.n, a->mean,
                                      b->mean, ws.sums, &a->var, &b->var);
}

// What a candidate's score is made of. xVar, maMean and maVar depend on the
// candidate and the weights alone; residualCov also on the residual; f, the
// discount product before its fall-back, on the scals folded in so far.
struct CandidateState {
  double xVar = 0.0, maMean = 0.0, maVar = 0.0, residualCov = 0.0, f = 1.0;
};

// What a round computes beyond the candidate's own moments: the covariance
// with the residual when `residualCov` is set, and the discounts of `scals`
// (the scals not folded in yet, in list order) multiplied onto f, which
// starts again at 1 with `restart`. `moments` says whether the candidate's
// own moments are needed.
struct Round {
  Weights w;
  RankMoments residual;
  bool moments;
  bool residualCov;
  bool restart;
  std::vector<RankMoments> scals;
};

// One scal's discount multiplied onto *f, from the candidate's covariance
// with it.
inline void discount(double cov, double maVar, double scalVar, double* f) {
  const double c = std::fabs(cov / std::sqrt(maVar * scalVar));
  *f = (1.0 - c) * *f;
}

// The score from its parts, with the variance test and the fall-backs.
inline double finalScore(const CandidateState& st, double residualVar) {
  if (!(residualVar > kMinVariance && st.xVar > kMinVariance)) return 0.0;
  double f = st.f;
  // A scal whose correlation is undefined voids the whole discount.
  if (!std::isfinite(f)) f = 1.0;
  double r = st.residualCov / std::sqrt(st.maVar * residualVar);
  if (!std::isfinite(r)) r = 0.0;
  return f * std::fabs(r);
}

// The variance of the candidate's ranks `xr`, for the variance test.
inline double rankVariance(const double* xr, const Weights& w) {
  const double xMean = kernels::weightedMean(xr, w.w, w.n);
  return kernels::positiveVarAbout(xr, w.w, w.n, xMean);
}

// positiveCovAbout(s[j], ma, w, mean[j], maMean) for j < k (1 to kBlock)
// into cov and, with Var, positiveVarAbout(x, w, xMean) into *var, in one
// pass; with `own`, also positiveVarAbout(s[j], w, mean[j]) into own[j].
template <bool Var, class A>
void covsOf(const double* const* s, const double* mean, int k, const A* ma,
            double maMean, const Weights& w, const WeightSums& ws, double* cov,
            const double* x, double xMean, double* var, double* own) {
  auto f = [&](auto size) {
    const int K = decltype(size)::value;
    if (own && w.every)
      kernels::weightedCovsOf<K, true, Var, A, true>(
          s, mean, ma, w.w, w.n, maMean, ws.sums, cov, x, xMean, var, own);
    else if (own)
      kernels::weightedCovsOf<K, false, Var, A, true>(
          s, mean, ma, w.w, w.n, maMean, ws.sums, cov, x, xMean, var, own);
    else if (w.every)
      kernels::weightedCovsOf<K, true, Var>(s, mean, ma, w.w, w.n, maMean,
                                            ws.sums, cov, x, xMean, var);
    else
      kernels::weightedCovsOf<K, false, Var>(s, mean, ma, w.w, w.n, maMean,
                                             ws.sums, cov, x, xMean, var);
  };
  kernels::BlockSize<1, kBlock>::call(k, f);
}

inline const double* asVector(const double* ma) { return ma; }
inline const double* asVector(const std::uint32_t*) { return nullptr; }

// Folds what the round computes into *st, for a candidate whose magnitude
// ranks `ma` (doubles, or twice them in 32 bits) have the mean st->maMean.
// With `self` (doubles only), the first block also gives their variance,
// as their covariance with themselves; with `xr` (the candidate's ranks,
// whose mean is xMean), it also forms their variance, and false is
// returned, with nothing more folded, when that fails the variance test.
// With `vars` (the round itself, whose vectors' variances are not formed
// yet), the same passes form those variances into it, as rankMoments()
// would.
template <class A>
bool foldCandidate(const A* ma, bool self, const double* xr, double xMean,
                   const Round& round, const WeightSums& ws, CandidateState* st,
                   Round* vars = nullptr) {
  if (round.restart) st->f = 1.0;
  const double* s[kBlock];
  double mean[kBlock], cov[kBlock], own[kBlock];
  const std::size_t scals = round.scals.size();
  std::size_t next = 0;
  bool residual = round.residualCov;
  while (self || residual || next < scals) {
    int k = 0, selfAt = -1, residualAt = -1;
    if (self) {
      s[k] = asVector(ma);
      mean[selfAt = k++] = st->maMean;
    }
    if (residual) {
      s[k] = round.residual.ranks;
      mean[residualAt = k++] = round.residual.mean;
    }
    const int first = k;
    const std::size_t from = next;
    while (k < kBlock && next < scals) {
      s[k] = round.scals[next].ranks;
      mean[k++] = round.scals[next++].mean;
    }
    if (xr) {
      covsOf<true>(s, mean, k, ma, st->maMean, round.w, ws, cov, xr, xMean,
                   &st->xVar, vars ? own : nullptr);
      if (!(st->xVar > kMinVariance)) return false;
      xr = nullptr;
    } else {
      covsOf<false>(s, mean, k, ma, st->maMean, round.w, ws, cov, nullptr, 0.0,
                    nullptr, vars ? own : nullptr);
    }
    if (vars) {
      if (residualAt >= 0) vars->residual.var = own[residualAt];
      for (int j = first; j < k; ++j)
        vars->scals[from + (j - first)].var = own[j];
    }
    if (selfAt >= 0) st->maVar = cov[selfAt];
    if (residualAt >= 0) st->residualCov = cov[residualAt];
    for (int j = first; j < k; ++j)
      discount(cov[j], st->maVar, round.scals[from + (j - first)].var, &st->f);
    self = false;
    residual = false;
  }
  return true;
}

// The state of a candidate from its ranks `xr` and its magnitudes' ranks
// `ma`: the two means in one pass, then the whole round.
inline void candidateState(const double* xr, const double* ma,
                           const Round& round, const WeightSums& ws,
                           CandidateState* st) {
  double xMean;
  kernels::weightedMeans(xr, ma, round.w.w, round.w.n, &xMean, &st->maMean);
  foldCandidate(ma, true, xr, xMean, round, ws, st);
}

// The score of a raw candidate x, ranked into c, under a round that asks for
// everything. The ranks of the magnitudes come from one sort. Those of x
// serve only the variance test, which the weights of x's values below 0 and
// of the others can mostly settle without them (ranksSurelyVary());
// otherwise they are formed, and their mean comes from the pass of the
// magnitudes' mean and their variance from the first block's.
inline double scoreCandidate(CandidateRanks& c, const double* x,
                             const Round& round, const WeightSums& ws) {
  const index_t n = round.w.n;
  // Over no elements every variance is 0 / 0, which fails the test.
  if (!(round.residual.var > kMinVariance) || n <= 0) return 0.0;
  c.rank(x);
  CandidateState st;
  const bool bounded = ws.bound.usable && c.signsSplit();
  const double* xr = bounded ? nullptr : c.ranks();
  const double* ma = c.magnitudeRanks();
  double xMean = 0.0;
  if (bounded) {
    st.xVar = std::numeric_limits<double>::infinity();
    if (!signsShowVariance(ma, x, round.w.w, n, ws.bound, kMinVariance,
                           &st.maMean)) {
      // The bound cannot tell: the test as written, on ranks of x.
      st.xVar = rankVariance(c.ranks(), round.w);
      if (!(st.xVar > kMinVariance)) return 0.0;
    }
  } else {
    kernels::weightedMeans(xr, ma, round.w.w, n, &xMean, &st.maMean);
  }
  if (!foldCandidate(ma, true, xr, xMean, round, ws, &st)) return 0.0;
  return finalScore(st, round.residual.var);
}

// foldCandidate() without `self` and `xr`, for `count` (1 to kAcross)
// candidates at once, whose magnitude ranks are ma[0..count): the
// covariances of a later round, from weightedCovsAcross().
template <class A>
void foldAcross(const A* const* ma, int count, const Round& round,
                const WeightSums& ws, CandidateState* const* st) {
  using kernels::kAcross;
  using kernels::kAcrossBlock;
  // Unused lanes repeat the last candidate; their results are dropped.
  const A* a[kAcross];
  double meanA[kAcross];
  for (int c = 0; c < kAcross; ++c) {
    const int from = c < count ? c : count - 1;
    a[c] = ma[from];
    meanA[c] = st[from]->maMean;
  }
  if (round.restart)
    for (int c = 0; c < count; ++c) st[c]->f = 1.0;
  const double* s[kAcrossBlock];
  double mean[kAcrossBlock], cov[kAcrossBlock * kAcross];
  const std::size_t scals = round.scals.size();
  std::size_t next = 0;
  bool residual = round.residualCov;
  while (residual || next < scals) {
    int k = 0;
    if (residual) {
      s[k] = round.residual.ranks;
      mean[k++] = round.residual.mean;
    }
    const int first = k;
    const std::size_t from = next;
    while (k < kAcrossBlock && next < scals) {
      s[k] = round.scals[next].ranks;
      mean[k++] = round.scals[next++].mean;
    }
    kernels::covsAcross(k, round.w.every, a, meanA, s, mean, round.w.w,
                        round.w.n, ws.sums, cov);
    for (int c = 0; c < count; ++c) {
      CandidateState& t = *st[c];
      if (residual) t.residualCov = cov[c];
      for (int j = first; j < k; ++j)
        discount(cov[j * kAcross + c], t.maVar,
                 round.scals[from + (j - first)].var, &t.f);
    }
    residual = false;
  }
}

}  // namespace batch
}  // namespace tavu

#endif  // TAVU_SCORE_H
