// Tuning thresholds of the ranking sort in one place. They choose between
// code paths only; every path gives the same ranks.

#ifndef TAVU_SORT_CONFIG_H
#define TAVU_SORT_CONFIG_H

#include "kernel_types.h"

namespace tavu {
namespace kernels {

// Up to this many values an insertion sort beats setting up radix passes;
// runs of equal high parts up to this long are sorted the same way.
const index_t kInsertionSortMax = 48;

// Below this many values three high bytes (the sign, the exponent and 12
// mantissa bits) leave few values sharing a run, and save a pass over the
// four that larger inputs need; from here on the high part is four bytes.
const index_t kFourHighBytesMin = 4096;

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_SORT_CONFIG_H
