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

// Lanes of permutations read per pass over a row block: the accumulators of
// two candidates over this many lanes stay in registers.
const int kLanes = 16;
// The most permutations of one group: a block of rows of their deviations
// then stays within 256 KB, and the accumulators within 2 KB a candidate.
const index_t kGroupMax = 256;
// Rows per block: a block of the permuted residuals' deviations (kRows rows
// of up to a few hundred permutations) stays in the second-level cache while
// a group of candidates reads it.
const index_t kRows = 128;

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

// t0[b] += (dev[i][b] * da0[i]) * w[i] and t1[b] likewise with da1, for
// rows i in [0, rows) in order and the kLanes lanes from t0 and t1, in
// vectors V of doubles; dev rows are `stride` doubles apart. Two candidates
// share every load of the deviations, and their accumulators, kept in
// registers, are independent chains. Each lane's operations are the scalar
// ones, rounded each on its own, whatever the width of V.
template <class V>
__attribute__((always_inline)) inline void accumulateTwo(
    const double* dev, index_t stride, const double* da0, const double* da1,
    const double* w, index_t rows, double* t0, double* t1) {
  const int per = int(sizeof(V) / sizeof(double));
  const int k = kLanes / per;
  V a0[kLanes], a1[kLanes];
  for (int j = 0; j < k; ++j) {
    std::memcpy(&a0[j], t0 + j * per, sizeof(V));
    std::memcpy(&a1[j], t1 + j * per, sizeof(V));
  }
  for (index_t i = 0; i < rows; ++i) {
    V wv, d0, d1;
    for (int l = 0; l < per; ++l) {
      wv[l] = w[i];
      d0[l] = da0[i];
      d1[l] = da1[i];
    }
    const double* row = dev + i * stride;
#pragma GCC unroll 16
    for (int j = 0; j < k; ++j) {
      V x;
      std::memcpy(&x, row + j * per, sizeof(V));
      a0[j] += (x * d0) * wv;
      a1[j] += (x * d1) * wv;
    }
  }
  for (int j = 0; j < k; ++j) {
    std::memcpy(t0 + j * per, &a0[j], sizeof(V));
    std::memcpy(t1 + j * per, &a1[j], sizeof(V));
  }
}

// Where the processor has them, four lanes to an instruction instead of two;
// the same operations lane by lane, so the same bits (no fused
// multiply-add: the target is AVX2 alone and contraction is off).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAVU_WIDE_LANES 1
typedef double Quad __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline void accumulateTwoWide(
    const double* dev, index_t stride, const double* da0, const double* da1,
    const double* w, index_t rows, double* t0, double* t1) {
  accumulateTwo<Quad>(dev, stride, da0, da1, w, rows, t0, t1);
}
#endif

