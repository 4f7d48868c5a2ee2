// Types shared by the R-free kernels in moments.h and ranks.h.

#ifndef TAVU_KERNEL_TYPES_H
#define TAVU_KERNEL_TYPES_H

#include <cstddef>

namespace tavu {
namespace kernels {

// Lengths and positions: signed, and wide enough for R's long vectors.
typedef std::ptrdiff_t index_t;

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_KERNEL_TYPES_H
