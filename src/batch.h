// The batch scorer, free of R: the scores of many candidates against one
// evaluator's residual and scal ranks under one weight vector, each with the
// bits of ScalEvaluator::evaluate, and what a ranked candidate set keeps
// between rounds so that a round does only the work its changes call for.
//
// Everything here works on plain memory handed over by the caller (the .Call
// shim in batch.cpp, or the thread-sanitizer harness in tools/), so it may
// run on worker threads. Every sum is formed by the kernels of moments.h and
// every rank by those of ranks.h, in the same functions and the same roles as
// evaluate uses them:
//   the means and variances of the residual, the scals and the candidate's
//     ranks, and the mean of its magnitude ranks, by the single-vector
//     kernels;
//   every covariance with the magnitude ranks (their variance included, as
//     their covariance with themselves) by the block covariance chain;
//   the discount as the product (1 - c_1) ... (1 - c_k) taken in list order.
// The residual's and the scals' moments depend only on the weights, so they
// are formed once per call, not per candidate; a candidate's own moments
// depend only on its ranks and the weights, so a ranked set keeps them while
// the weights stay; scals are only ever appended, so the discount product of
// the scals already folded in is carried on and only new scals are folded.

#ifndef TAVU_BATCH_H
#define TAVU_BATCH_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "candidate_ranks.h"
#include "few_values.h"
#include "kernel_types.h"
#include "moments.h"
#include "parallel.h"
#include "rank_scratch.h"
#include "ranks.h"

