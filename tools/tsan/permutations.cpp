// Drives the permutation kernel of src/permutations.h from plain C++ on
// several OpenMP threads, for ThreadSanitizer, on a residual with missing
// elements, odd weights and more rows than one super block holds. Every
// column must have the bits of the batch scorer on the permuted residual's
// ranks, and the run on several threads those of the run on one. Exits
// non-zero on any difference; ThreadSanitizer reports races on its own.

#include "permutations.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace b = tavu::batch;
namespace pm = tavu::permutations;
using tavu::kernels::index_t;

namespace {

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

std::vector<double> magnitudeRanksOf(const std::vector<double>& x) {
  std::vector<double> a(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) a[i] = std::fabs(x[i]);
  return ranksOf(a);
}

}  // namespace

int main() {
  const index_t n = 40000;
  const int p = 7, scals = 3, B = 21;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;

  std::vector<double> r(n), w(n);
  std::vector<unsigned char> missing(n, 0);
  for (index_t i = 0; i < n; ++i) {
    r[i] = std::round(normal(rng) * 4.0);
    if (i % 29 == 4) {
      r[i] = std::nan("");
      missing[i] = 1;
    }
    w[i] = i % 11 == 0 ? 0.0 : std::fabs(normal(rng));
  }
  const std::vector<double> residual = ranksOf(r);
  std::vector<std::vector<double>> scal;
  for (int k = 0; k < scals; ++k) {
    std::vector<double> s(n);
    for (index_t i = 0; i < n; ++i) s[i] = normal(rng);
    scal.push_back(ranksOf(s));
  }
  std::vector<std::vector<std::uint32_t>> rk(p), mg(p);
  std::vector<b::StoredRanks> ranks(p), magnitudes(p);
  for (int j = 0; j < p; ++j) {
    std::vector<double> x(n);
    for (index_t i = 0; i < n; ++i)
      x[i] = j % 2 ? std::round(normal(rng)) : normal(rng);
    rk[j].resize(n);
    mg[j].resize(n);
    b::encodeRanks(ranksOf(x).data(), n, rk[j].data());
    b::encodeRanks(magnitudeRanksOf(x).data(), n, mg[j].data());
    ranks[j] = {rk[j].data(), nullptr};
    magnitudes[j] = {mg[j].data(), nullptr};
  }
  std::vector<int> perms(std::size_t(n) * B);
  std::vector<int> order(n);
  for (int k = 0; k < B; ++k) {
    for (index_t i = 0; i < n; ++i) order[i] = int(i) + 1;
    std::shuffle(order.begin(), order.end(), rng);
    std::copy(order.begin(), order.end(), perms.begin() + std::size_t(k) * n);
  }

  b::Weights weights = {w.data(), n, tavu::kernels::allCounted(w.data(), n)};
  pm::Job job;
  job.w = weights;
  for (const auto& s : scal) job.scals.push_back(s.data());
  job.residualRanks = residual.data();
  job.missing = missing.data();
  job.perms = perms.data();
  job.B = B;
  auto between = [](index_t) {};
  std::vector<double> one(std::size_t(p) * B), four(std::size_t(p) * B);
  pm::permutationScores(ranks, magnitudes, job, 1, one.data(), between);
  pm::permutationScores(ranks, magnitudes, job, 4, four.data(), between);
  int failures = 0;
  if (std::memcmp(one.data(), four.data(), one.size() * sizeof(double)) != 0) {
    std::printf("4 threads differ from 1\n");
    ++failures;
  }

  // Column k against the batch scorer on the permuted residual's ranks, as
  // tiedRanks() gives them.
  std::vector<double> rp(n), direct(p);
  for (int k = 0; k < B; ++k) {
    for (index_t i = 0; i < n; ++i)
      rp[i] = r[perms[std::size_t(k) * n + i] - 1];
    const std::vector<double> ranked = ranksOf(rp);
    b::Round round;
    round.w = weights;
    round.moments = round.residualCov = round.restart = true;
    round.residual = b::rankMoments(ranked.data(), weights);
    for (const auto& s : scal)
      round.scals.push_back(b::rankMoments(s.data(), weights));
    std::vector<b::CandidateState> states(p);
    b::scoreStored(ranks, magnitudes, round, 2, states.data(), direct.data(),
                   between);
    if (std::memcmp(direct.data(), one.data() + std::size_t(k) * p,
                    p * sizeof(double)) != 0) {
      std::printf("column %d differs from the batch scorer\n", k + 1);
      ++failures;
    }
  }
  std::printf("permutations: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
