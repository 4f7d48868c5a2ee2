// A candidate's ranks and its magnitudes' ranks, from one sort.

#include "candidate_ranks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "moments.h"
#include "ranks.h"

namespace tavu {

namespace {

// One pass over x: whether it holds a NaN, whether its values stand in
// ascending order (ties allowed), and how many are below 0; the last two
// only where there is no NaN, since the pass stops at the block of the
// first. Two values at a time, each beside the one before it, with no
// branch within a block of kSurveyBlock.
const kernels::index_t kSurveyBlock = 1024;

void survey(const double* x, kernels::index_t n, bool* anyNaN, bool* inOrder,
            kernels::index_t* negatives) {
  using kernels::Pair;
  using kernels::PairMask;
  const Pair zero = {0.0, 0.0};
  PairMask nan = {0, 0}, down = {0, 0}, neg = {0, 0};
  kernels::index_t i = 1;
  while (i + 1 < n && !(nan[0] | nan[1])) {
    const kernels::index_t end = std::min(n - 1, i + kSurveyBlock);
    for (; i < end; i += 2) {
      Pair v, before;
      std::memcpy(&v, x + i, sizeof v);
      std::memcpy(&before, x + i - 1, sizeof before);
      nan |= v != v;
      down |= v < before;
      neg -= v < zero;
    }
  }
  if (nan[0] | nan[1]) {
    *anyNaN = true;
    return;
  }
  bool anyNan = nan[0] | nan[1], anyDown = down[0] | down[1];
  kernels::index_t below = kernels::index_t(neg[0] + neg[1]);
  // The first value, and the last where the pairs left it out.
  if (n > 0) {
    anyNan |= std::isnan(x[0]);
    below += x[0] < 0.0;
  }
  for (; i < n; ++i) {
    anyNan |= std::isnan(x[i]);
    anyDown |= x[i] < x[i - 1];
    below += x[i] < 0.0;
  }
  *anyNaN = anyNan;
  *inOrder = !anyDown;
  *negatives = below;
}

}  // namespace

CandidateRanks::CandidateRanks(kernels::index_t n)
    : n(n),
      scratch(n),
      ranksOfX(RankScratch::allocate<double>(n)),
      ranksOfMagnitudes(RankScratch::allocate<double>(n)),
      few(n >= kernels::kFewValuesMin ? new kernels::FewValues : nullptr),
      x(nullptr),
      byMagnitude(false),
      negatives(0),
      sorted(-1),
      nan(0),
      sortKept(false),
      ranked(false),
      merged(false),
      tabled(false),
      xRanks(ranksOfX.get()) {}

void CandidateRanks::rank(const double* values) {
  x = values;
  ranked = merged = sortKept = tabled = false;
  xRanks = ranksOfX.get();
  bool anyNaN, inOrder;
  survey(x, n, &anyNaN, &inOrder, &negatives);
  // NaNs rank by their positions, which the ranks of |x| cannot tell apart
  // for x; values in order rank by one walk.
  byMagnitude = !anyNaN && !inOrder;
  if (few &&
      few->rankIfFew(x, n, ranksOfMagnitudes.get(), kernels::Magnitude())) {
    merged = tabled = true;
    return;
  }
  if (!byMagnitude) {
    sortAsItStands();
    return;
  }
  scratch.withIndices([&](auto* ia, auto* ib) {
    kernels::index_t noNaN;
    const kernels::index_t s = kernels::sortForRanks(
        x, n, ranksOfMagnitudes.get(), scratch.keyBuffer(), ia, ib,
        kernels::Magnitude(), &noNaN);
    kernels::ranksFromSort(x, n, s, noNaN, ranksOfMagnitudes.get(),
                           scratch.keyBuffer(), ia, ib, kernels::Magnitude());
    return 0;
  });
  merged = true;
}

void CandidateRanks::sortAsItStands() {
  sorted = scratch.withIndices([&](auto* ia, auto* ib) {
    return kernels::sortForRanks(x, n, ranksOfX.get(), scratch.keyBuffer(), ia,
                                 ib, kernels::Identity(), &nan);
  });
  sortKept = true;
  // Values in order are ranked by the sort, but for their NaNs.
  if (sorted < 0) ranks();
}

const double* CandidateRanks::ranks() {
  if (ranked) return xRanks;
  if (byMagnitude && negatives == 0) {
    // |x| and x rank alike (-0 and +0 tie).
    xRanks = ranksOfMagnitudes.get();
  } else if (byMagnitude && negatives == n) {
    // In reverse order, with the same ties: n + 1 - r, exact for ranks.
    const double* r = ranksOfMagnitudes.get();
    double* out = ranksOfX.get();
    const double top = double(n) + 1.0;
    for (kernels::index_t i = 0; i < n; ++i) out[i] = top - r[i];
  } else {
    if (!sortKept) {
      // Few magnitudes: x itself has at most twice as many values.
      if (tabled && few->rankIfFew(x, n, ranksOfX.get(), kernels::Identity())) {
        ranked = true;
        return xRanks;
      }
      sortAsItStands();
      if (ranked) return xRanks;
    }
    scratch.withIndices([&](auto* ia, auto* ib) {
      kernels::ranksFromSort(x, n, sorted, nan, ranksOfX.get(),
                             scratch.keyBuffer(), ia, ib, kernels::Identity());
      return 0;
    });
  }
  ranked = true;
  return xRanks;
}

const double* CandidateRanks::magnitudeRanks() {
  // The merge uses the sort up, so it runs once per candidate.
  if (!merged) {
    if (!sortKept) sortAsItStands();
    scratch.withIndices([&](auto* ia, auto* ib) {
      kernels::magnitudeRanks(x, n, sorted, scratch.keyBuffer(), ia, ib,
                              ranksOfMagnitudes.get());
      return 0;
    });
    sortKept = false;
    merged = true;
  }
  return ranksOfMagnitudes.get();
}

}  // namespace tavu
