// The .Call shims of the complete-case batch scorer: the rows each candidate
// misses, and the scores of a set ranked for na = "complete" with what the
// set keeps between calls. Candidates that miss no row, under a residual,
// scals and weights that miss none, are left to the position rule's scorer
// (their scores come back NA), which gives them the same bits.

#include "complete_cases.h"

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "evaluator_handle.h"
#include "routines.h"

namespace {

using tavu::complete::index_t;
using tavu::complete::PatternCache;
using tavu::complete::PatternEntry;

// What a set keeps behind its external pointer: the patterns, and the R
// objects whose identity they stand for, held so that no other object can
// take their address.
struct HeldPatterns {
  PatternCache cache;
  Rcpp::List held;
  // Set while a call scores with the cache.
  bool scoring = false;
};

// Marks the patterns as in use for the length of a call.
struct Scoring {
  HeldPatterns& h;
  bool own;
  ~Scoring() {
    if (own) h.scoring = false;
  }
};

void finalizePatterns(SEXP xp) {
  delete static_cast<HeldPatterns*>(R_ExternalPtrAddr(xp));
  R_ClearExternalPtr(xp);
}

SEXP patternsTag() { return Rf_install("TAVU_pattern_cache"); }

// The external pointer to live patterns in `env`, or R_NilValue.
SEXP findPatterns(SEXP env) {
  if (TYPEOF(env) != ENVSXP) return R_NilValue;
  SEXP xp = Rf_findVarInFrame(env, Rf_install("patterns"));
  if (TYPEOF(xp) == EXTPTRSXP && R_ExternalPtrTag(xp) == patternsTag() &&
      R_ExternalPtrAddr(xp))
    return xp;
  return R_NilValue;
}

// The external pointer to the patterns in `env`, made there if missing or
// lost to serialization.
SEXP patternsIn(SEXP env) {
  if (TYPEOF(env) != ENVSXP)
    Rcpp::stop("'candidates' is not a ranked candidate set (no cache)");
  SEXP found = findPatterns(env);
  if (found != R_NilValue) return found;
  HeldPatterns* h = new HeldPatterns();
  SEXP xp = PROTECT(R_MakeExternalPtr(h, patternsTag(), R_NilValue));
  R_RegisterCFinalizerEx(xp, finalizePatterns, TRUE);
  Rf_defineVar(Rf_install("patterns"), xp, env);
  UNPROTECT(1);
  return xp;
}

std::string lengths(double a, double b) {
  return " (" + std::to_string(static_cast<long long>(a)) + " vs " +
         std::to_string(static_cast<long long>(b)) + ")";
}

// 1-based positions (doubles, as the evaluator keeps them) as increasing
// 0-based ones, checked against n.
std::vector<index_t> positionsOf(const Rcpp::NumericVector& at, index_t n) {
  std::vector<index_t> out(at.size());
  for (R_xlen_t k = 0; k < at.size(); ++k) {
    const double v = at[k];
    if (!(v >= 1 && v <= double(n)) || (k > 0 && !(v > at[k - 1])))
      Rcpp::stop("'evaluator' holds missing positions out of order");
    out[k] = index_t(v) - 1;
  }
  return out;
}

// The two sorted lists of positions merged, without repeats.
std::vector<index_t> merged(const std::vector<index_t>& a,
                            const std::vector<index_t>& b) {
  std::vector<index_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(),
                 std::back_inserter(out));
  return out;
}

// The buffers of a pattern's weights and rankings, handed on from
// one group of patterns to the next so that their pages are faulted in once
// a call.
struct Spare {
  std::vector<double> w, residual;
  std::vector<std::vector<double>> scals;
};

// The work of one pattern in one call.
struct PatternWork {
  // The rows it drops: the cache's key, or its own where it is new.
  const std::vector<index_t>* dropAt = nullptr;
  std::vector<index_t> ownDrop;
  const std::vector<index_t>& drop() const { return *dropAt; }
  const std::vector<index_t>* members;
  PatternEntry entry;
  bool moments, residualCov, restart;
  // Whether this call forms the kept magnitude ranks of the members.
  bool fill = false;
  // Whether `w` holds the weights on the rows yet.
  bool wReady = false;
  // The cache's entry that `entry` was taken from, where it was kept.
  bool claimed = false;
  std::map<std::vector<index_t>, PatternEntry>::iterator node;
  std::size_t firstScal;
  index_t m;  // rows
  std::vector<double> w;
  std::vector<double> residual;
  std::vector<std::vector<double>> scals;
  tavu::batch::Round round;
  tavu::batch::WeightSums sums;
};

}  // namespace

