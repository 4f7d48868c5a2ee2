// The .Call shims of the batch scorer. On R's main thread they check every
// argument (before any work), take the plain pointers that the kernels of
// batch.h read, run them in chunks, and between chunks report progress and
// give R the chance to stop the call on an interrupt. Nothing that the R
// side can see changes until a call has succeeded: neither the evaluator nor
// a ranked set's cache.

#include "batch.h"

#include <Rcpp.h>

#include <string>
#include <vector>

#include "evaluator_handle.h"
#include "routines.h"

namespace {

using tavu::batch::index_t;

// How an error names candidate j: by its name when it has one, else by its
// position (from 1).
std::string candidateLabel(SEXP names, R_xlen_t j) {
  if (names != R_NilValue && TYPEOF(names) == STRSXP && Rf_xlength(names) > j) {
    SEXP nm = STRING_ELT(names, j);
    if (nm != NA_STRING && CHAR(nm)[0] != '\0')
      return "candidate '" + std::string(CHAR(nm)) + "'";
  }
  return "candidate " + std::to_string(static_cast<long long>(j + 1));
}

std::string typeName(SEXP x) {
  if (Rf_isFactor(x)) return "a factor";
  return Rf_type2char(TYPEOF(x));
}

bool numericType(SEXP x) {
  const int t = TYPEOF(x);
  return (t == REALSXP || t == INTSXP || t == LGLSXP) && !Rf_isFactor(x);
}

std::string lengths(R_xlen_t a, R_xlen_t b) {
  return " (" + std::to_string(static_cast<long long>(a)) + " vs " +
         std::to_string(static_cast<long long>(b)) + ")";
}

tavu::batch::Column columnOf(SEXP x, R_xlen_t offset) {
  tavu::batch::Column c = {nullptr, nullptr};
  if (TYPEOF(x) == REALSXP)
    c.real = REAL(x) + offset;
  else if (TYPEOF(x) == INTSXP)
    c.integer = INTEGER(x) + offset;
  else
    c.integer = LOGICAL(x) + offset;
  return c;
}

// The columns of a numeric matrix or the elements of a list, each checked for
// type and length. With n < 0 the first candidate sets the length.
std::vector<tavu::batch::Column> candidateColumns(SEXP candidates, R_xlen_t* n,
                                                  const char* against) {
  std::vector<tavu::batch::Column> columns;
  if (Rf_isMatrix(candidates)) {
    if (!numericType(candidates))
      Rcpp::stop("'candidates' must be a numeric matrix, not " +
                 typeName(candidates));
    const R_xlen_t rows = Rf_nrows(candidates);
    const R_xlen_t cols = Rf_ncols(candidates);
    if (*n < 0) *n = rows;
    if (rows != *n && cols > 0)
      Rcpp::stop("the columns of 'candidates' must have the same length as " +
                 std::string(against) + lengths(rows, *n));
    columns.reserve(cols);
    for (R_xlen_t j = 0; j < cols; ++j)
      columns.push_back(columnOf(candidates, j * rows));
    return columns;
  }
  if (TYPEOF(candidates) != VECSXP)
    Rcpp::stop("'candidates' must be a numeric matrix or a list");
  const R_xlen_t p = Rf_xlength(candidates);
  SEXP names = Rf_getAttrib(candidates, R_NamesSymbol);
  for (R_xlen_t j = 0; j < p; ++j) {
    SEXP x = VECTOR_ELT(candidates, j);
    if (!numericType(x))
      Rcpp::stop(candidateLabel(names, j) +
                 " must be a double, integer or logical vector, not " +
                 typeName(x));
    if (*n < 0) {
      *n = Rf_xlength(x);
      against = "candidate 1";
    }
    if (Rf_xlength(x) != *n)
      Rcpp::stop(candidateLabel(names, j) + " must have the same length as " +
                 against + lengths(Rf_xlength(x), *n));
  }
  // Pointers only once every element has passed, so that a refused batch
  // has cost nothing.
  columns.reserve(p);
  for (R_xlen_t j = 0; j < p; ++j)
    columns.push_back(columnOf(VECTOR_ELT(candidates, j), 0));
  return columns;
}

// The weights: those given, or unit weights for NULL.
class BatchWeights {
 public:
  BatchWeights(SEXP w, R_xlen_t n) : unit() {
    if (w == R_NilValue) {
      unit.assign(n, 1.0);
      values = unit.data();
    } else {
      if (TYPEOF(w) != REALSXP) Rcpp::stop("'w' must be a double vector");
      if (Rf_xlength(w) != n)
        Rcpp::stop("'w' must have the same length as the residual" +
                   lengths(Rf_xlength(w), n));
      values = REAL(w);
    }
    weights.w = values;
    weights.n = n;
    weights.every = tavu::kernels::allCounted(values, n);
  }
  const tavu::batch::Weights& get() const { return weights; }

