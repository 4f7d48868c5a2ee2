// Matrices of the two-vector statistics over the columns of one or two
// column-major double matrices, free of R: entry [i, j] is the statistic of
// column i of x and column j of y (of x when there is no y), with the bits of
// the same statistic on those two vectors alone.

#ifndef TAVU_MATRICES_H
#define TAVU_MATRICES_H

#include "kernel_types.h"

namespace tavu {

enum class PairStatistic { Cov = 0, R = 1, Rho = 2 };

// The n x p (and n x q) columns of a matrix.
struct Columns {
  const double* data;
  kernels::index_t n, p;
  const double* column(kernels::index_t j) const { return data + j * n; }
};

// Fills `out` (p x q, column-major; p x p when y is null) on up to `threads`
// threads. With naRm, each entry leaves out the rows where either of its two
// columns or the weight is NA or NaN. Scratch is allocated on the calling
// thread; a failure to allocate is a std::bad_alloc thrown there.
void statMatrix(PairStatistic statistic, const Columns& x, const Columns* y,
                const double* w, bool naRm, int threads, double* out);

}  // namespace tavu

#endif  // TAVU_MATRICES_H
