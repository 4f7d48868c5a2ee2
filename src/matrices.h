// Matrices of the two-vector statistics over the columns of one or two
// matrices, free of R: entry [i, j] is the statistic of column i of x and
// column j of y (of x when there is no y), with the bits of the same
// statistic on those two vectors alone. A matrix is held column-major in
// place, or as compressed sparse columns, of which no more than a block of
// rows of a few columns is ever expanded at a time.

#ifndef TAVU_MATRICES_H
#define TAVU_MATRICES_H

#include "kernel_types.h"

namespace tavu {

enum class PairStatistic { Cov = 0, R = 1, Rho = 2 };

// One column as the kernels read it: n doubles in place, or `background` in
// every row but the `count` rows listed (ascending) with their values.
struct Column {
  const double* dense;
  double background;
  const int* rows;
  const double* values;
  kernels::index_t count;
};

// The n x p columns of a matrix: `dense` column-major, or (dense null)
// compressed sparse columns, column j holding the rows rows[starts[j]] ..
// rows[starts[j + 1] - 1], ascending, with their values; zero elsewhere.
struct Columns {
  kernels::index_t n, p;
  const double* dense;
  const int* rows;
  const int* starts;
  const double* values;

  Column column(kernels::index_t j) const {
    if (dense) return Column{dense + j * n, 0.0, nullptr, nullptr, 0};
    return Column{nullptr, 0.0, rows + starts[j], values + starts[j],
                  kernels::index_t(starts[j + 1]) - starts[j]};
  }
};

// Fills `out` (p x q, column-major; p x p when y is null) on up to `threads`
// threads. With naRm, each entry leaves out the rows where either of its two
// columns or the weight is NA or NaN. Scratch belongs to the call; a failure
// to allocate is a std::bad_alloc thrown on the calling thread. With `wide`
// false the tiles keep to the baseline processor's vectors; the results are
// the same either way, which the tests check.
void statMatrix(PairStatistic statistic, const Columns& x, const Columns* y,
                const double* w, bool naRm, int threads, double* out,
                bool wide = true);

}  // namespace tavu

#endif  // TAVU_MATRICES_H