 private:
  std::vector<double> unit;
  const double* values;
  tavu::batch::Weights weights;
};

int threadCount(SEXP threads) {
  const int t = Rcpp::as<int>(threads);
  return t < 1 ? 1 : t;
}

// Between chunks, on the main thread: progress to the R callback (if any),
// then a check for an interrupt, which unwinds the call.
class BetweenChunks {
 public:
  explicit BetweenChunks(SEXP progress) : progress(progress), reported(0) {}
  void operator()(index_t done) {
    if (progress != R_NilValue) {
      Rcpp::Function report(progress);
      report(double(done - reported));
    }
    reported = done;
    Rcpp::checkUserInterrupt();
  }

 private:
  SEXP progress;
  index_t reported;
};

// The residual's moments and those of the evaluator's scals from `first` on,
// the scals' on up to `threads` threads.
tavu::batch::Round roundFor(const ScalEvaluator& e,
                            const tavu::batch::Weights& w, std::size_t first,
                            int threads) {
  tavu::batch::Round round;
  round.w = w;
  round.moments = round.residualCov = round.restart = true;
  std::vector<const double*> ranks;
  std::size_t k = 0;
  for (const Rcpp::NumericVector& s : e.scals())
    if (k++ >= first) ranks.push_back(s.begin());
  round.scals.resize(ranks.size());
  // Task 0 is the residual, the others one scal each.
  const double* residual = e.residual().begin();
  tavu::parallelFor(
      std::ptrdiff_t(ranks.size()) + 1, threads, [&](std::ptrdiff_t j, int) {
        if (j == 0)
          round.residual = tavu::batch::rankMoments(residual, w);
        else
          round.scals[j - 1] = tavu::batch::rankMoments(ranks[j - 1], w);
      });
  return round;
}

// What a ranked set keeps behind its external pointer: the cache, and the R
// objects whose identity the cache stands for, held alive so that no other
// object can take their address.
struct HeldCache {
  tavu::batch::RoundCache cache;
  Rcpp::List held;
};

void finalizeCache(SEXP xp) {
  delete static_cast<HeldCache*>(R_ExternalPtrAddr(xp));
  R_ClearExternalPtr(xp);
}

SEXP cacheTag() { return Rf_install("TAVU_round_cache"); }

// The cache in `env`, made there if it is missing or was lost to
// serialization (a saved set starts cold).
HeldCache& cacheIn(SEXP env) {
  if (TYPEOF(env) != ENVSXP)
    Rcpp::stop("'candidates' is not a ranked candidate set (no cache)");
  SEXP sym = Rf_install("state");
  SEXP xp = Rf_findVarInFrame(env, sym);
  if (TYPEOF(xp) == EXTPTRSXP && R_ExternalPtrTag(xp) == cacheTag() &&
      R_ExternalPtrAddr(xp) != nullptr)
    return *static_cast<HeldCache*>(R_ExternalPtrAddr(xp));
  HeldCache* c = new HeldCache();
  xp = PROTECT(R_MakeExternalPtr(c, cacheTag(), R_NilValue));
  R_RegisterCFinalizerEx(xp, finalizeCache, TRUE);
  Rf_defineVar(sym, xp, env);
  UNPROTECT(1);
  return *c;
}

// The stored columns of a ranked set, checked against its n and p.
std::vector<tavu::batch::StoredRanks> storedColumns(SEXP v, index_t n,
                                                    index_t p,
                                                    const char* what) {
  const bool narrow = tavu::batch::narrowRanks(n);
  if (TYPEOF(v) != (narrow ? INTSXP : REALSXP) ||
      Rf_xlength(v) != R_xlen_t(n) * R_xlen_t(p))
    Rcpp::stop(std::string("'candidates' is not a ranked candidate set (its ") +
               what + " do not fit n and p)");
  std::vector<tavu::batch::StoredRanks> out(p);
  for (index_t j = 0; j < p; ++j) {
    out[j].narrow = nullptr;
    out[j].wide = nullptr;
    if (narrow)
      out[j].narrow =
          reinterpret_cast<const std::uint32_t*>(INTEGER(v)) + j * n;
    else
      out[j].wide = REAL(v) + j * n;
  }
  return out;
}

}  // namespace

SEXP TAVU_scoreCandidates(SEXP evaluator, SEXP candidates, SEXP w, SEXP threads,
                          SEXP progress) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  R_xlen_t n = e.residual().size();
  const std::vector<tavu::batch::Column> columns =
      candidateColumns(candidates, &n, "the residual");
  const BatchWeights weights(w, n);
  const int nThreads = threadCount(threads);
  const tavu::batch::Round round = roundFor(e, weights.get(), 0, nThreads);
  Rcpp::NumericVector out(columns.size());
  BetweenChunks between(progress);
  tavu::batch::scoreColumns(columns, round, NA_INTEGER, NA_REAL, nThreads,
                            out.begin(), between);
  return out;
  END_RCPP
}

