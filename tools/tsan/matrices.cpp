// Drives the matrix kernel of src/matrices.h from plain C++ on several
// OpenMP threads, for ThreadSanitizer: dense and compressed sparse columns,
// square and cross forms, each statistic with and without missing values
// left out, in vectors of four (where the processor has them) and of two.
// Every matrix must have the bits of the one-thread run, and each entry of
// the smaller ones those of the two-vector kernel on its two columns
// (written out dense). Exits non-zero on any difference; ThreadSanitizer
// reports races on its own.

#include "matrices.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "moments.h"
#include "rank_scratch.h"
#include "ranks.h"

using tavu::kernels::index_t;

namespace {

struct Sparse {
  std::vector<int> rows, starts;
  std::vector<double> values;
};

// n x p values, mostly zeros in sparse ones, with ties, infinities and NaN
// in some columns.
std::vector<double> makeMatrix(index_t n, index_t p, bool sparse, bool nan,
                               std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<double> x(n * p);
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < n; ++i) {
      double v = j % 3 == 0 ? std::round(normal(rng)) : normal(rng);
      if (sparse && unit(rng) < 0.8) v = 0.0;
      if (nan && j % 4 == 1 && unit(rng) < 0.05) v = std::nan("");
      if (j % 5 == 2 && unit(rng) < 0.02) v = INFINITY;
      x[i + j * n] = v;
    }
  return x;
}

Sparse compress(const std::vector<double>& x, index_t n, index_t p) {
  Sparse s;
  s.starts.push_back(0);
  for (index_t j = 0; j < p; ++j) {
    for (index_t i = 0; i < n; ++i)
      if (x[i + j * n] != 0.0) {
        s.rows.push_back(int(i));
        s.values.push_back(x[i + j * n]);
      }
    s.starts.push_back(int(s.rows.size()));
  }
  return s;
}

std::vector<double> ranksOf(const double* x, index_t n) {
  std::vector<double> out(n);
  if (n == 0) return out;
  tavu::RankScratch s(n);
  s.withIndices([&](auto* ia, auto* ib) {
    return tavu::kernels::tiedRanks(x, n, out.data(), s.keyBuffer(), ia, ib,
                                    tavu::kernels::Identity());
  });
  return out;
}

// The two-vector statistic of columns a and b, without missing rows when
// naRm.
double pairwise(tavu::PairStatistic stat, const double* a, const double* b,
                const double* w, index_t n, bool naRm) {
  std::vector<double> u, v, ww;
  for (index_t i = 0; i < n; ++i) {
    if (naRm && (std::isnan(a[i]) || std::isnan(b[i]) || std::isnan(w[i])))
      continue;
    u.push_back(a[i]);
    v.push_back(b[i]);
    ww.push_back(w[i]);
  }
  const index_t m = index_t(u.size());
  if (stat == tavu::PairStatistic::Cov)
    return tavu::kernels::weightedCov(u.data(), v.data(), ww.data(), m);
  if (stat == tavu::PairStatistic::R)
    return tavu::kernels::weightedR(u.data(), v.data(), ww.data(), m);
  const std::vector<double> ru = ranksOf(u.data(), m),
                            rv = ranksOf(v.data(), m);
  return tavu::kernels::weightedR(ru.data(), rv.data(), ww.data(), m);
}

// Same number, NaN of either payload taken as one.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit;
  int failures = 0, runs = 0;
  // The pair sums take the rows of the fourth shape in several blocks and
  // the tasks of the fifth in several groups; the entries of these two are
  // checked against the one-thread run only.
  const index_t shapes[][3] = {
      {300, 37, 5}, {1000, 20, 33}, {65, 3, 1}, {50001, 40, 3}, {150, 760, 5}};
  for (const auto& shape : shapes)
    for (int sparse = 0; sparse < 2; ++sparse)
      for (int nan = 0; nan < 2; ++nan) {
        const index_t n = shape[0], p = shape[1], q = shape[2];
        const bool entries = n * p <= 40000;
        const std::vector<double> x = makeMatrix(n, p, sparse, nan, rng);
        const std::vector<double> y = makeMatrix(n, q, sparse, false, rng);
        std::vector<double> w(n);
        for (index_t i = 0; i < n; ++i)
          w[i] = i % 9 == 0 ? 0.0 : i % 11 == 0 ? -0.5 : unit(rng);
        const Sparse sx = compress(x, n, p), sy = compress(y, n, q);
        tavu::Columns cx{n, p, x.data(), nullptr, nullptr, nullptr};
        tavu::Columns cy{n, q, y.data(), nullptr, nullptr, nullptr};
        if (sparse) {
          cx = tavu::Columns{n,
                             p,
                             nullptr,
                             sx.rows.data(),
                             sx.starts.data(),
                             sx.values.data()};
          cy = tavu::Columns{n,
                             q,
                             nullptr,
                             sy.rows.data(),
                             sy.starts.data(),
                             sy.values.data()};
        }
        for (int s = 0; s < 3; ++s)
          for (int naRm = 0; naRm < 2; ++naRm)
            for (int cross = 0; cross < 2; ++cross) {
              const tavu::PairStatistic stat = tavu::PairStatistic(s);
              const index_t cols = cross ? q : p;
              const double* other = cross ? y.data() : x.data();
              std::vector<double> one(p * cols), many(p * cols);
              tavu::statMatrix(stat, cx, cross ? &cy : nullptr, w.data(), naRm,
                               1, one.data());
              tavu::statMatrix(stat, cx, cross ? &cy : nullptr, w.data(), naRm,
                               4, many.data());
              std::vector<double> narrow(p * cols);
              tavu::statMatrix(stat, cx, cross ? &cy : nullptr, w.data(), naRm,
                               3, narrow.data(), false);
              ++runs;
              if (std::memcmp(one.data(), many.data(),
                              one.size() * sizeof(double)) != 0 ||
                  std::memcmp(one.data(), narrow.data(),
                              one.size() * sizeof(double)) != 0) {
                std::printf(
                    "stat %d naRm %d cross %d sparse %d: threads or vector "
                    "widths differ\n",
                    s, naRm, cross, sparse);
                ++failures;
              }
              for (index_t i = 0; i < p && entries; ++i)
                for (index_t j = 0; j < cols; ++j) {
                  const double want = pairwise(
                      stat, x.data() + i * n, other + j * n, w.data(), n, naRm);
                  if (!same(one[i + j * p], want)) {
                    std::printf(
                        "stat %d naRm %d cross %d sparse %d [%ld, %ld]: "
                        "%a instead of %a\n",
                        s, naRm, cross, sparse, long(i), long(j),
                        one[i + j * p], want);
                    ++failures;
                  }
                }
            }
      }
  std::printf("matrices: %d runs, %d differences\n", runs, failures);
  return failures ? 1 : 0;
}
