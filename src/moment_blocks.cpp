// The block kernels of moments.h take an even, compile-time number of
// vectors; this file picks the instance for a block of 1 to kMomentBlock.

#include "moment_blocks.h"

#include <type_traits>

#include "moments.h"
#include "stats.h"

namespace tavu {

namespace {

// The kernels take vectors in pairs; an odd count repeats the last vector
// and its result is dropped.
struct MomentBlock {
  // One slot more than a block holds, because the constructor always writes a spare entry at index
  // k, which is index 8 for a full block.
  const double* s[kMomentBlock + 1];
  double mean[kMomentBlock + 1];
  int even;

  // A null `m` gives centres of 0.0, for callers that have no means yet. With k = 3, `even` is 4
  // and s[3] repeats s[2]; with k = 4, `even` stays 4 and the spare s[4] lies past the block's
  // even size. Only the pointers are copied, so the vectors must outlive the block.
  MomentBlock(const double* const* v, const double* m, int k)
      : even(k + k % 2) {
    // Must come before the loop: a larger k would write past the arrays, and k = 0 would read
    // v[-1] below.
    if (k < 1 || k > kMomentBlock)
      Rcpp::stop("'k' must be between 1 and %d (is %d)", kMomentBlock, k);
    for (int j = 0; j < k; ++j) {
      s[j] = v[j];
      mean[j] = m ? m[j] : 0.0;
    }
    s[k] = v[k - 1];
    mean[k] = mean[k - 1];
  }
};

template <int K>
using Size = std::integral_constant<int, K>;

// Calls f(Size<K>(), Every) for the block's even size K and whether every
// weight counts, so that each kernel instance is named once.
template <class F>
void dispatch(const MomentBlock& b, bool every, F f) {
  // The two flags differ in type, not just in value, which lets the callbacks use
  // decltype(all)::value as a template argument.
  const std::true_type on;
  const std::false_type off;
  switch (b.even) {
    case 2:
      return every ? f(Size<2>(), on) : f(Size<2>(), off);
    case 4:
      return every ? f(Size<4>(), on) : f(Size<4>(), off);
    case 6:
      return every ? f(Size<6>(), on) : f(Size<6>(), off);
    // Only 8 is left here, since the constructor admits k from 1 to 8 and rounds it up to even.
    default:
      return every ? f(Size<8>(), on) : f(Size<8>(), off);
  }
}

}  // namespace

// A zero, negative or NaN weight makes this false; an empty vector gives true.
bool allCounted(const Rcpp::NumericVector& w) {
  return kernels::allCounted(w.begin(), w.size());
}

void weightedMeansOf(const double* const* s, int k,
                     const Rcpp::NumericVector& w, bool every, double* mean) {
  const MomentBlock b(s, nullptr, k);
  // The kernel is instantiated for the even size, so an odd k needs room for one result more than
  // the caller's array must have: with k = 5 it works on six vectors and the sixth mean stays
  // here.
  double m[kMomentBlock + 1];
  dispatch(b, every, [&](auto size, auto all) {
    kernels::weightedMeansOf<decltype(size)::value, decltype(all)::value>(
        b.s, w.begin(), w.size(), m);
  });
  for (int j = 0; j < k; ++j) mean[j] = m[j];
}

void weightedVarCovsOf(const double* const* s, const double* mean, int k,
                       const Rcpp::NumericVector& a,
                       const Rcpp::NumericVector& w, bool every, double meanA,
                       double* var, double* cov) {
  // The kernel gets `a` as a bare pointer along with the length of `w`, so the two must agree. The
  // s[j] carry no length, and their extent is up to the caller.
  checkLength(a, "a", w, "w");
  const MomentBlock b(s, mean, k);
  double v[kMomentBlock + 1], c[kMomentBlock + 1];
  dispatch(b, every, [&](auto size, auto all) {
    kernels::weightedVarCovsOf<decltype(size)::value, decltype(all)::value>(
        b.s, b.mean, a.begin(), w.begin(), w.size(), meanA, v, c);
  });
  for (int j = 0; j < k; ++j) {
    var[j] = v[j];
    cov[j] = c[j];
  }
}

void weightedCovsOf(const double* const* s, const double* mean, int k,
                    const double* a, const Rcpp::NumericVector& w, bool every,
                    const double* sums, double meanA, double* cov) {
  // `a` is a plain pointer here, so its length cannot be checked against `w`.
  const MomentBlock b(s, mean, k);
  double c[kMomentBlock + 1];
  dispatch(b, every, [&](auto size, auto all) {
    // With no extra vector to handle, nulls and 0.0 fill the places of x, meanX and var.
    kernels::weightedCovsAndVarOf<decltype(size)::value, decltype(all)::value,
                                  false, true>(
        b.s, b.mean, a, w.begin(), w.size(), meanA, c,
        static_cast<const double*>(nullptr), 0.0, static_cast<double*>(nullptr),
        sums);
  });
  for (int j = 0; j < k; ++j) cov[j] = c[j];
}

void weightedCovsAndVarOf(const double* const* s, const double* mean, int k,
                          const double* a, const Rcpp::NumericVector& w,
                          bool every, const double* sums, double meanA,
                          double* cov, const double* x, double meanX,
                          double* var) {
  const MomentBlock b(s, mean, k);
  double c[kMomentBlock + 1];
  // `var` is a single value unaffected by the padding, so it goes straight to the caller, while
  // the covariances pass through `c`.
  dispatch(b, every, [&](auto size, auto all) {
    kernels::weightedCovsAndVarOf<decltype(size)::value, decltype(all)::value,
                                  true, true>(
        b.s, b.mean, a, w.begin(), w.size(), meanA, c, x, meanX, var, sums);
  });
  for (int j = 0; j < k; ++j) cov[j] = c[j];
}

}  // namespace tavu