SEXP TAVU_missingRows(SEXP candidates) {
  BEGIN_RCPP
  const bool matrix = Rf_isMatrix(candidates);
  if (!matrix && TYPEOF(candidates) != VECSXP)
    Rcpp::stop("'candidates' must be a numeric matrix or a list");
  const R_xlen_t p = matrix ? Rf_ncols(candidates) : Rf_xlength(candidates);
  const R_xlen_t rows = matrix ? Rf_nrows(candidates) : -1;
  for (R_xlen_t j = 0; j < (matrix ? 1 : p); ++j) {
    SEXP x = matrix ? candidates : VECTOR_ELT(candidates, j);
    const int t = TYPEOF(x);
    if (t != REALSXP && t != INTSXP && t != LGLSXP)
      Rcpp::stop("the candidates must be double, integer or logical vectors");
    if (!matrix && Rf_xlength(x) > INT_MAX)
      Rcpp::stop("na = \"complete\" takes candidates of at most 2^31 - 1 rows");
  }
  if (matrix && rows > INT_MAX)
    Rcpp::stop("na = \"complete\" takes candidates of at most 2^31 - 1 rows");
  Rcpp::List out(p);
  for (R_xlen_t j = 0; j < p; ++j) {
    SEXP x = matrix ? candidates : VECTOR_ELT(candidates, j);
    const R_xlen_t len = matrix ? rows : Rf_xlength(x);
    const R_xlen_t at = matrix ? j * rows : 0;
    std::vector<int> m;
    if (TYPEOF(x) == REALSXP) {
      const double* v = REAL(x) + at;
      for (R_xlen_t i = 0; i < len; ++i)
        if (ISNAN(v[i])) m.push_back(int(i + 1));
    } else {
      const int* v = (TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x)) + at;
      for (R_xlen_t i = 0; i < len; ++i)
        if (v[i] == NA_INTEGER) m.push_back(int(i + 1));
    }
    out[j] = Rcpp::IntegerVector(m.begin(), m.end());
  }
  return out;
  END_RCPP
}

SEXP TAVU_evaluatorComplete(SEXP evaluator) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  bool none = e.residualMissing().size() == 0;
  for (const Rcpp::NumericVector& m : e.scalsMissing())
    none = none && m.size() == 0;
  return Rcpp::List::create(Rcpp::Named("n") = double(e.residual().size()),
                            Rcpp::Named("complete") = none);
  END_RCPP
}

SEXP TAVU_patternBytes(SEXP cache) {
  BEGIN_RCPP
  SEXP xp = findPatterns(cache);
  return Rcpp::wrap(
      xp == R_NilValue
          ? 0.0
          : static_cast<HeldPatterns*>(R_ExternalPtrAddr(xp))->cache.bytes());
  END_RCPP
}

