// The permutation null of the batch score, free of R: the scores that every
// candidate of a ranked set gets when the evaluator's residual is permuted,
// for many permutations at once, each score with the bits of
// scoreCandidates() on an evaluator whose residual is the permuted one.
//
// Only the covariance with the residual depends on the permutation. A
// candidate's own moments and its discount by the scals are formed once, by
// the functions of batch.h in the roles the batch scorer gives them; the
// covariances with all the permuted residuals are then formed in one pass
// over the candidate's magnitude ranks, row block by row block, with the
// deviations of the permuted residuals for a block of rows held in cache
// across a group of candidates. Each covariance is still one chain of
// additions in index order, term by term as the batch scorer forms it, so
// the bits stay; the chains of different permutations are independent and
// run side by side in the lanes of the vector unit.

#ifndef TAVU_PERMUTATIONS_H
#define TAVU_PERMUTATIONS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "batch.h"
#include "kernel_types.h"
#include "moments.h"
#include "parallel.h"

// As in moments.h: a fused multiply-add would change the last bit.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace tavu {
namespace permutations {

using kernels::index_t;
using kernels::Pair;

// Lanes of permutations read per pass over a row block: eight pairs of
// accumulators stay in registers.
const int kLanes = 16;
// Rows per block: a block of the permuted residuals' deviations (kRows rows
// of up to a few hundred permutations) stays in the second-level cache while
// a group of candidates reads it.
const index_t kRows = 128;
// The deviations of one group of permutations take at most this many
// doubles (128 MB); larger jobs take their permutations in groups.
const index_t kScratchDoubles = index_t(1) << 24;

// The ranks that tiedRanks() gives the residual permuted by `perm` (1-based
// positions into the residual, n of them), from what the evaluator holds:
// the ranks of the residual and which of its elements were NA or NaN.
// `present` holds, at the present elements, their ranks among the present
// elements alone. A present element ranks above every missing element after
// it, and a missing element at position q has rank n + 1 - q, so the ranks
// of the permuted vector follow from those of the present elements with one
// backward pass; every value is a whole or half-whole number, exact.
inline void permutedRanks(const double* present, const unsigned char* missing,
                          const int* perm, index_t n, double* out) {
  index_t after = 0;
  for (index_t j = n - 1; j >= 0; --j) {
    const index_t k = index_t(perm[j]) - 1;
    if (missing[k]) {
      out[j] = double(n - j);
      ++after;
    } else {
      out[j] = present[k] + double(after);
    }
  }
}

// The ranks among the present elements: a missing element lifts the rank of
// every element before it by one.
inline void presentRanks(const double* ranks, const unsigned char* missing,
                         index_t n, double* present) {
  index_t after = 0;
  for (index_t i = n - 1; i >= 0; --i) {
    if (missing[i]) {
      present[i] = 0.0;
      ++after;
    } else {
      present[i] = ranks[i] - double(after);
    }
  }
}

// What the job reads: the weights, the scals' stored ranks in list order,
// the evaluator's residual ranks and which of its elements were missing
// (n flags), and the permutations.
struct Job {
  batch::Weights w;
  std::vector<const double*> scals;
  const double* residualRanks;
  const unsigned char* missing;
  const int* perms;  // n x B, column b the b-th permutation
  index_t B;
};

// What every candidate's own parts are formed with: its moments and the
// discounts of every scal, not the residual, which is permuted.
inline batch::Round candidateRound(const Job& job, int threads) {
  batch::Round round;
  round.w = job.w;
  round.moments = true;
  round.residualCov = false;
  round.restart = true;
  round.scals.resize(job.scals.size());
  parallelFor(std::ptrdiff_t(job.scals.size()), threads,
              [&](std::ptrdiff_t j, int) {
                round.scals[j] = batch::rankMoments(job.scals[j], job.w);
              });
  return round;
}

// The weights as the covariance terms use them: 0 where a weight is not
// counted. Such a term is then (d * da) * 0, a zero, and adding a zero
// leaves a sum that started at +0.0 exactly as skipping the element does.
inline std::vector<double> termWeights(const batch::Weights& w) {
  std::vector<double> out(w.n > 0 ? w.n : 0);
  for (index_t i = 0; i < w.n; ++i)
    out[i] = kernels::counted(w.w[i]) ? w.w[i] : 0.0;
  return out;
}

inline Pair loadPair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storePair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// t[b] += (dev[i][b] * da[i]) * w[i] for rows i in [0, rows) in order, for
// the kLanes lanes from t; dev rows are `stride` doubles apart.
inline void accumulateLanes(const double* dev, index_t stride, const double* da,
                            const double* w, index_t rows, double* t) {
  Pair acc[kLanes / 2];
  for (int k = 0; k < kLanes / 2; ++k) acc[k] = loadPair(t + 2 * k);
  for (index_t i = 0; i < rows; ++i) {
    const Pair dap = {da[i], da[i]}, wp = {w[i], w[i]};
    const double* row = dev + i * stride;
#pragma GCC unroll 8
    for (int k = 0; k < kLanes / 2; ++k)
      acc[k] += (loadPair(row + 2 * k) * dap) * wp;
  }
  for (int k = 0; k < kLanes / 2; ++k) storePair(t + 2 * k, acc[k]);
}

// The magnitude ranks of rows [from, from + rows) less their mean, as the
// covariance chains form each term's second factor.
template <class A>
void deviations(const A* a, index_t from, index_t rows, double mean,
                double* da) {
  for (index_t i = 0; i < rows; ++i)
    da[i] = kernels::valueAt(a, from + i) - mean;
}

// Per-thread scratch: the candidate's ranks decoded, the deviations of a row
// block, and the accumulators of a group of candidates.
struct Scratch {
  Scratch(index_t n, index_t group, index_t stride)
      : xr(n > 0 ? n : 1), ma(n > 0 ? n : 1), da(kRows), t(group * stride) {}
  std::vector<double> xr, ma, da, t;
};

// The scores of candidates [first, first + count) of `ranks`/`magnitudes`
// under the permutations [b0, b0 + G), given the deviations `dev` of those
// permuted residuals (n rows of `stride` doubles) and their variances
// `var`, into out (column b of a p x B matrix at out + b * p). `states`
// holds the candidates' own parts, formed when b0 is 0.
inline void scoreGroup(const std::vector<batch::StoredRanks>& ranks,
                       const std::vector<batch::StoredRanks>& magnitudes,
                       const batch::Round& round, const double* weightSums,
                       const double* w, index_t first, index_t count,
                       const double* dev, index_t stride, const double* var,
                       index_t b0, index_t G, batch::CandidateState* states,
                       double* out, index_t p, Scratch& s) {
  const index_t n = round.w.n;
  for (index_t c = 0; c < count; ++c) {
    batch::CandidateState& st = states[first + c];
    if (b0 == 0) {
      const double* ma =
          batch::storedValues(magnitudes[first + c], n, s.ma.data());
      const double* xr = batch::storedValues(ranks[first + c], n, s.xr.data());
      batch::candidateMoments(xr, ma, round.w, &st);
      batch::foldCandidate(ma, ma, round, &st);
    }
  }
  std::fill(s.t.begin(), s.t.begin() + count * stride, 0.0);
  for (index_t from = 0; from < n; from += kRows) {
    const index_t rows = n - from < kRows ? n - from : kRows;
    const double* block = dev + from * stride;
    for (index_t c = 0; c < count; ++c) {
      const batch::StoredRanks& m = magnitudes[first + c];
      const double mean = states[first + c].maMean;
      if (m.narrow)
        deviations(m.narrow, from, rows, mean, s.da.data());
      else
        deviations(m.wide, from, rows, mean, s.da.data());
      double* t = s.t.data() + c * stride;
      for (index_t lane = 0; lane < stride; lane += kLanes)
        accumulateLanes(block + lane, stride, s.da.data(), w + from, rows,
                        t + lane);
    }
  }
  for (index_t c = 0; c < count; ++c) {
    batch::CandidateState st = states[first + c];
    const double* t = s.t.data() + c * stride;
    for (index_t b = 0; b < G; ++b) {
      st.residualCov =
          kernels::secondMoment(weightSums[0], weightSums[1], t[b]);
      out[(b0 + b) * p + first + c] =
          n > 0 ? batch::finalScore(st, var[b]) : 0.0;
    }
  }
}

// Candidates per task: enough that a block of deviations read from memory
// serves many of them, few enough that every thread gets several tasks.
inline index_t groupSize(index_t p, int threads) {
  index_t g = p / (index_t(threads > 0 ? threads : 1) * 4);
  if (g > 64) g = 64;
  if (g < 1) g = 1;
  return g;
}

// The whole job: for each group of permutations, their ranks, moments and
// deviations, then every candidate scored against them, in tasks of a group
// of candidates on up to `threads` threads; `between(done)` runs on the
// calling thread between chunks of tasks (it may throw to stop the call).
template <class Between>
void permutationScores(const std::vector<batch::StoredRanks>& ranks,
                       const std::vector<batch::StoredRanks>& magnitudes,
                       const Job& job, int threads, double* out,
                       Between between) {
  const index_t n = job.w.n;
  const index_t p = index_t(ranks.size());
  const index_t B = job.B;
  if (p == 0 || B == 0) return;
  if (threads < 1) threads = 1;
  const batch::Round round = candidateRound(job, threads);
  double weightSums[2];
  kernels::countedWeightSums(job.w.w, n, &weightSums[0], &weightSums[1]);
  const std::vector<double> w = termWeights(job.w);
  std::vector<double> present(n > 0 ? n : 1);
  presentRanks(job.residualRanks, job.missing, n, present.data());
  index_t G = kScratchDoubles / (n > 0 ? n : 1);
  G = G / kLanes * kLanes;
  if (G < kLanes) G = kLanes;
  if (G > B) G = B;
  const index_t stride = (G + kLanes - 1) / kLanes * kLanes;
  const index_t group = groupSize(p, threads);
  const index_t tasks = (p + group - 1) / group;

  std::vector<double> dev(std::size_t(n > 0 ? n : 1) * std::size_t(stride));
  std::vector<double> permuted(std::size_t(n > 0 ? n : 1) * std::size_t(G));
  std::vector<double> var(G);
  std::vector<batch::CandidateState> states(p);
  std::vector<std::unique_ptr<Scratch>> scratch;
  const int workers = index_t(threads) < tasks ? threads : int(tasks);
  for (int t = 0; t < workers; ++t)
    scratch.emplace_back(new Scratch(n, group, stride));

  for (index_t b0 = 0; b0 < B; b0 += G) {
    const index_t g = B - b0 < G ? B - b0 : G;
    // The permuted residuals' ranks and moments, then their deviations laid
    // out row by row; unused lanes stay 0 and their sums are never read.
    parallelFor(g, threads, [&](std::ptrdiff_t b, int) {
      double* r = permuted.data() + std::size_t(b) * std::size_t(n);
      permutedRanks(present.data(), job.missing,
                    job.perms + std::size_t(b0 + b) * std::size_t(n), n, r);
      const batch::RankMoments m = batch::rankMoments(r, job.w);
      var[b] = m.var;
      for (index_t i = 0; i < n; ++i)
        dev[std::size_t(i) * stride + b] = r[i] - m.mean;
    });
    if (g < stride)
      for (index_t i = 0; i < n; ++i)
        for (index_t b = g; b < stride; ++b)
          dev[std::size_t(i) * stride + b] = 0.0;
    batch::inChunks(
        tasks, index_t(workers), threads,
        [&](index_t task, int thread) {
          const index_t first = task * group;
          const index_t count = p - first < group ? p - first : group;
          scoreGroup(ranks, magnitudes, round, weightSums, w.data(), first,
                     count, dev.data(), stride, var.data(), b0, g,
                     states.data(), out, p, *scratch[thread]);
        },
        [&](index_t done) {
          // Progress in candidates' worth of the whole job.
          const index_t groups = (B + G - 1) / G;
          between((b0 / G * tasks + done) * p / (tasks * groups));
        });
  }
}

}  // namespace permutations
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_PERMUTATIONS_H