namespace tavu {
namespace batch {

using kernels::index_t;

// The variance below which ranks carry no usable order; the value that
// ScalEvaluator::evaluate tests against.
const double kMinVariance = 1e-5;

// The most vectors one pass of the block kernels reads beside the candidate.
const int kBlock = 8;

struct Weights {
  const double* w;
  index_t n;
  bool every;  // kernels::allCounted(w, n)
};

// ---------------------------------------------------------------------------
// Moments through the kernels, in the roles evaluate gives them.

// positiveCovAbout(s[j], a, w, mean[j], meanA) for j < k (1 to kBlock), by
// the block covariance chain; an odd count repeats the last vector. `a` is
// doubles or doubled ranks in 32 bits (kernels::valueAt()).
template <class A>
void covsOf(const double* const* s, const double* mean, int k, const A* a,
            double meanA, const Weights& w, double* cov) {
  const double* ss[kBlock];
  double mm[kBlock], cc[kBlock];
  for (int j = 0; j < k; ++j) {
    ss[j] = s[j];
    mm[j] = mean[j];
  }
  const int even = k + k % 2;
  if (k % 2) {
    ss[k] = s[k - 1];
    mm[k] = mean[k - 1];
  }
#define TAVU_COVS(K)                                                      \
  (w.every                                                                \
       ? kernels::weightedCovsOf<K, true>(ss, mm, a, w.w, w.n, meanA, cc) \
       : kernels::weightedCovsOf<K, false>(ss, mm, a, w.w, w.n, meanA, cc))
  switch (even) {
    case 2:
      TAVU_COVS(2);
      break;
    case 4:
      TAVU_COVS(4);
      break;
    case 6:
      TAVU_COVS(6);
      break;
    default:
      TAVU_COVS(8);
      break;
  }
#undef TAVU_COVS
  for (int j = 0; j < k; ++j) cov[j] = cc[j];
}

// The mean and variance of stored ranks (the residual's or a scal's), as
// evaluate forms them.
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

// ---------------------------------------------------------------------------
// One candidate.

// What a candidate's score is made of. xVar, maMean and maVar depend on the
// candidate and the weights alone; residualCov also on the residual; f, the
// discount product before its fall-back, on the scals folded in so far.
struct CandidateState {
  double xVar, maMean, maVar, residualCov, f;
};

// The variance of the candidate's ranks `xr`, for the variance test.
inline double rankVariance(const double* xr, const Weights& w) {
  const double xMean = kernels::weightedMean(xr, w.w, w.n);
  return kernels::positiveVarAbout(xr, w.w, w.n, xMean);
}

// xVar and maMean from the candidate's ranks `xr` and the ranks of its
// magnitudes `ma` (maVar comes with the first block of foldCandidate()).
inline void candidateMoments(const double* xr, const double* ma,
                             const Weights& w, CandidateState* st) {
  st->xVar = rankVariance(xr, w);
  st->maMean = kernels::weightedMean(ma, w.w, w.n);
}

// What a round computes beyond the candidate's own moments: the covariance
// with the residual when `residual` is set, and the discounts of `scals`
// (the scals not folded in yet, in list order) multiplied onto st->f.
struct Round {
  Weights w;
  RankMoments residual;
  bool moments;      // candidateMoments() is needed
  bool residualCov;  // the covariance with the residual is needed
  bool restart;      // st->f starts again at 1
  std::vector<RankMoments> scals;
};

// With `self` (the magnitude ranks as doubles, when round.moments) the
// first block also gives their variance, as their covariance with
// themselves, which is how evaluate's first block forms it.
template <class A>
void foldCandidate(const A* ma, const double* self, const Round& round,
                   CandidateState* st) {
  if (round.restart) st->f = 1.0;
  const double* s[kBlock];
  double mean[kBlock], cov[kBlock];
  const std::size_t scals = round.scals.size();
  std::size_t next = 0;
  bool residual = round.residualCov;
  while (self || residual || next < scals) {
    int k = 0, selfAt = -1, residualAt = -1;
    if (self) {
      s[k] = self;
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
    covsOf(s, mean, k, ma, st->maMean, round.w, cov);
    if (selfAt >= 0) st->maVar = cov[selfAt];
    if (residualAt >= 0) st->residualCov = cov[residualAt];
    for (int j = first; j < k; ++j) {
      const double var = round.scals[from + (j - first)].var;
      const double c = std::fabs(cov[j] / std::sqrt(st->maVar * var));
      st->f = (1.0 - c) * st->f;
    }
    self = nullptr;
    residual = false;
  }
}

// The score from its parts, with evaluate's variance test and fall-backs.
inline double finalScore(const CandidateState& st, double residualVar) {
  if (!(residualVar > kMinVariance && st.xVar > kMinVariance)) return 0.0;
  double f = st.f;
  // A scal whose correlation is undefined voids the whole discount.
  if (!std::isfinite(f)) f = 1.0;
  double r = st.residualCov / std::sqrt(st.maVar * residualVar);
  if (!std::isfinite(r)) r = 0.0;
  return f * std::fabs(r);
}

// ---------------------------------------------------------------------------
// Candidates as the caller holds them.

// A raw candidate column: doubles read in place, or integers (R's integer
// and logical vectors) converted on the worker into its own buffer, with
// `na` (R's NA_INTEGER) becoming `naReal`.
struct Column {
  const double* real;
  const int* integer;
};

// Per-thread scratch: O(n), allocated before the threads start, and only
// what the work at hand uses (fresh pages cost a fault each when first
// touched, which shows in the short later rounds).
struct ThreadBuffers {
  ThreadBuffers(index_t n, bool sort, bool x, bool xr)
      : scratch(sort ? n : 0),
        few(sort && n >= kernels::kFewValuesMin ? new kernels::FewValues
                                                : nullptr),
        x(x ? new double[n > 0 ? n : 1] : nullptr),
        xr(xr ? new double[n > 0 ? n : 1] : nullptr),
        ma(new double[n > 0 ? n : 1]) {}
  RankScratch scratch;
  std::unique_ptr<kernels::FewValues> few;
  std::unique_ptr<double[]> x, xr, ma;
};

// Whether any column holds integers, which need a conversion buffer.
inline bool anyInteger(const std::vector<Column>& columns) {
  for (const Column& c : columns)
    if (!c.real) return true;
  return false;
}

inline const double* columnValues(const Column& c, index_t n, int naInteger,
                                  double naReal, double* buf) {
  if (c.real) return c.real;
  for (index_t i = 0; i < n; ++i) {
    const int v = c.integer[i];
    buf[i] = v == naInteger ? naReal : double(v);
  }
  return buf;
}

// Ranks of x into b.xr and of |x| into b.ma from one sort, as
// CandidateRanks gives them; from tables where x takes few values (and
// then |x| takes no more).
inline void rankCandidate(const double* x, index_t n, ThreadBuffers& b) {
  if (n <= 0) return;
  double* xr = b.xr.get();
  double* ma = b.ma.get();
  if (b.few && b.few->rankIfFew(x, n, xr, kernels::Identity()) &&
      b.few->rankIfFew(x, n, ma, kernels::Magnitude()))
    return;
  const RankScratch& s = b.scratch;
  const index_t sorted = s.withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(x, n, xr, s.keyBuffer(), ia, ib,
                              kernels::Identity());
  });
  s.withIndices([&](auto* ia, auto* ib) {
    kernels::magnitudeRanks(x, n, sorted, s.keyBuffer(), ia, ib, ma);
    return 0;
  });
}

// A ranked set stores twice each rank, a whole number below 2^32 while
// n < 2^31, so 32 bits a rank and exact both ways; larger sets store the
// ranks as doubles.
inline bool narrowRanks(index_t n) { return n < (index_t(1) << 31); }

inline void encodeRanks(const double* r, index_t n, std::uint32_t* out) {
  for (index_t i = 0; i < n; ++i) out[i] = std::uint32_t(r[i] * 2.0);
}

inline void decodeRanks(const std::uint32_t* in, index_t n, double* r) {
  for (index_t i = 0; i < n; ++i) r[i] = double(in[i]) * 0.5;
}

// One stored column of a ranked set: exactly one of the two pointers is set.
struct StoredRanks {
  const std::uint32_t* narrow;
  const double* wide;
};

// The ranks of a stored column as doubles: read in place, or decoded into buf.
inline const double* storedValues(const StoredRanks& s, index_t n,
                                  double* buf) {
  if (s.wide) return s.wide;
  decodeRanks(s.narrow, n, buf);
  return buf;
}

// ---------------------------------------------------------------------------
// Whole batches, in chunks: `between(done)` runs on the calling thread after
// every chunk (to report progress or to stop on an interrupt, by throwing),
// and the tasks of a chunk run on up to `threads` threads.

// Candidates per chunk: about 2^21 elements of work per thread, so that a
// chunk takes some tens of milliseconds at most sizes.
inline index_t chunkSize(index_t n, int threads) {
  index_t per = (index_t(1) << 21) / (n > 0 ? n : 1);
  if (per < 1) per = 1;
  if (per > 4096) per = 4096;
  return per * (threads > 0 ? threads : 1);
}

template <class Body, class Between>
void inChunks(index_t tasks, index_t chunk, int threads, Body body,
              Between between) {
  for (index_t start = 0; start < tasks; start += chunk) {
    const index_t len = tasks - start < chunk ? tasks - start : chunk;
    parallelFor(len, threads,
                [&](std::ptrdiff_t t, int thread) { body(start + t, thread); });
    between(start + len);
  }
}

// Hands every raw candidate, as doubles, to body(j, x, buffers) on up to
// `threads` threads, each with buffers of its own made beforehand by
// make(convert) (`convert` says whether it needs `x`, a buffer of n doubles
// for integer columns).
template <class Buffers, class Make, class Body, class Between>
void forEachColumn(const std::vector<Column>& columns, index_t n, int naInteger,
                   double naReal, int threads, Make make, Body body,
                   Between between) {
  const index_t p = index_t(columns.size());
  if (p == 0) return;
  if (threads > p) threads = int(p);
  if (threads < 1) threads = 1;
  const bool convert = anyInteger(columns);
  std::vector<std::unique_ptr<Buffers>> buffers;
  for (int t = 0; t < threads; ++t) buffers.emplace_back(make(convert));
  inChunks(
      p, chunkSize(n, threads), threads,
      [&](index_t j, int thread) {
        Buffers& b = *buffers[thread];
        body(j, columnValues(columns[j], n, naInteger, naReal, b.x.get()), b);
      },
      between);
}

// Ranks every raw candidate and hands column j's buffers to body(j, buffers).
template <class Body, class Between>
void forEachRankedColumn(const std::vector<Column>& columns, index_t n,
                         int naInteger, double naReal, int threads, Body body,
                         Between between) {
  forEachColumn<ThreadBuffers>(
      columns, n, naInteger, naReal, threads,
      [n](bool convert) { return new ThreadBuffers(n, true, convert, true); },
      [&](index_t j, const double* x, ThreadBuffers& b) {
        rankCandidate(x, n, b);
        body(j, b);
      },
      between);
}

// A scoring thread's buffers: the candidate's ranks, and room to convert an
// integer column.
struct ScoringBuffers {
  ScoringBuffers(index_t n, bool convert)
      : ranks(n > 0 ? n : 1),
        x(convert ? new double[n > 0 ? n : 1] : nullptr) {}
  CandidateRanks ranks;
  std::unique_ptr<double[]> x;
};

// Scores of raw candidates: every candidate is ranked and every part of its
// score computed, as evaluate does it: the magnitudes' ranks from one sort,
// and the variance test settled by the weights of the candidate's two signs
// where they can (ranksSurelyVary()), by the ranks of x where not. `round`
// must ask for everything (moments, residualCov, restart, all scals).
template <class Between>
void scoreColumns(const std::vector<Column>& columns, const Round& round,
                  int naInteger, double naReal, int threads, double* out,
                  Between between) {
  const index_t n = round.w.n;
  double sum, squares;
  kernels::countedWeightSums(round.w.w, n, &sum, &squares);
  const WeightBound bound = weightBound(sum, squares);
  forEachColumn<ScoringBuffers>(
      columns, n, naInteger, naReal, threads,
      [n](bool convert) { return new ScoringBuffers(n, convert); },
      [&](index_t j, const double* x, ScoringBuffers& b) {
        // Over no elements every variance is 0 / 0, which fails the
        // variance test.
        if (n <= 0) {
          out[j] = 0.0;
          return;
        }
        CandidateRanks& c = b.ranks;
        c.rank(x);
        CandidateState st;
        const bool bounded = bound.usable && c.signsSplit();
        if (bounded) {
          // Known to pass the test, the variance is not needed.
          st.xVar = signsShowVariance(c.magnitudeRanks(), x, round.w.w, n,
                                      bound, kMinVariance, &st.maMean)
                        ? std::numeric_limits<double>::infinity()
                        : rankVariance(c.ranks(), round.w);
        } else {
          const double* xr = c.ranks();
          candidateMoments(xr, c.magnitudeRanks(), round.w, &st);
        }
        if (!(st.xVar > kMinVariance && round.residual.var > kMinVariance)) {
          out[j] = 0.0;
          return;
        }
        const double* ma = c.magnitudeRanks();
        foldCandidate(ma, ma, round, &st);
        out[j] = finalScore(st, round.residual.var);
      },
      between);
}

// Ranks of raw candidates into stored form, column j of `ranks` and
// `magnitudes` (each n values a column, narrow or wide as narrowRanks(n)).
template <class Between>
void rankColumns(const std::vector<Column>& columns, index_t n, int naInteger,
                 double naReal, int threads, std::uint32_t* ranksNarrow,
                 std::uint32_t* magnitudesNarrow, double* ranksWide,
                 double* magnitudesWide, Between between) {
  forEachRankedColumn(
      columns, n, naInteger, naReal, threads,
      [&](index_t j, const ThreadBuffers& b) {
        const std::size_t at = std::size_t(j) * std::size_t(n);
        if (ranksNarrow) {
          encodeRanks(b.xr.get(), n, ranksNarrow + at);
          encodeRanks(b.ma.get(), n, magnitudesNarrow + at);
        } else {
          std::memcpy(ranksWide + at, b.xr.get(), n * sizeof(double));
          std::memcpy(magnitudesWide + at, b.ma.get(), n * sizeof(double));
        }
      },
      between);
}

// Scores of a ranked set, from and into `states` (one per candidate): the
// candidate's moments when round.moments, then what foldCandidate() adds.
template <class Between>
void scoreStored(const std::vector<StoredRanks>& ranks,
                 const std::vector<StoredRanks>& magnitudes, const Round& round,
                 int threads, CandidateState* states, double* out,
                 Between between) {
  const index_t n = round.w.n;
  const index_t p = index_t(ranks.size());
  if (p == 0) return;
  if (threads > p) threads = int(p);
  if (threads < 1) threads = 1;
  const bool fold = round.residualCov || round.restart || !round.scals.empty();
  // With nothing to compute the scores come from the states alone, quicker
  // than starting threads, which on a busy machine may wait for a core.
  if (!round.moments && !fold) threads = 1;
  std::vector<std::unique_ptr<ThreadBuffers>> buffers;
  for (int t = 0; t < threads; ++t)
    if (round.moments)
      buffers.emplace_back(new ThreadBuffers(n, false, false, true));
  inChunks(
      p, chunkSize(n, threads), threads,
      [&](index_t j, int thread) {
        CandidateState& st = states[j];
        if (round.moments) {
          ThreadBuffers& b = *buffers[thread];
          const double* ma = storedValues(magnitudes[j], n, b.ma.get());
          const double* xr = storedValues(ranks[j], n, b.xr.get());
          candidateMoments(xr, ma, round.w, &st);
          foldCandidate(ma, ma, round, &st);
        } else if (fold) {
          // Only covariances: read the stored ranks as they are.
          if (magnitudes[j].narrow)
            foldCandidate(magnitudes[j].narrow, nullptr, round, &st);
          else
            foldCandidate(magnitudes[j].wide, nullptr, round, &st);
        }
        out[j] = finalScore(st, round.residual.var);
      },
      between);
}

// ---------------------------------------------------------------------------
// What a ranked set remembers between rounds. The residual, the scals and the
// set's own rank storage are recognised by identity (the caller keeps the
// very objects alive beside the cache, and stored ranks are never written),
// the weights by a copy compared bit for bit.
struct RoundCache {
  bool valid = false;
  std::vector<double> w;
  const void* ranksId = nullptr;
  const void* magnitudesId = nullptr;
  const void* residualId = nullptr;
  std::vector<const void*> scalIds;
  std::vector<CandidateState> states;
};

// What the next round must compute, given the cache: `firstScal` is the
// first scal to fold in.
struct Plan {
  bool moments, residualCov, restart;
  std::size_t firstScal;
};

inline Plan planRound(const RoundCache& c, const void* ranksId,
                      const void* magnitudesId, const double* w, index_t n,
                      const void* residualId,
                      const std::vector<const void*>& scalIds, index_t p) {
  Plan all = {true, true, true, 0};
  if (!c.valid || c.ranksId != ranksId || c.magnitudesId != magnitudesId ||
      index_t(c.states.size()) != p || index_t(c.w.size()) != n)
    return all;
  if (n > 0 && std::memcmp(c.w.data(), w, n * sizeof(double)) != 0) return all;
  Plan plan = {false, c.residualId != residualId, false, c.scalIds.size()};
  bool prefix = c.scalIds.size() <= scalIds.size();
  for (std::size_t j = 0; prefix && j < c.scalIds.size(); ++j)
    prefix = c.scalIds[j] == scalIds[j];
  if (!prefix) {
    plan.restart = true;
    plan.firstScal = 0;
  }
  return plan;
}

}  // namespace batch
}  // namespace tavu

#endif  // TAVU_BATCH_H