SEXP TAVU_scoreComplete(SEXP evaluator, SEXP ranks, SEXP magnitudes, SEXP nSEXP,
                        SEXP pSEXP, SEXP missing, SEXP cache, SEXP w,
                        SEXP threads, SEXP progress) {
  BEGIN_RCPP
  namespace batch = tavu::batch;
  namespace complete = tavu::complete;
  // R first: every check, the objects held, the cache found and the result
  // allocated, before any C++ owner of scratch exists.
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  const index_t n = e.residual().size();
  const double setN = Rcpp::as<double>(nSEXP);
  const double setP = Rcpp::as<double>(pSEXP);
  if (!(setN >= 0 && setP >= 0 && setN <= 4503599627370496.0 &&
        setP <= 4503599627370496.0) ||
      setN != double(R_xlen_t(setN)) || setP != double(R_xlen_t(setP)))
    Rcpp::stop("'candidates' is not a ranked candidate set (bad n or p)");
  const index_t p = index_t(setP);
  if (p > 0 && index_t(setN) != n)
    Rcpp::stop("the candidates must have the same length as the residual" +
               lengths(setN, double(n)));
  if (!batch::narrowRanks(n))
    Rcpp::stop("na = \"complete\" takes candidates of at most 2^31 - 1 rows");
  if (p > 0 && n > R_XLEN_T_MAX / p)
    Rcpp::stop("'candidates' is not a ranked candidate set (bad n or p)");
  for (SEXP v : {ranks, magnitudes})
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != R_xlen_t(n) * R_xlen_t(p))
      Rcpp::stop(
          "'candidates' is not a ranked candidate set (its ranks do not fit "
          "n and p)");
  if (TYPEOF(missing) != VECSXP || Rf_xlength(missing) != p)
    Rcpp::stop(
        "'candidates' is not a ranked candidate set (its missing rows do not "
        "fit p)");
  // The set's missing rows, checked once: the cache holds the list it
  // checked, which no other object can then be at that address.
  const Rcpp::RObject heldPointer(patternsIn(cache));
  HeldPatterns& held =
      *static_cast<HeldPatterns*>(R_ExternalPtrAddr(heldPointer));
  // A call from R code that this one runs between its chunks (a progress
  // handler) on the same set scores without the cache, whose entries this
  // call has taken out and points into until it ends.
  const bool nested = held.scoring;
  PatternCache unshared;
  PatternCache& pc = nested ? unshared : held.cache;
  const Scoring scoring = {held, !nested};
  held.scoring = true;
  const bool checked = pc.valid && pc.missingId == missing;
  for (index_t j = 0; j < (checked ? 0 : p); ++j) {
    SEXP m = VECTOR_ELT(missing, j);
    bool ok = TYPEOF(m) == INTSXP;
    const int* at = ok ? INTEGER(m) : nullptr;
    const R_xlen_t len = ok ? Rf_xlength(m) : 0;
    for (R_xlen_t k = 0; ok && k < len; ++k)
      ok = at[k] >= 1 && at[k] <= n && (k == 0 || at[k] > at[k - 1]);
    if (!ok)
      Rcpp::stop(
          "'candidates' is not a ranked candidate set (its missing rows do "
          "not fit n)");
  }
  if (w != R_NilValue && TYPEOF(w) != REALSXP)
    Rcpp::stop("'w' must be a double vector");
  if (w != R_NilValue && Rf_xlength(w) != n)
    Rcpp::stop("'w' must have the same length as the residual" +
               lengths(double(Rf_xlength(w)), double(n)));
  const int nThreads = std::max(1, Rcpp::as<int>(threads));
  // The pointer (above) is held for the call too: R code run between
  // chunks could otherwise drop it from the set's environment, and a
  // collection free the patterns under the threads.
  // The evaluator's vectors are held for the call, so that R code run
  // between chunks cannot free what the threads read.
  Rcpp::List keep(3 + e.scals().size() + 1);
  keep[0] = ranks;
  keep[1] = magnitudes;
  keep[2] = missing;
  keep[3] = e.residual();
  std::vector<const double*> scalRanks;
  std::vector<const void*> scalIds;
  {
    R_xlen_t k = 4;
    for (const Rcpp::NumericVector& s : e.scals()) {
      keep[k++] = s;
      scalRanks.push_back(s.begin());
      scalIds.push_back(static_cast<const void*>(SEXP(s)));
    }
  }
  const double* residualRanks = e.residual().begin();
  const void* residualId = static_cast<const void*>(SEXP(e.residual()));
  Rcpp::NumericVector out(p, NA_REAL);
  double* scores = out.begin();
  std::vector<const int*> ownAt(p);
  std::vector<index_t> ownLen(p);
  for (index_t j = 0; j < p; ++j) {
    ownAt[j] = INTEGER(VECTOR_ELT(missing, j));
    ownLen[j] = Rf_xlength(VECTOR_ELT(missing, j));
  }
  const std::uint32_t* rankData =
      reinterpret_cast<const std::uint32_t*>(INTEGER(ranks));
  const std::uint32_t* magnitudeData =
      reinterpret_cast<const std::uint32_t*>(INTEGER(magnitudes));

  // The rows every candidate loses: the residual's, the scals' and the
  // weights' missing ones.
  std::vector<index_t> residualMissing = positionsOf(e.residualMissing(), n);
  std::vector<std::vector<index_t>> scalMissing;
  for (const Rcpp::NumericVector& m : e.scalsMissing())
    scalMissing.push_back(positionsOf(m, n));
  std::vector<double> unit;
  const double* wv;
  if (w == R_NilValue) {
    unit.assign(n, 1.0);
    wv = unit.data();
  } else {
    wv = REAL(w);
  }
  std::vector<char> lost(n, 0);
  for (index_t i : residualMissing) lost[i] = 1;
  for (const auto& m : scalMissing)
    for (index_t i : m) lost[i] = 1;
  for (index_t i = 0; i < n; ++i)
    if (std::isnan(wv[i])) lost[i] = 1;
  std::vector<index_t> shared;
  for (index_t i = 0; i < n; ++i)
    if (lost[i]) shared.push_back(i);

  const bool sameSet =
      pc.valid && pc.ranksId == ranks && pc.magnitudesId == magnitudes &&
      pc.missingId == missing && index_t(pc.w.size()) == n &&
      (n == 0 || std::memcmp(pc.w.data(), wv, n * sizeof(double)) == 0);
  const std::size_t nScals = scalRanks.size();
  // With the same set, weights and shared rows, the patterns are those of
  // the latest call, which the cache holds, rows and members.
  const bool samePatterns = sameSet && pc.shared == shared;

  // Candidates by the rows they miss of their own; those that miss none,
  // when no row is shared, are left to the position rule.
  std::map<std::vector<index_t>, std::vector<index_t>> groups;
  for (index_t j = 0; j < (samePatterns ? 0 : p); ++j) {
    std::vector<index_t> own;
    own.reserve(ownLen[j]);
    for (index_t k = 0; k < ownLen[j]; ++k) {
      const index_t i = ownAt[j][k] - 1;
      if (!lost[i]) own.push_back(i);
    }
    if (own.empty() && shared.empty()) continue;
    groups[std::move(own)].push_back(j);
  }

  // What each pattern must compute, from what it kept. An entry taken from
  // the cache leaves it invalid until the call has formed every score.
  std::vector<PatternWork> work(samePatterns ? pc.entries.size()
                                             : groups.size());
  std::vector<std::size_t> busy;
  {
    auto claim =
        [&](PatternWork& pw,
            std::map<std::vector<index_t>, PatternEntry>::iterator found) {
          pc.valid = false;
          pw.entry = std::move(found->second);
          found->second.magnitudes = nullptr;
          pw.claimed = true;
          pw.node = found;
          pw.dropAt = &found->first;
        };
    auto settle = [&](PatternWork& pw, bool kept) {
      bool prefix = kept && pw.entry.scalIds.size() <= nScals;
      for (std::size_t k = 0; prefix && k < pw.entry.scalIds.size(); ++k)
        prefix = pw.entry.scalIds[k] == scalIds[k];
      if (prefix) {
        pw.moments = pw.restart = false;
        pw.residualCov = pw.entry.residualId != residualId;
        pw.firstScal = pw.entry.scalIds.size();
      } else {
        std::vector<index_t> members = std::move(pw.entry.members);
        pw.entry = PatternEntry();
        pw.entry.members = std::move(members);
        pw.entry.states.assign(pw.entry.members.size(),
                               batch::CandidateState());
        pw.moments = pw.residualCov = pw.restart = true;
        pw.firstScal = 0;
      }
      pw.members = &pw.entry.members;
    };
    std::size_t g = 0;
    if (samePatterns) {
      for (auto it = pc.entries.begin(); it != pc.entries.end(); ++it, ++g) {
        claim(work[g], it);
        settle(work[g], true);
      }
    } else {
      for (auto& grp : groups) {
        PatternWork& pw = work[g++];
        pw.ownDrop = merged(shared, grp.first);
        pw.dropAt = &pw.ownDrop;
        auto found = sameSet ? pc.entries.find(pw.ownDrop) : pc.entries.end();
        const bool kept =
            found != pc.entries.end() && found->second.members == grp.second;
        if (kept)
          claim(pw, found);
        else
          pw.entry.members = grp.second;
        settle(pw, kept);
      }
    }
    for (g = 0; g < work.size(); ++g) {
      const PatternWork& pw = work[g];
      if (pw.moments || pw.residualCov || pw.firstScal < nScals)
        busy.push_back(g);
    }
  }

  // The members' magnitude ranks on a pattern's rows are kept for later
  // rounds, which then need no ranking of them, while all the set keeps of
  // them stays within a quarter of the bytes of its own magnitude ranks.
  // They are R vectors, allocated here, which the threads only write.
  {
    double allowance = double(n) * double(p);
    for (const PatternWork& pw : work)
      if (pw.entry.magnitudes)
        allowance -= (double(n) - double(pw.drop().size())) *
                     double(pw.members->size()) * sizeof(std::uint32_t);
    for (std::size_t g : busy) {
      PatternWork& pw = work[g];
      if (pw.entry.magnitudes) continue;
      const double m = double(n) - double(pw.drop().size());
      const double bytes =
          m * double(pw.members->size()) * sizeof(std::uint32_t);
      if (m < 1 || bytes > allowance) continue;
      allowance -= bytes;
      const R_xlen_t len = R_xlen_t(m) * R_xlen_t(pw.members->size());
      auto kept = std::make_shared<Rcpp::IntegerVector>(
          Rcpp::unwindProtect([len]() { return Rf_allocVector(INTSXP, len); }));
      pw.entry.magnitudes = reinterpret_cast<std::uint32_t*>(INTEGER(*kept));
      pw.entry.hold = kept;
      pw.fill = true;
    }
  }

  // The patterns that have work, a few at a time: the rows and the ranks of
  // the residual and the scals on them, then their candidates on the
  // threads.
  // Each thread's scratch is made by that thread, where it needs it.
  std::vector<std::unique_ptr<complete::RerankBuffers>> rerank;
  std::vector<std::vector<double>> xrBuf(nThreads), maBuf(nThreads);
  if (!busy.empty())
    for (int t = 0; t < nThreads; ++t)
      rerank.emplace_back(new complete::RerankBuffers(n));
  std::atomic<bool> forged(false);
  index_t reported = 0, done = 0;
  auto between = [&](index_t upTo) {
    if (progress != R_NilValue) {
      Rcpp::Function report(progress);
      report(double(upTo - reported));
    }
    reported = upTo;
    Rcpp::checkUserInterrupt();
  };
  // What a pattern does, step by step: its rows, weights and weight sums;
  // the residual (vector 0) and the scals to fold, ranked on the rows; the
  // residual's variance, formed or kept; and each candidate's state.
  std::atomic<bool> forgedSet(false);
  // With `late`, the weights on the rows are left to the first ranking
  // where their sums are kept.
  auto prepare = [&](PatternWork& pw, bool late) {
    const index_t m = pw.m = n - index_t(pw.drop().size());
    pw.wReady = !late || !pw.entry.summed;
    if (pw.wReady)
      complete::valuesOutside(wv, pw.drop(), n, &pw.w);
    else
      pw.w.resize(std::size_t(m) + 8);
    pw.round.w.w = pw.w.data();
    pw.round.w.n = m;
    if (!pw.entry.summed) {
      pw.entry.every = tavu::kernels::allCounted(pw.w.data(), m);
      pw.round.w.every = pw.entry.every;
      pw.entry.sums = batch::weightSums(pw.round.w);
      pw.entry.summed = true;
    }
    pw.round.w.every = pw.entry.every;
    pw.sums = pw.entry.sums;
    pw.round.moments = pw.moments;
    pw.round.residualCov = pw.residualCov;
    pw.round.restart = pw.restart;
    const std::size_t first = pw.restart ? 0 : pw.firstScal;
    pw.scals.resize(nScals - first);
    pw.round.scals.assign(nScals - first, batch::RankMoments());
  };
  // Twice the present ranks of the residual and the scals that this call
  // ranks on the rows of patterns, formed once here rather than once a
  // pattern, unless that would take more than 64 MB.
  std::vector<std::vector<std::uint32_t>> present(1 + nScals);
  {
    bool residualNeeded = false;
    std::size_t firstNeeded = nScals;
    for (std::size_t g : busy) {
      const PatternWork& pw = work[g];
      residualNeeded = residualNeeded || pw.moments || pw.residualCov;
      firstNeeded = std::min(firstNeeded, pw.restart ? 0 : pw.firstScal);
    }
    const double count = double(residualNeeded) + double(nScals - firstNeeded);
    if (count * double(n) * 4.0 <= 64.0 * 1024 * 1024) {
      bool ok = true;
      auto form = [&](std::size_t at) {
        const std::vector<index_t>& own =
            at == 0 ? residualMissing : scalMissing[at - 1];
        present[at].resize(n);
        ok = ok && complete::presentInto(
                       at == 0 ? residualRanks : scalRanks[at - 1], n,
                       own.data(), index_t(own.size()), present[at].data());
      };
      if (residualNeeded) form(0);
      for (std::size_t k = firstNeeded; k < nScals; ++k) form(1 + k);
      if (!ok)
        Rcpp::stop("'evaluator' holds ranks that do not fit its missing rows");
    }
  }
  // A pattern's rows, listed where a ranking needs them, in the thread's
  // buffer.
  std::vector<std::vector<index_t>> rowsBuf(busy.empty() ? 0 : nThreads);
  for (std::vector<index_t>& r : rowsBuf) r.reserve(n);
  auto rowsOf = [&](const PatternWork& pw, int thread) {
    return [&pw, &rowsBuf, thread, n]() -> const index_t* {
      complete::rowsOutside(pw.drop(), n, &rowsBuf[thread]);
      return rowsBuf[thread].data();
    };
  };
  // Vectors vs[0..count) (1 or 2; 0 is the residual, v the v-th scal this
  // pattern folds) ranked on the pattern's rows, with their means and, with
  // `variance`, their variances. Two go together where both are ranked by
  // their marks.
  auto rankVectors = [&](PatternWork& pw, const std::size_t* vs, int count,
                         int thread, bool variance) {
    const index_t m = pw.m;
    const index_t dn = index_t(pw.drop().size());
    const std::size_t first = pw.restart ? 0 : pw.firstScal;
    std::size_t at[2];
    const std::uint32_t* twice[2];
    index_t o[2];
    double* out[2];
    double sums[2];
    bool done[2] = {false, false};
    int marked = 0;
    for (int c = 0; c < count; ++c) {
      const std::size_t v = vs[c];
      at[c] = v == 0 ? 0 : first + v;
      o[c] = index_t(at[c] == 0 ? residualMissing.size()
                                : scalMissing[at[c] - 1].size());
      std::vector<double>& r = v == 0 ? pw.residual : pw.scals[v - 1];
      r.resize(std::size_t(m) + 8);
      out[c] = r.data();
      twice[c] = present[at[c]].empty() ? nullptr : present[at[c]].data();
      marked += twice[c] != nullptr;
    }
    // Only the solo path leaves the weights to the ranking: the staged one
    // ranks a pattern's vectors on several threads, and none writes here.
    double* wOut = pw.wReady ? nullptr : pw.w.data();
    const bool ranked =
        marked == count &&
        complete::ranksByMarks(twice, o, count, pw.drop().data(), dn, n, wv,
                               *rerank[thread], out, sums, done, wOut);
    if (wOut && ranked) pw.wReady = true;
    if (!pw.wReady) {
      complete::valuesOutside(wv, pw.drop(), n, &pw.w);
      pw.round.w.w = pw.w.data();
      pw.wReady = true;
    }
    for (int c = 0; c < count; ++c) {
      const std::size_t v = vs[c];
      complete::WeightedSum sum = {pw.w.data(), sums[c], done[c]};
      if (!done[c]) {
        const std::vector<index_t>& own =
            at[c] == 0 ? residualMissing : scalMissing[at[c] - 1];
        // The ranking forms the sum of the mean where it can, in its own
        // pass.
        if (!complete::ranksOutside(
                at[c] == 0 ? residualRanks : scalRanks[at[c] - 1], n,
                own.data(), o[c], pw.drop().data(), dn, rowsOf(pw, thread),
                *rerank[thread], out[c], &sum))
          forged.store(true);
      }
      batch::RankMoments& moments =
          v == 0 ? pw.round.residual : pw.round.scals[v - 1];
      moments.ranks = out[c];
      moments.mean = sum.formed
                         ? batch::rankMeanOfSum(out[c], pw.round.w, sum.sum,
                                                pw.sums.sums[0])
                         : tavu::kernels::weightedMean(out[c], pw.round.w.w, m);
      if (variance)
        moments.var = tavu::kernels::positiveVarAbout(out[c], pw.round.w.w, m,
                                                      moments.mean);
    }
  };
  // The variances of the rankings of a pattern that rankVectors() left
  // without, two in each pass.
  auto rankVariances = [&](PatternWork& pw, bool residual) {
    const std::size_t count = pw.round.scals.size() + (residual ? 1 : 0);
    auto at = [&](std::size_t k) {
      return residual && k == 0 ? &pw.round.residual
                                : &pw.round.scals[k - (residual ? 1 : 0)];
    };
    std::size_t k = 0;
    for (; k + 1 < count; k += 2)
      batch::rankVariances(at(k), at(k + 1), pw.round.w, pw.sums);
    if (k < count)
      at(k)->var = tavu::kernels::positiveVarAbout(at(k)->ranks, pw.round.w.w,
                                                   pw.round.w.n, at(k)->mean);
  };
  auto settleResidual = [&](PatternWork& pw) {
    if (pw.moments || pw.residualCov)
      pw.entry.residualVar = pw.round.residual.var;
    else
      pw.round.residual.var = pw.entry.residualVar;
  };
  auto scoreMember = [&](PatternWork& pw, std::size_t k, int thread,
                         batch::Round* vars) {
    const index_t j = (*pw.members)[k];
    batch::CandidateState& st = pw.entry.states[k];
    const std::size_t m = pw.m;
    std::uint32_t* kept =
        pw.entry.magnitudes ? pw.entry.magnitudes + k * m : nullptr;
    if (kept && !pw.fill) {
      batch::foldCandidate(static_cast<const std::uint32_t*>(kept), false,
                           nullptr, 0.0, pw.round, pw.sums, &st, vars);
      return;
    }
    std::vector<index_t> own(ownLen[j]);
    for (index_t q = 0; q < ownLen[j]; ++q) own[q] = ownAt[j][q] - 1;
    const index_t o = ownLen[j];
    const index_t dn = index_t(pw.drop().size());
    const std::size_t at = std::size_t(j) * std::size_t(n);
    if (maBuf[thread].empty()) maBuf[thread].resize(n > 0 ? n : 1);
    double* ma = maBuf[thread].data();
    bool ok = complete::ranksOutside(magnitudeData + at, n, own.data(), o,
                                     pw.drop().data(), dn, rowsOf(pw, thread),
                                     *rerank[thread], ma);
    if (kept) complete::twiceInto(ma, index_t(m), kept);
    if (pw.moments) {
      if (xrBuf[thread].empty()) xrBuf[thread].resize(n > 0 ? n : 1);
      double* xr = xrBuf[thread].data();
      ok = ok && complete::ranksOutside(
                     rankData + at, n, own.data(), o, pw.drop().data(), dn,
                     rowsOf(pw, thread), *rerank[thread], xr);
      st = batch::CandidateState();
      batch::candidateState(xr, ma, pw.round, pw.sums, &st);
    } else {
      batch::foldCandidate(ma, false, nullptr, 0.0, pw.round, pw.sums, &st);
    }
    if (!ok) forgedSet.store(true);
  };
  auto stopIfForged = [&]() {
    if (forged.load())
      Rcpp::stop("'evaluator' holds ranks that do not fit its missing rows");
    if (forgedSet.load())
      Rcpp::stop(
          "'candidates' is not a ranked candidate set (its ranks do not fit "
          "its missing rows)");
  };
  auto swapBuffers = [](PatternWork& pw, Spare& s) {
    pw.w.swap(s.w);
    pw.residual.swap(s.residual);
    pw.scals.swap(s.scals);
  };

  // A pattern of few candidates (usually one: the candidate that alone
  // misses those rows) is done whole by one thread, in that thread's
  // buffers, which stay in its cache: the patterns spread over the threads
  // with no wait between their steps. The others go step by step, each
  // step over the threads.
  const std::size_t kSolo = 16;
  std::vector<std::size_t> solo, staged;
  for (std::size_t g : busy)
    (work[g].members->size() <= kSolo ? solo : staged).push_back(g);
  {
    std::vector<Spare> own(solo.empty() ? 0 : nThreads);
    const std::size_t chunk = 16 * std::size_t(nThreads);
    for (std::size_t from = 0; from < solo.size(); from += chunk) {
      const std::size_t to = std::min(solo.size(), from + chunk);
      tavu::parallelFor(
          std::ptrdiff_t(to - from), nThreads,
          [&](std::ptrdiff_t t, int thread) {
            PatternWork& pw = work[solo[from + t]];
            swapBuffers(pw, own[thread]);
            prepare(pw, true);
            const bool residual = pw.moments || pw.residualCov;
            for (std::size_t v = residual ? 0 : 1; v <= pw.scals.size();
                 v += 2) {
              const std::size_t vs[2] = {v, v + 1};
              rankVectors(pw, vs, v < pw.scals.size() ? 2 : 1, thread, false);
            }
            // Folded from kept ranks, the first member's
            // passes also give the variances of the rankings.
            const bool fused = !pw.moments && !pw.fill && pw.entry.magnitudes &&
                               !pw.members->empty();
            if (fused)
              scoreMember(pw, 0, thread, &pw.round);
            else
              rankVariances(pw, residual);
            settleResidual(pw);
            for (std::size_t k = fused ? 1 : 0; k < pw.members->size(); ++k)
              scoreMember(pw, k, thread, nullptr);
            swapBuffers(pw, own[thread]);
          });
      stopIfForged();
      for (std::size_t b = from; b < to; ++b)
        done += index_t(work[solo[b]].members->size());
      between(done);
    }
  }

  // As many patterns at once as about 8 MB a thread of their rows and
  // rankings allow (at least one): each group of them costs three parallel
  // regions, whose start and end cost most on a busy machine, while the
  // buffers of a group are written afresh by the next, and should stay
  // close to the cache.
  const double budget = 8.0 * 1024 * 1024 * nThreads;
  std::vector<Spare> spares;
  for (std::size_t from = 0; from < staged.size();) {
    std::size_t to = from;
    double bytes = 0;
    while (to < staged.size() && (to == from || bytes < budget)) {
      const PatternWork& pw = work[staged[to]];
      const std::size_t ranked = (pw.moments || pw.residualCov ? 1 : 0) +
                                 (nScals - (pw.restart ? 0 : pw.firstScal));
      bytes += double(n) * 8.0 * double(2 + ranked);
      ++to;
    }
    for (std::size_t b = from; b < to && !spares.empty(); ++b) {
      swapBuffers(work[staged[b]], spares.back());
      spares.pop_back();
    }
    tavu::parallelFor(
        std::ptrdiff_t(to - from), nThreads,
        [&](std::ptrdiff_t t, int) { prepare(work[staged[from + t]], false); });
    std::vector<std::pair<std::size_t, std::size_t>> vectors;
    for (std::size_t b = from; b < to; ++b) {
      const PatternWork& pw = work[staged[b]];
      if (pw.moments || pw.residualCov) vectors.emplace_back(staged[b], 0);
      for (std::size_t k = 0; k < pw.scals.size(); ++k)
        vectors.emplace_back(staged[b], k + 1);
    }
    tavu::parallelFor(std::ptrdiff_t(vectors.size()), nThreads,
                      [&](std::ptrdiff_t t, int thread) {
                        rankVectors(work[vectors[t].first], &vectors[t].second,
                                    1, thread, true);
                      });
    stopIfForged();
    for (std::size_t b = from; b < to; ++b) settleResidual(work[staged[b]]);
    std::vector<std::pair<std::size_t, std::size_t>> tasks;
    for (std::size_t b = from; b < to; ++b)
      for (std::size_t k = 0; k < work[staged[b]].members->size(); ++k)
        tasks.emplace_back(staged[b], k);
    const index_t offset = done;
    batch::inChunks(
        index_t(tasks.size()), batch::chunkSize(n, nThreads), nThreads,
        [&](index_t t, int thread) {
          scoreMember(work[tasks[t].first], tasks[t].second, thread, nullptr);
        },
        [&](index_t upTo) { between(offset + upTo); });
    stopIfForged();
    done += index_t(tasks.size());
    // The buffers of these patterns go to the next ones.
    for (std::size_t b = from; b < to; ++b) {
      spares.emplace_back();
      swapBuffers(work[staged[b]], spares.back());
    }
    from = to;
  }

  // The scores, from the states.
  for (PatternWork& pw : work) {
    for (std::size_t k = 0; k < pw.members->size(); ++k)
      scores[(*pw.members)[k]] =
          pw.drop().size() == std::size_t(n)
              ? 0.0
              : batch::finalScore(pw.entry.states[k], pw.entry.residualVar);
  }

  // Only now, with every score formed, is the cache changed: the kept
  // patterns in their places, the new ones added, the others dropped.
  if (!sameSet) pc.entries.clear();
  for (PatternWork& pw : work) {
    pw.entry.residualId = residualId;
    pw.entry.scalIds = scalIds;
    pw.entry.current = true;
    if (pw.claimed)
      pw.node->second = std::move(pw.entry);
    else
      pc.entries[pw.ownDrop] = std::move(pw.entry);
  }
  for (auto it = pc.entries.begin(); it != pc.entries.end();) {
    if (!it->second.current) {
      it = pc.entries.erase(it);
    } else {
      it->second.current = false;
      ++it;
    }
  }
  if (!sameSet) pc.w.assign(wv, wv + n);
  pc.shared = shared;
  pc.ranksId = ranks;
  pc.magnitudesId = magnitudes;
  pc.missingId = missing;
  pc.valid = true;
  if (!nested) held.held = keep;
  return out;
  END_RCPP
}