SEXP TAVU_rankCandidates(SEXP candidates, SEXP threads, SEXP progress) {
  BEGIN_RCPP
  R_xlen_t n = -1;
  const std::vector<tavu::batch::Column> columns =
      candidateColumns(candidates, &n, "candidate 1");
  if (n < 0) n = 0;
  const index_t p = index_t(columns.size());
  const bool narrow = tavu::batch::narrowRanks(n);
  const R_xlen_t len = R_xlen_t(n) * R_xlen_t(p);
  Rcpp::RObject ranks = Rf_allocVector(narrow ? INTSXP : REALSXP, len);
  Rcpp::RObject magnitudes = Rf_allocVector(narrow ? INTSXP : REALSXP, len);
  std::uint32_t* rn = nullptr;
  std::uint32_t* mn = nullptr;
  double* rw = nullptr;
  double* mw = nullptr;
  if (narrow) {
    rn = reinterpret_cast<std::uint32_t*>(INTEGER(ranks));
    mn = reinterpret_cast<std::uint32_t*>(INTEGER(magnitudes));
  } else {
    rw = REAL(ranks);
    mw = REAL(magnitudes);
  }
  BetweenChunks between(progress);
  tavu::batch::rankColumns(columns, n, NA_INTEGER, NA_REAL,
                           threadCount(threads), rn, mn, rw, mw, between);
  return Rcpp::List::create(Rcpp::Named("n") = double(n),
                            Rcpp::Named("ranks") = ranks,
                            Rcpp::Named("magnitudes") = magnitudes);
  END_RCPP
}

SEXP TAVU_scoreRanked(SEXP evaluator, SEXP ranks, SEXP magnitudes, SEXP nSEXP,
                      SEXP pSEXP, SEXP cache, SEXP w, SEXP threads,
                      SEXP progress) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  const R_xlen_t n = e.residual().size();
  const double setN = Rcpp::as<double>(nSEXP);
  const double setP = Rcpp::as<double>(pSEXP);
  if (!(setN >= 0 && setP >= 0) || setN != double(R_xlen_t(setN)) ||
      setP != double(R_xlen_t(setP)))
    Rcpp::stop("'candidates' is not a ranked candidate set (bad n or p)");
  const index_t stored = index_t(setN);
  const index_t p = index_t(setP);
  if (p > 0 && stored != n)
    Rcpp::stop(
        "the candidates in 'candidates' must have the same length as the "
        "residual" +
        lengths(stored, n));
  const std::vector<tavu::batch::StoredRanks> rankCols =
      storedColumns(ranks, n, p, "ranks");
  const std::vector<tavu::batch::StoredRanks> magnitudeCols =
      storedColumns(magnitudes, n, p, "magnitudes");
  const BatchWeights weights(w, n);
  const int nThreads = threadCount(threads);
  HeldCache& held = cacheIn(cache);

  std::vector<const void*> scalIds;
  for (const Rcpp::NumericVector& s : e.scals())
    scalIds.push_back(static_cast<const void*>(SEXP(s)));
  const void* residualId = static_cast<const void*>(SEXP(e.residual()));
  const tavu::batch::Plan plan =
      tavu::batch::planRound(held.cache, ranks, magnitudes, weights.get().w, n,
                             residualId, scalIds, p);
  tavu::batch::Round round =
      roundFor(e, weights.get(), plan.firstScal, nThreads);
  round.moments = plan.moments;
  round.residualCov = plan.residualCov;
  round.restart = plan.restart;

  // The round works on a copy of the states, so that an interrupted or
  // failed call leaves the cache as it was.
  std::vector<tavu::batch::CandidateState> states =
      plan.moments ? std::vector<tavu::batch::CandidateState>(p)
                   : held.cache.states;
  Rcpp::NumericVector out(p);
  BetweenChunks between(progress);
  tavu::batch::scoreStored(rankCols, magnitudeCols, round, nThreads,
                           states.data(), out.begin(), between);

  Rcpp::List keep(2 + scalIds.size());
  keep[0] = ranks;
  keep[1] = magnitudes;
  R_xlen_t k = 2;
  for (const Rcpp::NumericVector& s : e.scals()) keep[k++] = s;
  keep.push_back(e.residual());
  tavu::batch::RoundCache& c = held.cache;
  c.states.swap(states);
  c.w.assign(weights.get().w, weights.get().w + n);
  c.ranksId = ranks;
  c.magnitudesId = magnitudes;
  c.residualId = residualId;
  c.scalIds.swap(scalIds);
  c.valid = true;
  held.held = keep;
  return out;
  END_RCPP
}
