// libFuzzer harness for the R-free kernels in src/moments.h, src/ranks.h and
// src/few_values.h.
//
// Each input is decoded into a vector of doubles rich in ties, signed zeros,
// infinities and NaNs. Its tie-averaged ranks, and those of its magnitudes,
// must equal bit for bit what the pair rule gives when every pair is counted
// the slow way, from the sort and from the table of few values; both index
// widths are tried, so that the 64-bit path that R only takes beyond 2^32
// elements is covered too. The weighted moments run over thirds of the same
// vector; besides running clean under the sanitizers their one-pass forms
// must give the bits of the separate passes they stand for, NaN payloads
// aside. Every scratch buffer is its own heap block of exactly the size the
// kernel is promised, so a read or write past it is a sanitizer report.

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "few_values.h"
#include "moments.h"
#include "ranks.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

namespace k = tavu::kernels;

double fromBits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

std::uint64_t toBits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Values a one-byte code stands for: R's NA (a NaN with payload 1954), other
// NaNs, both zeros, both infinities, the extremes and a few ordinary values;
// codes past the table are the integers -20, -19, ...
const double kPool[] = {
    fromBits(0x7FF00000000007A2ULL),  // R's NA_real_
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    0.0,
    -0.0,
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    0.5,
    -0.5,
    1e-300,
    1e300,
};
const int kPoolSize = sizeof kPool / sizeof kPool[0];

// A byte below 0x80 is followed by the eight bytes of a raw double; any other
// byte is a one-byte code, so that most inputs are short and full of ties.
std::vector<double> decode(const std::uint8_t* data, std::size_t size) {
  std::vector<double> v;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t tag = data[i++];
    if (tag < 0x80) {
      if (size - i < 8) break;
      std::uint64_t u;
      std::memcpy(&u, data + i, sizeof u);
      i += 8;
      v.push_back(fromBits(u));
    } else {
      const int code = tag - 0x80;
      v.push_back(code < kPoolSize ? kPool[code]
                                   : double(code - kPoolSize - 20));
    }
  }
  return v;
}

[[noreturn]] void fail(const char* what, const std::vector<double>& x,
                       std::size_t at, double got, double want) {
  std::fprintf(stderr, "%s: element %zu is %a, the reference gives %a\n", what,
               at + 1, got, want);
  std::fprintf(stderr, "input (%zu values):", x.size());
  for (double v : x) std::fprintf(stderr, " %a", v);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The pair rule, pair by pair: for i < j, x_j > x_i counts x_j as greater
// than x_i, x_i == x_j counts a tie, anything else (NaN included) counts x_i
// as greater than x_j. rank = (2 (n - greater) - equal + 1) / 2, with the
// element itself among its equals.
template <class Transform>
std::vector<double> pairRuleRanks(const std::vector<double>& x, Transform f) {
  const std::size_t n = x.size();
  std::vector<std::int64_t> greater(n, 0), equal(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = f(x[i]);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double xj = f(x[j]);
      if (xj > xi) {
        ++greater[i];
      } else if (xi == xj) {
        ++equal[i];
        ++equal[j];
      } else {
        ++greater[j];
      }
    }
  }
  std::vector<double> r(n);
  const std::int64_t nn = std::int64_t(n);
  for (std::size_t i = 0; i < n; ++i)
    r[i] = double(2 * (nn - greater[i]) - equal[i] + 1) * 0.5;
  return r;
}

template <class Index, class Transform>
void checkRanks(const char* what, const std::vector<double>& x, Transform f,
                const std::vector<double>& want) {
  const k::index_t n = k::index_t(x.size());
  // Exactly sized blocks; a zero length still gets a block of its own.
  const std::size_t cells = x.empty() ? 1 : x.size();
  double* in = new double[cells];
  if (n > 0) std::memcpy(in, x.data(), x.size() * sizeof(double));
  double* out = new double[cells];
  double* buf = new double[cells];
  Index* ia = new Index[cells];
  Index* ib = new Index[cells];
  k::tiedRanks(in, n, out, buf, ia, ib, f);
  for (k::index_t i = 0; i < n; ++i) {
    if (toBits(out[i]) != toBits(want[i])) fail(what, x, i, out[i], want[i]);
    if (toBits(in[i]) != toBits(x[i])) fail("input changed", x, i, in[i], x[i]);
  }
  delete[] ib;
  delete[] ia;
  delete[] buf;
  delete[] out;
  delete[] in;
}

