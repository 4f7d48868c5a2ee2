// The .Call shims of the batch scorer. On R's main thread they check every
// argument (before any work), take the plain pointers that the kernels of
// batch.h read, run them in chunks, and between chunks report progress and
// give R the chance to stop the call on an interrupt. Nothing that the R
// side can see changes until a call has succeeded: neither the evaluator nor
// a ranked set's cache.
//
// R code can run during a call: the progress handler, an active binding in
// a set's cache, a finalizer at any allocation. It may change or drop what
// the call reads, so a call holds every R vector it reads from its start to
// its end (the evaluator's ranks as they were when it started: all scores
// are of that state), and it makes every R call that can fail through
// rCall() (arguments.h), so that an R error frees the call's scratch.

#include "batch.h"

#include <Rcpp.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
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
    c.real = tavu::realData(x) + offset;
  else
    c.integer = tavu::integerData(x) + offset;
  return c;
}

// The number of candidates of a matrix or a list, before any is checked.
R_xlen_t candidateCount(SEXP candidates) {
  return Rf_isMatrix(candidates) ? R_xlen_t(Rf_ncols(candidates))
                                 : Rf_xlength(candidates);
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
    tavu::refuseInteger64(candidates, "candidates");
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
    if (tavu::isInteger64(x)) tavu::stopInteger64(candidateLabel(names, j));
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
      tavu::refuseInteger64(w, "w");
      if (Rf_xlength(w) != n)
        Rcpp::stop("'w' must have the same length as the residual" +
                   lengths(Rf_xlength(w), n));
      values = tavu::realData(w);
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

// A single whole number in [0, `most`] from R (double or integer), or an
// error naming it.
double wholeNumber(SEXP x, const char* name, double most) {
  double v = NA_REAL;
  if (Rf_xlength(x) == 1 && TYPEOF(x) == REALSXP) v = REAL_ELT(x, 0);
  if (Rf_xlength(x) == 1 && TYPEOF(x) == INTSXP &&
      INTEGER_ELT(x, 0) != NA_INTEGER)
    v = INTEGER_ELT(x, 0);
  if (!(v >= 0 && v <= most && v == std::floor(v)))
    Rcpp::stop("%s must be a single whole number in [0, %.0f]", name, most);
  return v;
}

int threadCount(SEXP threads) {
  const double t = wholeNumber(threads, "'threads'", 1e6);
  return t < 1 ? 1 : int(t);
}

// Between chunks, on the main thread: progress to the R callback (if any),
// then a check for an interrupt, which unwinds the call.
class BetweenChunks {
 public:
  explicit BetweenChunks(SEXP progress) : progress(progress), reported(0) {}
  void operator()(index_t done) {
    if (progress != R_NilValue) {
      SEXP f = progress;
      const double amount = double(done - reported);
      tavu::rCall([f, amount] {
        SEXP a = PROTECT(Rf_ScalarReal(amount));
        SEXP call = PROTECT(Rf_lang2(f, a));
        Rf_eval(call, R_GlobalEnv);
        UNPROTECT(2);
        return R_NilValue;
      });
    }
    reported = done;
    Rcpp::checkUserInterrupt();
  }

 private:
  SEXP progress;
  index_t reported;
};

// The evaluator's ranks as they are when a call starts: the residual's, then
// every scal's, held by the call (in `vectors`, which the caller protects)
// so that R code run during the call cannot free them, whatever it does to
// the evaluator.
class EvaluatorRanks {
 public:
  explicit EvaluatorRanks(const ScalEvaluator& e)
      : vectors(tavu::newVector(VECSXP, 1 + R_xlen_t(e.scals().size()))) {
    SET_VECTOR_ELT(vectors, 0, e.residual());
    R_xlen_t k = 1;
    for (const Rcpp::NumericVector& s : e.scals())
      SET_VECTOR_ELT(vectors, k++, s);
    for (R_xlen_t j = 0; j < k; ++j) {
      SEXP v = VECTOR_ELT(vectors, j);
      ids.push_back(static_cast<const void*>(v));
      ranks.push_back(tavu::realData(v));
    }
  }
  index_t n() const { return Rf_xlength(VECTOR_ELT(vectors, 0)); }
  const double* residual() const { return ranks[0]; }
  const void* residualId() const { return ids[0]; }
  std::vector<const double*> scals(std::size_t first) const {
    return std::vector<const double*>(ranks.begin() + 1 + first, ranks.end());
  }
  std::vector<const void*> scalIds() const {
    return std::vector<const void*>(ids.begin() + 1, ids.end());
  }
  SEXP held() const { return vectors; }

 private:
  Rcpp::Shield<SEXP> vectors;
  std::vector<const void*> ids;
  std::vector<const double*> ranks;
};

// The residual's moments and those of the scals from `first` on, the scals'
// on up to `threads` threads.
tavu::batch::Round roundFor(const EvaluatorRanks& e,
                            const tavu::batch::Weights& w, std::size_t first,
                            int threads) {
  tavu::batch::Round round;
  round.w = w;
  round.moments = round.residualCov = round.restart = true;
  const std::vector<const double*> ranks = e.scals(first);
  round.scals.resize(ranks.size());
  // Task 0 is the residual, the others one scal each.
  const double* residual = e.residual();
  tavu::parallelFor(
      std::ptrdiff_t(ranks.size()) + 1, threads, [&](std::ptrdiff_t j, int) {
        if (j == 0)
          round.residual = tavu::batch::rankMoments(residual, w);
        else
          round.scals[j - 1] = tavu::batch::rankMoments(ranks[j - 1], w);
      });
  return round;
}

// What a ranked set keeps behind its external pointer: the cache. The R
// objects whose identity the cache stands for are the pointer's protected
// value, alive while the cache is, so that no other object can take their
// address.
struct HeldCache {
  tavu::batch::RoundCache cache;
};

void finalizeCache(SEXP xp) {
  delete static_cast<HeldCache*>(R_ExternalPtrAddr(xp));
  R_ClearExternalPtr(xp);
}

// The external pointer of the cache in `env`, or R_NilValue when there is
// none yet or it was lost to serialization (a saved set starts cold). The
// lookup is an R call that can fail (an active binding).
SEXP findCache(SEXP env) {
  if (TYPEOF(env) != ENVSXP)
    Rcpp::stop("'candidates' is not a ranked candidate set (no cache)");
  return tavu::rCall([env] {
    SEXP xp = Rf_findVarInFrame(env, Rf_install("state"));
    if (TYPEOF(xp) == EXTPTRSXP &&
        R_ExternalPtrTag(xp) == Rf_install("TAVU_round_cache") &&
        R_ExternalPtrAddr(xp) != nullptr)
      return xp;
    return R_NilValue;
  });
}

// Binds a new cache pointer in `env` (the caller holds it), once a call has
// succeeded. Binding is an R call that can fail (a locked environment); the
// pointer gets the cache's address only once it is bound, so that a failed
// binding leaves no pointer that would delete the cache a second time.
SEXP bindCache(SEXP env, std::unique_ptr<HeldCache>* fresh) {
  SEXP xp = tavu::rCall([env] {
    SEXP p = PROTECT(
        R_MakeExternalPtr(nullptr, Rf_install("TAVU_round_cache"), R_NilValue));
    R_RegisterCFinalizerEx(p, finalizeCache, TRUE);
    Rf_defineVar(Rf_install("state"), p, env);
    UNPROTECT(1);
    return p;
  });
  R_SetExternalPtrAddr(xp, fresh->release());
  return xp;
}

HeldCache& cacheOf(SEXP xp) {
  return *static_cast<HeldCache*>(R_ExternalPtrAddr(xp));
}

// The stored columns of a ranked set, checked against its n and p: the
// product n * p is formed only where it cannot overflow.
std::vector<tavu::batch::StoredRanks> storedColumns(SEXP v, index_t n,
                                                    index_t p,
                                                    const char* what) {
  const bool narrow = tavu::batch::narrowRanks(n);
  const bool fits = p == 0 || n <= R_XLEN_T_MAX / p;
  if (TYPEOF(v) != (narrow ? INTSXP : REALSXP) || !fits ||
      Rf_xlength(v) != R_xlen_t(n) * R_xlen_t(p))
    Rcpp::stop(
        "'candidates' is not a ranked candidate set: its %s (%s of length "
        "%.0f) do not fit its n = %.0f and p = %.0f",
        what, Rf_type2char(TYPEOF(v)), double(Rf_xlength(v)), double(n),
        double(p));
  std::vector<tavu::batch::StoredRanks> out(p);
  if (p == 0) return out;
  const std::uint32_t* narrowData =
      narrow ? reinterpret_cast<const std::uint32_t*>(tavu::integerData(v))
             : nullptr;
  const double* wideData = narrow ? nullptr : tavu::realData(v);
  for (index_t j = 0; j < p; ++j) {
    out[j].narrow = narrow ? narrowData + std::size_t(j) * n : nullptr;
    out[j].wide = narrow ? nullptr : wideData + std::size_t(j) * n;
  }
  return out;
}

// Whether a stored column holds ranks of n values: each in [1, n], stored
// as twice the rank in 32 bits, and (a sum that every tie-averaged ranking
// of n values has) twice their sum n * (n + 1). The wide form, from 2^31
// values on, is checked for the range only.
bool holdsRanks(const tavu::batch::StoredRanks& s, index_t n) {
  if (s.narrow) {
    const std::uint32_t top = std::uint32_t(2 * n);
    std::uint64_t sum = 0;
    int ok = 1;
    for (index_t i = 0; i < n; ++i) {
      const std::uint32_t v = s.narrow[i];
      ok &= (v >= 2) & (v <= top);
      sum += v;
    }
    return ok && sum == std::uint64_t(n) * std::uint64_t(n + 1);
  }
  const double top = double(n);
  int ok = 1;
  for (index_t i = 0; i < n; ++i) ok &= (s.wide[i] >= 1.0) & (s.wide[i] <= top);
  return ok != 0;
}

// The stored ranks of a set checked in one pass over them, a column a task:
// a set whose ranks were altered is refused, naming the column, rather than
// scored as if they were ranks.
void checkStored(const std::vector<tavu::batch::StoredRanks>& columns,
                 index_t n, int threads, const char* what) {
  std::vector<char> bad(columns.size(), 0);
  tavu::parallelFor(std::ptrdiff_t(columns.size()), threads,
                    [&](std::ptrdiff_t j, int) {
                      bad[j] = holdsRanks(columns[j], n) ? 0 : 1;
                    });
  for (std::size_t j = 0; j < columns.size(); ++j)
    if (bad[j])
      Rcpp::stop(
          "'candidates' is not a ranked candidate set: the %s of candidate "
          "%.0f are not the ranks of %.0f values",
          what, double(j + 1), double(n));
}

}  // namespace