inline bool wideLanes() {
#ifdef TAVU_WIDE_LANES
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

inline void accumulate(bool wide, const double* dev, index_t stride,
                       const double* da0, const double* da1, const double* w,
                       index_t rows, double* t0, double* t1) {
#ifdef TAVU_WIDE_LANES
  if (wide) {
    accumulateTwoWide(dev, stride, da0, da1, w, rows, t0, t1);
    return;
  }
#endif
  (void)wide;
  accumulateTwo<Pair>(dev, stride, da0, da1, w, rows, t0, t1);
}

// The magnitude ranks of rows [from, from + rows) less their mean, as the
// covariance chains form each term's second factor.
template <class A>
void deviations(const A* a, index_t from, index_t rows, double mean,
                double* da) {
  for (index_t i = 0; i < rows; ++i)
    da[i] = kernels::valueAt(a, from + i) - mean;
}

// Per-thread scratch: the candidate's ranks decoded, and the deviations of a
// row block for two candidates.
struct Scratch {
  Scratch(index_t n, bool ranks)
      : xr(ranks && n > 0 ? n : 1), ma(ranks && n > 0 ? n : 1), da(2 * kRows) {}
  std::vector<double> xr, ma, da;
};

// The own parts of candidate j: its moments and its discounts by the scals,
// as the batch scorer forms them for a set.
inline void candidateState(const batch::StoredRanks& ranks,
                           const batch::StoredRanks& magnitudes,
                           const batch::Round& round,
                           const batch::WeightSums& ws, Scratch& s,
                           batch::CandidateState* st) {
  const index_t n = round.w.n;
  const double* ma = batch::storedValues(magnitudes, n, s.ma.data());
  const double* xr = batch::storedValues(ranks, n, s.xr.data());
  batch::candidateState(xr, ma, round, ws, st);
}

// Rows [from, to) of the covariance sums of candidates [first, first +
// count), into their accumulators t (`stride` a candidate, with one spare
// row at `spare` for the partner of the last of an odd count), given the
// deviations `dev` of the permuted residuals for those rows (row `from` at
// dev, rows `stride` doubles apart).
inline void accumulateRows(const std::vector<batch::StoredRanks>& magnitudes,
                           const batch::CandidateState* states, const double* w,
                           index_t from, index_t to, index_t first,
                           index_t count, const double* dev, index_t stride,
                           bool wide, double* t, double* spare, Scratch& s) {
  for (index_t at = from; at < to; at += kRows) {
    const index_t rows = to - at < kRows ? to - at : kRows;
    const double* block = dev + (at - from) * stride;
    for (index_t c = 0; c < count; c += 2) {
      const index_t pair = c + 1 < count ? 2 : 1;
      for (index_t h = 0; h < pair; ++h) {
        const batch::StoredRanks& m = magnitudes[first + c + h];
        const double mean = states[first + c + h].maMean;
        double* da = s.da.data() + h * kRows;
        if (m.narrow)
          deviations(m.narrow, at, rows, mean, da);
        else
          deviations(m.wide, at, rows, mean, da);
      }
      const double* da0 = s.da.data();
      const double* da1 = pair == 2 ? da0 + kRows : da0;
      double* t0 = t + (first + c) * stride;
      double* t1 = pair == 2 ? t0 + stride : spare;
      for (index_t lane = 0; lane < stride; lane += kLanes)
        accumulate(wide, block + lane, stride, da0, da1, w + at, rows,
                   t0 + lane, t1 + lane);
    }
  }
}

// Candidates per task: enough that a block of deviations read from cache
// serves many of them, few enough that every thread gets several tasks.
// The count is rounded up, so that the tasks come out as a whole number of
// rounds of the threads and no thread is left to finish a round alone.
inline index_t groupSize(index_t p, int threads) {
  const index_t rounds = index_t(threads > 0 ? threads : 1) * 4;
  index_t g = (p + rounds - 1) / rounds;
  if (g > 64) g = 64;
  if (g < 1) g = 1;
  return g;
}

// Rows of deviations laid out at a time: about 4 MB of them, which stay in
// the last-level cache while every candidate reads them.
inline index_t superRows(index_t stride) {
  index_t rows = (index_t(1) << 19) / stride / kRows * kRows;
  return rows < kRows ? kRows : rows;
}

// The whole job: every candidate's own parts once; then, for each group of
// permutations, their ranks and moments, and the covariance sums of every
// candidate, super block of rows after super block, each block's deviations
// laid out once for all candidates. The tasks run on up to `threads`
// threads; `between(done)` runs on the calling thread after each chunk of
// candidates and each super block (it may throw to stop the call).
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
  if (n <= 0) {
    // Over no elements every variance is 0 / 0, which fails the test.
    std::fill(out, out + p * B, 0.0);
    return;
  }
  const batch::Round round = candidateRound(job, threads);
  const batch::WeightSums ws = batch::weightSums(job.w);
  const std::vector<double> w = termWeights(job.w);
  std::vector<double> present(n);
  presentRanks(job.residualRanks, job.missing, n, present.data());
  const index_t G = B < kGroupMax ? B : kGroupMax;
  const index_t stride = (G + kLanes - 1) / kLanes * kLanes;
  const index_t group = groupSize(p, threads);
  const index_t tasks = (p + group - 1) / group;
  const index_t blocks = (n + kRows - 1) / kRows;
  const index_t span = superRows(stride);
  const index_t supers = (n + span - 1) / span;
  const bool wide = wideLanes();
  const int workers = index_t(threads) < p ? threads : int(p);
  // Work done, in candidates' worth: half for the own parts, half for the
  // covariances.
  const index_t groups = (B + G - 1) / G;
  const double total = double(groups * supers);

  std::vector<batch::CandidateState> states(p);
  std::vector<std::unique_ptr<Scratch>> scratch;
  for (int t = 0; t < workers; ++t) scratch.emplace_back(new Scratch(n, true));
  batch::inChunks(
      p, batch::chunkSize(n, workers), workers,
      [&](index_t j, int thread) {
        candidateState(ranks[j], magnitudes[j], round, ws, *scratch[thread],
                       &states[j]);
      },
      [&](index_t done) { between(done / 2); });
  for (auto& s : scratch) s.reset(new Scratch(n, false));

  std::vector<double> mean(G), var(G);
  // For each permutation of the group, the number of missing elements at
  // and after the start of each row block (and 0 past the end).
  std::vector<index_t> after(std::size_t(G) * std::size_t(blocks + 1));
  std::vector<double> t(std::size_t(p + workers) * std::size_t(stride));
  std::vector<double> dev(std::size_t(span) * std::size_t(stride));
  std::vector<std::vector<double>> ranked(workers, std::vector<double>(n));
  for (index_t b0 = 0; b0 < B; b0 += G) {
    const index_t g = B - b0 < G ? B - b0 : G;
    const int* perms = job.perms + std::size_t(b0) * std::size_t(n);
    parallelFor(g, workers, [&](std::ptrdiff_t b, int thread) {
      const int* perm = perms + std::size_t(b) * std::size_t(n);
      double* r = ranked[thread].data();
      permutedRanks(present.data(), job.missing, perm, n, r);
      const batch::RankMoments m = batch::rankMoments(r, job.w);
      mean[b] = m.mean;
      var[b] = m.var;
      index_t* a = after.data() + std::size_t(b) * std::size_t(blocks + 1);
      a[blocks] = 0;
      for (index_t k = blocks - 1; k >= 0; --k) {
        index_t count = a[k + 1];
        const index_t to = (k + 1) * kRows < n ? (k + 1) * kRows : n;
        for (index_t i = k * kRows; i < to; ++i)
          count += job.missing[perm[i] - 1];
        a[k] = count;
      }
    });
    std::fill(t.begin(), t.end(), 0.0);
    for (index_t sb = 0; sb < supers; ++sb) {
      const index_t from = sb * span;
      const index_t to = from + span < n ? from + span : n;
      // The permuted residuals' deviations for these rows, each row block
      // laid out by one thread, so that no two threads write one cache
      // line; unused lanes stay 0 and their sums are never read.
      const index_t firstBlock = from / kRows;
      const index_t lastBlock = (to + kRows - 1) / kRows;
      parallelFor(lastBlock - firstBlock, workers, [&](std::ptrdiff_t k, int) {
        const index_t blk = firstBlock + index_t(k);
        const index_t lo = blk * kRows;
        const index_t hi = lo + kRows < n ? lo + kRows : n;
        double* rows = dev.data() + (lo - from) * stride;
        for (index_t b = 0; b < g; ++b) {
          const int* perm = perms + std::size_t(b) * std::size_t(n);
          index_t missingAfter =
              after[std::size_t(b) * std::size_t(blocks + 1) + blk + 1];
          for (index_t i = hi - 1; i >= lo; --i) {
            const index_t at = index_t(perm[i]) - 1;
            double rank;
            if (job.missing[at]) {
              rank = double(n - i);
              ++missingAfter;
            } else {
              rank = present[at] + double(missingAfter);
            }
            rows[(i - lo) * stride + b] = rank - mean[b];
          }
        }
        for (index_t i = lo; i < hi; ++i)
          for (index_t b = g; b < stride; ++b)
            rows[(i - lo) * stride + b] = 0.0;
      });
      parallelFor(tasks, workers, [&](std::ptrdiff_t task, int thread) {
        const index_t first = index_t(task) * group;
        const index_t count = p - first < group ? p - first : group;
        accumulateRows(magnitudes, states.data(), w.data(), from, to, first,
                       count, dev.data(), stride, wide, t.data(),
                       t.data() + (p + thread) * stride, *scratch[thread]);
      });
      const double done = double((b0 / G) * supers + sb + 1);
      between(p / 2 + index_t(double(p - p / 2) * done / total));
    }
    for (index_t j = 0; j < p; ++j) {
      batch::CandidateState st = states[j];
      const double* tj = t.data() + j * stride;
      for (index_t b = 0; b < g; ++b) {
        st.residualCov = kernels::secondMoment(ws.sums[0], ws.sums[1], tj[b]);
        out[(b0 + b) * p + j] = batch::finalScore(st, var[b]);
      }
    }
  }
}

}  // namespace permutations
}  // namespace tavu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#endif  // TAVU_PERMUTATIONS_H