// The ranks from the table of few values, where it takes the input (the
// callers choose it only from many values; here it is offered every one).
template <class Transform>
void checkFewValues(const char* what, const std::vector<double>& x,
                    Transform f, const std::vector<double>& want) {
  static k::FewValues table;
  const k::index_t n = k::index_t(x.size());
  const std::size_t cells = x.empty() ? 1 : x.size();
  double* in = new double[cells];
  if (n > 0) std::memcpy(in, x.data(), x.size() * sizeof(double));
  double* out = new double[cells];
  if (table.count(in, n, f)) {
    table.rank(in, out, f);
    for (k::index_t i = 0; i < n; ++i)
      if (toBits(out[i]) != toBits(want[i])) fail(what, x, i, out[i], want[i]);
  }
  delete[] out;
  delete[] in;
}

// Bit for bit, except that any NaN stands for any other: which operand's
// payload a NaN result carries is the compiler's choice, not the source's.
void same(const char* what, double got, double want,
          const std::vector<double>& x) {
  if (std::isnan(got) && std::isnan(want)) return;
  if (toBits(got) != toBits(want)) fail(what, x, 0, got, want);
}

// Runs every moment over exactly sized copies of x, y and w.
void checkMoments(const std::vector<double>& v) {
  const std::size_t n = v.size() / 3;
  std::vector<double> x(v.begin(), v.begin() + n);
  std::vector<double> y(v.begin() + n, v.begin() + 2 * n);
  std::vector<double> w(v.begin() + 2 * n, v.begin() + 3 * n);
  const double* px = x.data();
  const double* py = y.data();
  const double* pw = w.data();
  const k::index_t len = k::index_t(n);

  const double mx = k::weightedMean(px, pw, len);
  const double my = k::weightedMean(py, pw, len);
  double mx2, my2;
  k::weightedMeans(px, py, pw, len, &mx2, &my2);
  same("weightedMeans, x", mx2, mx, v);
  same("weightedMeans, y", my2, my, v);

  // A covariance of x with itself forms the variance's terms exactly.
  same("positiveCovAbout of x with itself",
       k::positiveCovAbout(px, px, pw, len, mx, mx),
       k::positiveVarAbout(px, pw, len, mx), v);

  // Counted values that are all equal are their own mean (a zero as +0),
  // unless the total weight is below the small-sum guard.
  {
    double first = 0.0, s1 = 0.0;
    bool any = false, equal = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(w[i] > 0.0)) continue;
      if (!any) first = x[i];
      any = true;
      equal = equal && x[i] == first;
      s1 += w[i];
    }
    if (any && equal && !(s1 < k::kSmallSum))
      same("mean of equal values", mx, first == 0.0 ? 0.0 : first, v);
  }

  const double vx = k::weightedVar(px, pw, len);
  const double vy = k::weightedVar(py, pw, len);
  const double c = k::weightedCov(px, py, pw, len);
  same("weightedR", k::weightedR(px, py, pw, len), c / std::sqrt(vy * vx), v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::vector<double> x = decode(data, size);
  const std::vector<double> plain = pairRuleRanks(x, k::Identity());
  const std::vector<double> magnitude = pairRuleRanks(x, k::Magnitude());
  checkRanks<std::uint32_t>("ranks", x, k::Identity(), plain);
  checkRanks<std::uint64_t>("ranks, 64-bit index", x, k::Identity(), plain);
  checkRanks<std::uint32_t>("ranks of magnitudes", x, k::Magnitude(),
                            magnitude);
  checkRanks<std::uint64_t>("ranks of magnitudes, 64-bit index", x,
                            k::Magnitude(), magnitude);
  checkFewValues("ranks from the table", x, k::Identity(), plain);
  checkFewValues("ranks of magnitudes from the table", x, k::Magnitude(),
                 magnitude);
  checkMoments(x);
  // The keys must not depend on the rounding mode (-0 + 0 is -0 when
  // rounding downwards); the pair rule only compares, so it does not.
  std::fesetround(FE_DOWNWARD);
  checkRanks<std::uint32_t>("ranks, rounding downwards", x, k::Identity(),
                            plain);
  checkRanks<std::uint32_t>("ranks of magnitudes, rounding downwards", x,
                            k::Magnitude(), magnitude);
  checkFewValues("ranks from the table, rounding downwards", x, k::Identity(),
                 plain);
  std::fesetround(FE_TONEAREST);
  return 0;
}