SEXP TAVU_scoreCandidates(SEXP evaluator, SEXP candidates, SEXP w, SEXP threads,
                          SEXP progress) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  const EvaluatorRanks ranks(e);
  const int nThreads = threadCount(threads);
  Rcpp::Shield<SEXP> out(tavu::newVector(REALSXP, candidateCount(candidates)));
  R_xlen_t n = ranks.n();
  const std::vector<tavu::batch::Column> columns =
      candidateColumns(candidates, &n, "the residual");
  const BatchWeights weights(w, n);
  const tavu::batch::Round round = roundFor(ranks, weights.get(), 0, nThreads);
  BetweenChunks between(progress);
  tavu::batch::scoreColumns(columns, round, NA_INTEGER, NA_REAL, nThreads,
                            tavu::realData(out), between);
  return out;
  END_RCPP
}

SEXP TAVU_rankCandidates(SEXP candidates, SEXP threads, SEXP progress) {
  BEGIN_RCPP
  const int nThreads = threadCount(threads);
  R_xlen_t n = -1;
  const std::vector<tavu::batch::Column> columns =
      candidateColumns(candidates, &n, "candidate 1");
  if (n < 0) n = 0;
  const index_t p = index_t(columns.size());
  const bool narrow = tavu::batch::narrowRanks(n);
  if (p > 0 && n > R_XLEN_T_MAX / p)
    Rcpp::stop("%.0f candidates of %.0f values are more than a vector holds",
               double(p), double(n));
  const R_xlen_t len = R_xlen_t(n) * R_xlen_t(p);
  const SEXPTYPE type = narrow ? INTSXP : REALSXP;
  Rcpp::Shield<SEXP> result(tavu::rCall([n, len, type] {
    const char* names[] = {"n", "ranks", "magnitudes", ""};
    SEXP r = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(r, 0, Rf_ScalarReal(double(n)));
    SET_VECTOR_ELT(r, 1, Rf_allocVector(type, len));
    SET_VECTOR_ELT(r, 2, Rf_allocVector(type, len));
    UNPROTECT(1);
    return r;
  }));
  SEXP ranks = VECTOR_ELT(result, 1);
  SEXP magnitudes = VECTOR_ELT(result, 2);
  std::uint32_t* rn = nullptr;
  std::uint32_t* mn = nullptr;
  double* rw = nullptr;
  double* mw = nullptr;
  if (narrow) {
    rn = reinterpret_cast<std::uint32_t*>(tavu::integerData(ranks));
    mn = reinterpret_cast<std::uint32_t*>(tavu::integerData(magnitudes));
  } else {
    rw = tavu::realData(ranks);
    mw = tavu::realData(magnitudes);
  }
  BetweenChunks between(progress);
  tavu::batch::rankColumns(columns, n, NA_INTEGER, NA_REAL, nThreads, rn, mn,
                           rw, mw, between);
  return result;
  END_RCPP
}

