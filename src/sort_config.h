// Tuning thresholds of the ranking sort in one place. They choose between
// code paths only; every path gives the same ranks. Each can be set when
// compiling, so that a test build takes every path on small inputs.

#ifndef TAVU_SORT_CONFIG_H
#define TAVU_SORT_CONFIG_H

#include "kernel_types.h"

namespace tavu {
namespace kernels {

// Up to this many values an insertion sort beats setting up radix passes;
// runs of equal high parts up to this long are sorted the same way.
const index_t kInsertionSortMax = 48;

// Below kFourHighBytesMin values the high part of the keys is three bytes
// (the sign, the exponent and 12 mantissa bits), which leaves few values
// sharing a run and saves a pass over the four that larger inputs need.
#ifndef TAVU_FOUR_HIGH_BYTES_MIN
#define TAVU_FOUR_HIGH_BYTES_MIN 4096
#endif
const index_t kFourHighBytesMin = TAVU_FOUR_HIGH_BYTES_MIN;

// From kWideTopMin values on (below kMsdMin), the top two of the high bytes
// are sorted in one pass on 16 bits, its counts kept for at most
// kTopGroupsMax values of the sign and the exponent; values of more take the
// byte-wise sort. On fewer values the set-up of that pass (a map of 4096
// sign and exponent values, and the counts) costs more than the pass saves.
#ifndef TAVU_WIDE_TOP_MIN
#define TAVU_WIDE_TOP_MIN 512
#endif
const index_t kWideTopMin = TAVU_WIDE_TOP_MIN;
#ifndef TAVU_TOP_GROUPS_MAX
#define TAVU_TOP_GROUPS_MAX 256
#endif
const index_t kTopGroupsMax = TAVU_TOP_GROUPS_MAX;
static_assert(TAVU_TOP_GROUPS_MAX >= 1 && TAVU_TOP_GROUPS_MAX < 4096,
              "the groups of the top digit are the values of 12 bits");

// From kMsdMin values on, the sort splits the keys by their most significant
// bytes first, until a range holds at most kMsdLeafMax of them; such ranges
// are sorted in the cache, with runs of equal high parts ordered by their
// kMsdLow low bytes.
#ifndef TAVU_MSD_MIN
#define TAVU_MSD_MIN 2000000
#endif
#ifndef TAVU_MSD_LEAF_MAX
#define TAVU_MSD_LEAF_MAX 16384
#endif
#ifndef TAVU_MSD_TOP_BITS
#define TAVU_MSD_TOP_BITS 16
#endif
const index_t kMsdMin = TAVU_MSD_MIN;
// The first split is on the top kMsdTopBits bits, counted in a buffer of n
// positions: it must have one per value of those bits.
const int kMsdTopBits = TAVU_MSD_TOP_BITS;
static_assert(TAVU_MSD_MIN >= (1L << TAVU_MSD_TOP_BITS),
              "the first split must have no more buckets than values");
const index_t kMsdLeafMax = TAVU_MSD_LEAF_MAX;

// From kMsdWideMin values on, the first split is on kMsdWideTopBits bits:
// on 16, the largest ranges it leaves there hold nearly a million keys (of
// rnorm(1e8), say), and their own split runs from memory, where the ranges
// of the wider split fit the cache, as do the passes that split them
// further. Below that the wider split's counts cost more than they save.
#ifndef TAVU_MSD_WIDE_MIN
#define TAVU_MSD_WIDE_MIN 67108864
#endif
#ifndef TAVU_MSD_WIDE_TOP_BITS
#define TAVU_MSD_WIDE_TOP_BITS 20
#endif
const index_t kMsdWideMin = TAVU_MSD_WIDE_MIN;
const int kMsdWideTopBits = TAVU_MSD_WIDE_TOP_BITS;
static_assert(TAVU_MSD_WIDE_MIN >= (1L << TAVU_MSD_WIDE_TOP_BITS) &&
                  TAVU_MSD_WIDE_TOP_BITS >= TAVU_MSD_TOP_BITS,
              "the wider split must have no more buckets than values, and "
              "no fewer than the first");
const int kMsdLow = 3;

// From this many values on, the ranks are written a window of the result at
// a time rather than straight from the sorted order, whose writes land all
// over a result too large for the caches. A window holds at least
// 2^kWindowMinLog2 values, and there are at most kWindowsMax of them.
#ifndef TAVU_WINDOWED_WALK_MIN
#define TAVU_WINDOWED_WALK_MIN 3000000
#endif
#ifndef TAVU_WINDOW_MIN_LOG2
#define TAVU_WINDOW_MIN_LOG2 15
#endif
const index_t kWindowedWalkMin = TAVU_WINDOWED_WALK_MIN;
const int kWindowMinLog2 = TAVU_WINDOW_MIN_LOG2;
const index_t kWindowsMax = 512;

// From kFewValuesMin values on, inputs of at most kFewValuesMax distinct
// values, and at most one per kFewValuesPerKey values, are ranked from a
// table of them (few_values.h) rather than sorted. A sample of up to
// kFewValuesSample values spread over the input decides first: more than
// kFewValuesSampleMax distinct among them (fewer than 32 repeats, which
// uniform draws from kFewValuesMax values would give), or more than the
// table of this input can hold, send it to the sort.
#ifndef TAVU_FEW_VALUES_MIN
#define TAVU_FEW_VALUES_MIN 1024
#endif
#ifndef TAVU_FEW_VALUES_LOG2
#define TAVU_FEW_VALUES_LOG2 14
#endif
const index_t kFewValuesMin = TAVU_FEW_VALUES_MIN;
const int kFewValuesLog2 = TAVU_FEW_VALUES_LOG2;
const index_t kFewValuesMax = index_t(1) << kFewValuesLog2;
const index_t kFewValuesPerKey = 16;
const index_t kFewValuesSample = 1024;
const index_t kFewValuesSampleMax = kFewValuesSample - 32;
static_assert(TAVU_FEW_VALUES_LOG2 >= 1 && TAVU_FEW_VALUES_LOG2 <= 20,
              "the table of few values lives in the cache");

}  // namespace kernels
}  // namespace tavu

#endif  // TAVU_SORT_CONFIG_H
