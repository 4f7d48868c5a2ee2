// The positions where a vector holds NA or NaN. Ranks place such elements by
// their position, so once a vector is ranked its ranks no longer show them:
// the evaluator records them beside the ranks for code that must leave those
// elements out.

#ifndef TAVU_MISSING_POSITIONS_H
#define TAVU_MISSING_POSITIONS_H

#include <Rcpp.h>

#include <cstddef>

namespace tavu {

inline std::size_t countMissing(const double* x, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += ISNAN(x[i]) ? 1 : 0;
  return count;
}

// The 1-based positions of the NA and NaN elements of x[0..n-1], in
// increasing order, into out, which has room for countMissing(x, n).
inline void missingPositions(const double* x, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i)
    if (ISNAN(x[i])) *out++ = static_cast<double>(i) + 1.0;
}

// As a double vector, empty when nothing is missing.
inline Rcpp::NumericVector missingPositions(const Rcpp::NumericVector& x) {
  const std::size_t n = x.size();
  Rcpp::NumericVector out(countMissing(x.begin(), n));
  missingPositions(x.begin(), n, out.begin());
  return out;
}

}  // namespace tavu

#endif  // TAVU_MISSING_POSITIONS_H