SEXP TAVU_scoreRanked(SEXP evaluator, SEXP ranks, SEXP magnitudes, SEXP nSEXP,
                      SEXP pSEXP, SEXP cache, SEXP w, SEXP threads,
                      SEXP progress) {
  BEGIN_RCPP
  const ScalEvaluator& e = tavu::evaluatorFromPointer(evaluator, "evaluator");
  const EvaluatorRanks held(e);
  const R_xlen_t n = held.n();
  // Whole numbers that a double holds exactly; the product is checked
  // against the storage below.
  const double most = 4503599627370496.0;  // 2^52
  const index_t stored =
      index_t(wholeNumber(nSEXP, "the length n of 'candidates'", most));
  const index_t p =
      index_t(wholeNumber(pSEXP, "the count p of 'candidates'", most));
  if (p > 0 && stored != n)
    Rcpp::stop(
        "the candidates in 'candidates' must have the same length as the "
        "residual" +
        lengths(stored, n));
  const int nThreads = threadCount(threads);
  // The cache's pointer is held, so that R code run during the call cannot
  // have it collected. A set without one gets its cache bound only when the
  // call succeeds: a refused call leaves the set as it was.
  Rcpp::Shield<SEXP> found(findCache(cache));
  const std::vector<tavu::batch::StoredRanks> rankCols =
      storedColumns(ranks, n, p, "ranks");
  const std::vector<tavu::batch::StoredRanks> magnitudeCols =
      storedColumns(magnitudes, n, p, "magnitudes");
  Rcpp::Shield<SEXP> keep(tavu::newVector(VECSXP, 3));
  Rcpp::Shield<SEXP> out(tavu::newVector(REALSXP, R_xlen_t(p)));
  SET_VECTOR_ELT(keep, 0, ranks);
  SET_VECTOR_ELT(keep, 1, magnitudes);
  SET_VECTOR_ELT(keep, 2, held.held());
  const BatchWeights weights(w, n);
  std::unique_ptr<HeldCache> fresh;
  if (found == R_NilValue) fresh.reset(new HeldCache());
  HeldCache& c = fresh ? *fresh : cacheOf(found);

  // Stored ranks are checked once per storage: the cache holds the vectors
  // that passed.
  const bool known = c.cache.valid && c.cache.ranksId == ranks &&
                     c.cache.magnitudesId == magnitudes;
  if (!known) {
    checkStored(rankCols, n, nThreads, "ranks");
    checkStored(magnitudeCols, n, nThreads, "magnitude ranks");
  }

  std::vector<const void*> scalIds = held.scalIds();
  const void* residualId = held.residualId();
  const tavu::batch::Plan plan = tavu::batch::planRound(
      c.cache, ranks, magnitudes, weights.get().w, n, residualId, scalIds, p);
  tavu::batch::Round round =
      roundFor(held, weights.get(), plan.firstScal, nThreads);
  round.moments = plan.moments;
  round.residualCov = plan.residualCov;
  round.restart = plan.restart;

  // The round works on a copy of the states, so that an interrupted or
  // failed call leaves the cache as it was.
  std::vector<tavu::batch::CandidateState> states =
      plan.moments ? std::vector<tavu::batch::CandidateState>(p)
                   : c.cache.states;
  BetweenChunks between(progress);
  tavu::batch::scoreStored(rankCols, magnitudeCols, round, nThreads,
                           states.data(), tavu::realData(out), between);

  // Only the binding of a new cache can fail from here on; the pointer's
  // protected value is set in place, and the rest is plain memory.
  SEXP xp = found;
  if (fresh) xp = bindCache(cache, &fresh);
  Rcpp::Shield<SEXP> bound(xp);
  R_SetExternalPtrProtected(bound, keep);
  tavu::batch::RoundCache& rc = c.cache;
  // Should copying the weights fail, the cache is only forgotten.
  rc.valid = false;
  rc.states.swap(states);
  rc.w.assign(weights.get().w, weights.get().w + n);
  rc.ranksId = ranks;
  rc.magnitudesId = magnitudes;
  rc.residualId = residualId;
  rc.scalIds.swap(scalIds);
  rc.valid = true;
  return out;
  END_RCPP
}
