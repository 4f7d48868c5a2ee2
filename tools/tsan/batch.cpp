// Drives the batch kernels of src/batch.h from plain C++ on several OpenMP
// threads, for ThreadSanitizer: raw columns (doubles read in place and
// integers converted per thread), ranking into stored form, and ranked rounds
// that reuse and extend their per-candidate states. Every result must also
// have the bits of the one-thread run. Exits non-zero on any difference;
// ThreadSanitizer reports races on its own.

#include "batch.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace b = tavu::batch;
using tavu::kernels::index_t;

namespace {

const int kNaInteger = -2147483647 - 1;

std::vector<double> ranksOf(const std::vector<double>& x) {
  const index_t n = index_t(x.size());
  std::vector<double> out(n);
  tavu::RankScratch s(n);
  s.withIndices([&](auto* ia, auto* ib) {
    return tavu::kernels::tiedRanks(x.data(), n, out.data(), s.keyBuffer(), ia,
                                    ib, tavu::kernels::Identity());
  });
  return out;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Data {
  index_t n;
  std::vector<std::vector<double>> real;
  std::vector<std::vector<int>> integer;
  std::vector<double> w, residual;
  std::vector<std::vector<double>> scals;
};

Data makeData(index_t n, int p, int scals, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> small(-3, 3);
  Data d;
  d.n = n;
  for (int j = 0; j < p; ++j) {
    std::vector<double> x(n);
    for (index_t i = 0; i < n; ++i) {
      x[i] = (j % 3 == 0) ? std::round(normal(rng)) : normal(rng);
      if (i % 17 == 3) x[i] = std::nan("");
    }
    d.real.push_back(x);
    std::vector<int> v(n);
    for (index_t i = 0; i < n; ++i)
      v[i] = i % 13 == 5 ? kNaInteger : small(rng);
    d.integer.push_back(v);
  }
  d.w.resize(n);
  for (index_t i = 0; i < n; ++i)
    d.w[i] = i % 7 == 0 ? 0.0 : std::fabs(normal(rng));
  std::vector<double> r(n);
  for (index_t i = 0; i < n; ++i) r[i] = normal(rng);
  d.residual = ranksOf(r);
  for (int k = 0; k < scals; ++k) {
    for (index_t i = 0; i < n; ++i) r[i] = normal(rng);
    d.scals.push_back(ranksOf(r));
  }
  return d;
}

b::Round roundOf(const Data& d, const b::Weights& w, const double* residual,
                 std::size_t firstScal, std::size_t scals) {
  b::Round round;
  round.w = w;
  round.residual = b::rankMoments(residual, w);
  round.moments = round.residualCov = round.restart = true;
  for (std::size_t k = firstScal; k < scals; ++k)
    round.scals.push_back(b::rankMoments(d.scals[k].data(), w));
  return round;
}

int failures = 0;

void expectSame(const std::vector<double>& a, const std::vector<double>& b,
                const char* what, int threads) {
  if (!sameBits(a, b)) {
    std::fprintf(stderr, "check-tsan: %s differs on %d threads\n", what,
                 threads);
    ++failures;
  }
}

void run(const Data& d, int threads) {
  const index_t n = d.n;
  const b::Weights w = {d.w.data(), n,
                        tavu::kernels::allCounted(d.w.data(), n)};
  const double naReal = std::nan("");
  std::vector<b::Column> columns;
  for (std::size_t j = 0; j < d.real.size(); ++j) {
    columns.push_back({d.real[j].data(), nullptr});
    columns.push_back({nullptr, d.integer[j].data()});
  }
  const index_t p = index_t(columns.size());
  auto between = [](index_t) {};

  // Raw columns against all scals, on one thread and on `threads`.
  const b::Round all = roundOf(d, w, d.residual.data(), 0, d.scals.size());
  std::vector<double> one(p), many(p);
  b::scoreColumns(columns, all, kNaInteger, naReal, 1, one.data(), between);
  b::scoreColumns(columns, all, kNaInteger, naReal, threads, many.data(),
                  between);
  expectSame(one, many, "raw scores", threads);

  // Ranking into stored form.
  std::vector<std::uint32_t> rk(std::size_t(n) * p), mg(std::size_t(n) * p);
  std::vector<std::uint32_t> rk1(rk.size()), mg1(mg.size());
  b::rankColumns(columns, n, kNaInteger, naReal, threads, rk.data(), mg.data(),
                 nullptr, nullptr, between);
  b::rankColumns(columns, n, kNaInteger, naReal, 1, rk1.data(), mg1.data(),
                 nullptr, nullptr, between);
  if (rk != rk1 || mg != mg1) {
    std::fprintf(stderr, "check-tsan: stored ranks differ\n");
    ++failures;
  }
  std::vector<b::StoredRanks> sr(p), sm(p);
  for (index_t j = 0; j < p; ++j) {
    sr[j] = {rk.data() + j * n, nullptr};
    sm[j] = {mg.data() + j * n, nullptr};
  }

  // A ranked first round without the last scal, then a later round that
  // folds in only the last scal against a new residual: the scores of the
  // raw round.
  const std::size_t last = d.scals.size() - 1;
  std::vector<b::CandidateState> states(p);
  std::vector<double> first(p), later(p);
  b::Round r1 = roundOf(d, w, d.scals[last].data(), 0, last);
  b::scoreStored(sr, sm, r1, threads, states.data(), first.data(), between);
  b::Round r2 = roundOf(d, w, d.residual.data(), last, last + 1);
  r2.moments = false;
  r2.restart = false;
  b::scoreStored(sr, sm, r2, threads, states.data(), later.data(), between);
  expectSame(one, later, "later ranked round", threads);
}

}  // namespace

int main() {
  const index_t sizes[] = {17, 300, 5000};
  unsigned seed = 1;
  for (index_t n : sizes)
    for (int threads : {2, 4}) run(makeData(n, 12, 11, seed++), threads);
  if (failures) return 1;
  std::printf("check-tsan: batch kernels agree on 1, 2 and 4 threads\n");
  return 0;
}
