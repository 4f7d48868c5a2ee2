// The matrix forms of weightedCov(), weightedR() and weightedRho(), over
// plain memory. Each column's mean and sum of squared deviations are formed
// once; then every pair of columns needs only its sum of products of
// deviations, formed for tiles of pairs in one pass over chunks of rows
// (pair_sums.h). Every sum is the one the two-vector kernel forms, in the
// same order, so each entry has the bits of the two-vector call. For the
// rank correlation each column is ranked once, and the correlation of two
// columns is that of their ranks.
//
// Two kinds of entry take the two-vector kernels themselves: with missing
// values left out, an entry whose columns or weights miss something is
// computed on the rows complete for it alone, ranked afresh; and an entry
// with a NaN or NA among its inputs, where which of the two the result
// carries depends on the order of the operands of each operation, which
// only the two-vector kernel itself fixes. Without a NaN on the way in,
// every NaN that arises is the processor's one default NaN.
//
// Work is spread over threads by blocks of columns, and the pair sums also
// by blocks of rows, taken in order for each block of columns; each entry
// is written by one task, so no result depends on the thread count.

#include "matrices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "few_values.h"
#include "moments.h"
#include "pair_sums.h"
#include "parallel.h"
#include "rank_scratch.h"
#include "ranks.h"

// The quotients below round as moments.h rounds them.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace tavu {
namespace {

using kernels::index_t;

// Columns per task of the first pass; even, as the lane kernels want.
const int kGroup = 8;
// Columns of a task of the pair sums, left and right, in tiles of
// kTileLeft x kTileRight: each packed left value serves kRight pairs and
// each right one kLeft, so that a chunk of rows brought in serves many
// pairs. Where tasks of kLeft left columns would leave a thread without
// one, they take kLeft / 2.
const int kLeft = 32;
const int kRight = 32;
// Rows per chunk: the packed left (twice each) and right columns of a chunk
// (up to 96 doubles a row, 48 KB) then stay in or near the first-level
// cache.
const index_t kChunkRows = 64;
// Bytes of a block of rows of all the columns that a group of tasks of the
// pair sums reads, with the weights: a block, brought from memory once,
// stays in the last-level cache that the threads share while every task of
// the group reads its columns there, the next block beside it. (With a
// 32 MB cache, blocks of 1 to 8 MB timed alike within a few per cent; the
// smaller ones leave more of the cache to other work.)
const std::size_t kBlockBytes = std::size_t(2) << 20;
// Tasks of the pair sums whose sums are held at once: a matrix of a few
// hundred columns is one group.
const index_t kGroupTasks = 256;
// Units of the pair sums (a task over a block of rows) per thread at the
// least, where the rows allow.
const index_t kUnitsPerWorker = 8;

bool hasMissing(const double* v, index_t n) {
  for (index_t i = 0; i < n; ++i)
    if (std::isnan(v[i])) return true;
  return false;
}

// The n values of a column: in place, or written out into buf.
const double* expand(const Column& c, index_t n, double* buf) {
  if (c.dense) return c.dense;
  for (index_t i = 0; i < n; ++i) buf[i] = c.background;
  for (index_t k = 0; k < c.count; ++k) buf[c.rows[k]] = c.values[k];
  return buf;
}

// Room to rank up to n values: the scratch of the sort, and the table of
// few values where n is large enough for it.
struct Ranker {
  explicit Ranker(index_t n)
      : scratch(n),
        few(n >= kernels::kFewValuesMin ? new kernels::FewValues : nullptr) {}
  RankScratch scratch;
  std::unique_ptr<kernels::FewValues> few;
};

// The ranks that tiedRanks() gives v[0..n), into out.
void rankInto(const double* v, index_t n, double* out, Ranker& r) {
  if (n == 0) return;
  if (r.few && n >= kernels::kFewValuesMin &&
      r.few->rankIfFew(v, n, out, kernels::Identity()))
    return;
  const RankScratch& scratch = r.scratch;
  scratch.withIndices([&](auto* ia, auto* ib) {
    return kernels::tiedRanks(v, n, out, scratch.keyBuffer(), ia, ib,
                              kernels::Identity());
  });
}

// The deviations from `mean` of rows r0 .. r0 + rows - 1 of c, into
// dst[0], dst[stride], ...; `cursor` is the first listed row of a sparse
// column not yet passed, so that chunks taken in order find their rows
// without a search.
void packChunk(const Column& c, double mean, index_t r0, index_t rows,
               double* dst, index_t stride, index_t& cursor) {
  if (c.dense) {
    const double* v = c.dense + r0;
    for (index_t r = 0; r < rows; ++r) dst[r * stride] = v[r] - mean;
    return;
  }
  const double d = c.background - mean;
  for (index_t r = 0; r < rows; ++r) dst[r * stride] = d;
  const index_t end = r0 + rows;
  for (; cursor < c.count && c.rows[cursor] < end; ++cursor)
    dst[(c.rows[cursor] - r0) * stride] = c.values[cursor] - mean;
}

// What the first pass learns about the columns of one matrix.
struct Side {
  explicit Side(const Columns& m)
      : m(m), missing(m.p), mean(m.p), squares(m.p), stored(m.p) {}
  const Columns& m;
  std::vector<char> missing;
  // The mean and the term sum of the variance of what the pairs read: the
  // values, or their ranks.
  std::vector<double> mean, squares;
  std::vector<Column> stored;
  // The ranks: of all columns in one block for a dense matrix; of a sparse
  // column, the ranks of its listed rows, with the rank of its zeros as the
  // background (all of its ranks when a NaN makes the zeros' ranks differ).
  std::unique_ptr<double[]> denseRanks;
  std::vector<std::vector<double>> sparseRanks;
};

// Per-thread room of the first pass, to write out and rank the `len`
// values of a group of columns of n rows.
struct GroupScratch {
  GroupScratch(index_t len, bool sparse, bool ranked, index_t n)
      : values(sparse ? len : 0),
        ranks(ranked && sparse ? len : 0),
        ranker(ranked ? new Ranker(n) : nullptr) {}
  std::vector<double> values, ranks;
  std::unique_ptr<Ranker> ranker;
};

// Per-thread room for the entries that take the two-vector kernels: the two
// columns written out, and the complete rows of a pair with their ranks.
struct PairScratch {
  PairScratch(index_t n, bool subsets, bool ranked)
      : xa(n),
        xb(n),
        a(subsets ? n : 0),
        b(subsets ? n : 0),
        w(subsets ? n : 0),
        ra(subsets && ranked ? n : 0),
        rb(subsets && ranked ? n : 0),
        ranker(subsets && ranked ? new Ranker(n) : nullptr) {}
  std::vector<double> xa, xb, a, b, w, ra, rb;
  std::unique_ptr<Ranker> ranker;
};

class MatrixJob {
 public:
  MatrixJob(PairStatistic statistic, const Columns& x, const Columns* y,
            const double* w, bool naRm, int threads, bool wide)
      : statistic(statistic),
        ranked(statistic == PairStatistic::Rho),
        symmetric(y == nullptr),
        n(x.n),
        w(w),
        naRm(naRm),
        threads(threads),
        wide(wide),
        missingW(hasMissing(w, x.n)),
        everyCounted(kernels::allCounted(w, x.n)),
        sx(x),
        ownY(symmetric ? x : *y),
        sy(symmetric ? sx : ownY) {
    kernels::allWeightSums(w, n, &s1, &s2);
  }

  // Each weight twice, as the tiles read them.
  void pairWeights() {
    weightPairs.resize(2 * n);
    for (index_t i = 0; i < n; ++i)
      weightPairs[2 * i] = weightPairs[2 * i + 1] = w[i];
  }

  void run(double* out) {
    firstPass(sx);
    if (!symmetric) firstPass(sy);
    pairWeights();
    pairSums(out);
    twoVectorEntries(out);
  }

 private:
  index_t p() const { return sx.m.p; }
  index_t q() const { return sy.m.p; }

  // Whether entry [i, j] goes through the two-vector kernels (see the top of
  // the file). Ranks hold no NaN, so without na.rm only a NaN weight sends a
  // rank correlation there.
  bool twoVector(index_t i, index_t j) const {
    if (missingW) return true;
    if (ranked && !naRm) return false;
    return sx.missing[i] || sy.missing[j];
  }

  // Whether any entry does.
  bool anyTwoVector() const {
    if (missingW) return true;
    if (ranked && !naRm) return false;
    for (char m : sx.missing)
      if (m) return true;
    for (char m : sy.missing)
      if (m) return true;
    return false;
  }

  int threadsFor(index_t tasks) const {
    return int(tasks < threads ? tasks : threads);
  }

  // Marks the columns that hold a NaN, ranks those whose full ranks some
  // entry uses, and forms each column's mean and variance sum, K columns
  // per task in one parallel region: a few when they are ranked (ranking
  // takes longest, and the tasks must spread over the threads), more in
  // the lanes of the sums when they are not.
  void firstPass(Side& s) {
    if (ranked)
      firstPassOf<2>(s);
    else
      firstPassOf<kGroup>(s);
  }

  template <int K>
  void firstPassOf(Side& s) {
    const bool sparse = s.m.dense == nullptr;
    // Left unwritten here, so that the threads that rank fault its pages in.
    if (ranked && !sparse) s.denseRanks.reset(new double[n * s.m.p]);
    if (ranked && sparse) s.sparseRanks.resize(s.m.p);
    const index_t groups = (s.m.p + K - 1) / K;
    const int used = threadsFor(groups);
    std::vector<std::unique_ptr<GroupScratch>> scratch;
    for (int t = 0; t < used; ++t)
      scratch.emplace_back(new GroupScratch(K * n, sparse, ranked, n));
    parallelFor(groups, used, [&](std::ptrdiff_t g, int thread) {
      GroupScratch& gs = *scratch[thread];
      const double* read[K];
      const index_t first = g * K;
      int k = 0;
      for (; k < K && first + k < s.m.p; ++k) {
        const index_t c = first + k;
        const Column col = s.m.column(c);
        const double* v =
            expand(col, n, sparse ? gs.values.data() + k * n : nullptr);
        s.missing[c] = hasMissing(v, n);
        s.stored[c] = col;
        read[k] = v;
        if (!ranked || (naRm && (s.missing[c] || missingW))) continue;
        if (!sparse) {
          double* r = s.denseRanks.get() + c * n;
          rankInto(v, n, r, *gs.ranker);
          s.stored[c] = Column{r, 0.0, nullptr, nullptr, 0};
          read[k] = r;
        } else {
          double* r = gs.ranks.data() + k * n;
          rankInto(v, n, r, *gs.ranker);
          s.stored[c] =
              sparseRanks(col, r, s.missing[c] != 0, s.sparseRanks[c]);
          read[k] = r;
        }
      }
      // The lanes of a short last group repeat its first column.
      for (int l = k; l < K; ++l) read[l] = read[0];
      double mean[K], squares[K];
      if (everyCounted)
        kernels::weightedMeansOf<K, true>(read, w, n, mean);
      else
        kernels::weightedMeansOf<K, false>(read, w, n, mean);
      kernels::centredSquares<K>(read, mean, w, n, squares);
      for (int l = 0; l < k; ++l) {
        s.mean[first + l] = mean[l];
        s.squares[first + l] = squares[l];
      }
    });
  }

  // The ranks r of sparse column c kept as a column: those of its listed
  // rows beside the one rank of its zeros, or all of them when c holds a
  // NaN (which ranks equal values apart by position) or lists every row.
  Column sparseRanks(const Column& c, const double* r, bool missing,
                     std::vector<double>& keep) const {
    if (missing || c.count == n) {
      keep.assign(r, r + n);
      return Column{keep.data(), 0.0, nullptr, nullptr, 0};
    }
    keep.resize(c.count);
    for (index_t k = 0; k < c.count; ++k) keep[k] = r[c.rows[k]];
    // The first row that is not listed holds a zero.
    index_t zero = 0;
    while (zero < c.count && c.rows[zero] == zero) ++zero;
    return Column{nullptr, r[zero], c.rows, keep.data(), c.count};
  }

  // Every entry that does not take the two-vector kernels, from the sum of
  // products of deviations of its pair; the square form from its upper
  // triangle. A task takes `width` left columns (kLeft, or half as many)
  // against kRight right ones, chunk by chunk of rows: each chunk of a
  // column is packed once and then read by every tile of the task.
  //
  // The tasks go by groups, and the rows of a group by blocks (blockRows()):
  // a unit of work is one task over one block, and the units are handed
  // out block by block, so that the threads read the same block of columns
  // at about the same time, from the shared cache. A task's sums and sparse
  // cursors are its own, carried from one block to the next, and a task
  // takes a block only once it has finished the block before: each sum is
  // one chain over the rows in order, whichever threads take the task.
  void pairSums(double* out) const {
    int width = kLeft;
    std::vector<std::pair<index_t, index_t>> tasks = taskList(width);
    if (index_t(tasks.size()) < threads) {
      width = kLeft / 2;
      tasks = taskList(width);
    }
    const index_t all = index_t(tasks.size());
    const index_t most = all < kGroupTasks ? all : kGroupTasks;
    // Per thread: where a chunk is packed.
    struct Packed {
      Packed() : left(2 * kChunkRows * kLeft), right(kChunkRows * kRight) {}
      std::vector<double> left, right;
    };
    std::vector<std::unique_ptr<Packed>> packed;
    for (int t = 0; t < threadsFor(most); ++t) packed.emplace_back(new Packed);
    // Per task of a group: its sums, its cursors, and how many of its
    // blocks are done.
    const index_t perSums = kLeft * kRight, perCursors = kLeft + kRight;
    std::vector<double> sums(most * perSums);
    std::vector<index_t> cursors(most * perCursors);
    std::unique_ptr<std::atomic<index_t>[]> done(
        new std::atomic<index_t>[most]);
    for (index_t g0 = 0; g0 < all; g0 += most) {
      const index_t count = all - g0 < most ? all - g0 : most;
      const std::pair<index_t, index_t>* group = tasks.data() + g0;
      std::fill(sums.begin(), sums.end(), 0.0);
      std::fill(cursors.begin(), cursors.end(), 0);
      for (index_t t = 0; t < count; ++t) done[t].store(0);
      const int workers = threadsFor(count);
      const index_t block = blockRows(group, count, width, workers);
      // At least one block, so that with no rows every entry is written.
      const index_t blocks = n > 0 ? (n + block - 1) / block : 1;
      const index_t units = blocks * count;
      std::atomic<index_t> next(0);
      // Each worker takes the next unit until there are none left. The
      // block before a unit's was handed out earlier, to a worker that runs
      // it (nothing in a unit throws), so a wait always ends; with more
      // tasks than workers it is rare.
      parallelFor(workers, workers, [&](std::ptrdiff_t, int thread) {
        Packed& room = *packed[thread];
        for (;;) {
          const index_t u = next.fetch_add(1, std::memory_order_relaxed);
          if (u >= units) return;
          const index_t b = u / count, task = u % count;
          while (done[task].load(std::memory_order_acquire) < b)
            std::this_thread::yield();
          double* s = sums.data() + task * perSums;
          index_t* cursor = cursors.data() + task * perCursors;
          const index_t i0 = group[task].first, j0 = group[task].second;
          const index_t b0 = b * block;
          const index_t b1 = n - b0 < block ? n : b0 + block;
          for (index_t r0 = b0; r0 < b1; r0 += kChunkRows) {
            const index_t rows = b1 - r0 < kChunkRows ? b1 - r0 : kChunkRows;
            pack(sx, i0, width, true, r0, rows, room.left.data(), cursor);
            pack(sy, j0, kRight, false, r0, rows, room.right.data(),
                 cursor + kLeft);
            for (int a = 0; a < width; a += kernels::kTileLeft)
              tileRow(room.left.data() + 2 * a, 2 * width, room.right.data(),
                      weightPairs.data() + 2 * r0, rows, s + a * kRight);
          }
          if (b == blocks - 1) writeSums(i0, j0, width, s, out);
          done[task].store(b + 1, std::memory_order_release);
        }
      });
    }
  }

  // Rows per block for a group of tasks on `workers` threads: a multiple of
  // kChunkRows, such that the rows of a block of every column the group
  // reads (counted as dense) and of the paired weights take about
  // kBlockBytes, and fewer where that would leave fewer than
  // kUnitsPerWorker units per worker: with few tasks, several units each
  // let the workers end close together.
  index_t blockRows(const std::pair<index_t, index_t>* group, index_t count,
                    int width, int workers) const {
    const index_t p = this->p(), q = this->q();
    // The columns of x, then those of y when it is another matrix.
    std::vector<char> read(symmetric ? p : p + q, 0);
    char* readY = read.data() + (symmetric ? 0 : p);
    for (index_t t = 0; t < count; ++t) {
      const index_t i0 = group[t].first, j0 = group[t].second;
      for (index_t c = i0; c < i0 + width && c < p; ++c) read[c] = 1;
      for (index_t c = j0; c < j0 + kRight && c < q; ++c) readY[c] = 1;
    }
    std::size_t columns = 0;
    for (char r : read) columns += r;
    const std::size_t perRow = sizeof(double) * (columns + 2);
    index_t chunks = index_t(kBlockBytes / perRow) / kChunkRows;
    const index_t blocks = (kUnitsPerWorker * workers + count - 1) / count;
    const index_t all = (n + kChunkRows - 1) / kChunkRows;
    const index_t even = (all + blocks - 1) / blocks;
    if (even < chunks) chunks = even;
    return (chunks > 1 ? chunks : 1) * kChunkRows;
  }

  // The tasks of `width` left columns and kRight right ones, each as its
  // first columns of x and y, in order of their left block; in the square
  // form, only those that reach the upper triangle.
  std::vector<std::pair<index_t, index_t>> taskList(int width) const {
    const index_t lefts = (p() + width - 1) / width;
    const index_t rights = (q() + kRight - 1) / kRight;
    std::vector<std::pair<index_t, index_t>> tasks;
    for (index_t l = 0; l < lefts; ++l)
      for (index_t r = 0; r < rights; ++r)
        if (!symmetric || (r + 1) * kRight > l * width)
          tasks.emplace_back(l * width, r * kRight);
    return tasks;
  }

  // The entries of the task at columns i0 of x and j0 of y, `width` left
  // columns, from its sums.
  void writeSums(index_t i0, index_t j0, int width, const double* sums,
                 double* out) const {
    const index_t p = this->p(), q = this->q();
    for (index_t a = 0; a < width && i0 + a < p; ++a) {
      const index_t i = i0 + a;
      for (index_t b = 0; b < kRight && j0 + b < q; ++b) {
        const index_t j = j0 + b;
        if ((symmetric && j < i) || twoVector(i, j)) continue;
        const double v = statisticOf(i, j, sums[a * kRight + b]);
        out[i + j * p] = v;
        if (symmetric) out[j + i * p] = v;
      }
    }
  }

  // The tiles of kTileLeft packed left columns (ldLeft doubles a row)
  // against all kRight right ones, in vectors of four where the processor
  // has them.
  void tileRow(const double* left, index_t ldLeft, const double* right,
               const double* wp, index_t rows, double* sums) const {
#ifdef TAVU_WIDE_TILES
    if (wide) {
      for (int b = 0; b < kRight; b += 2 * kernels::kTileRight)
        kernels::pairSumsTileWide(left, ldLeft, right + b, kRight, wp, rows,
                                  sums + b, kRight);
      return;
    }
#endif
    for (int b = 0; b < kRight; b += kernels::kTileRight)
      kernels::pairSumsTile(left, ldLeft, right + b, kRight, wp, rows, sums + b,
                            kRight);
  }

  // Rows r0 .. r0 + rows - 1 of the deviations of columns c0 .. c0 +
  // width - 1 of s, packed by rows (width doubles a row, or each twice);
  // columns past the last are zeros.
  void pack(const Side& s, index_t c0, int width, bool twice, index_t r0,
            index_t rows, double* dst, index_t* cursor) const {
    const int copies = twice ? 2 : 1;
    const index_t stride = copies * width;
    for (int k = 0; k < width; ++k) {
      const index_t c = c0 + k;
      double* d = dst + copies * k;
      if (c < s.m.p)
        packChunk(s.stored[c], s.mean[c], r0, rows, d, stride, cursor[k]);
      else
        zeroChunk(d, rows, stride);
      if (twice)
        for (index_t r = 0; r < rows; ++r) d[r * stride + 1] = d[r * stride];
    }
  }

  static void zeroChunk(double* dst, index_t rows, index_t stride) {
    for (index_t r = 0; r < rows; ++r) dst[r * stride] = 0.0;
  }

  // Entry [i, j] from its sum of products of deviations t, as
  // weightedCov() and weightedR() form it.
  double statisticOf(index_t i, index_t j, double t) const {
    const double c = kernels::secondMoment(s1, s2, t);
    if (statistic == PairStatistic::Cov) return c;
    const double vx = kernels::secondMoment(s1, s2, sx.squares[i]);
    const double vy = kernels::secondMoment(s1, s2, sy.squares[j]);
    return c / std::sqrt(vy * vx);
  }

  // The entries that take the two-vector kernels.
  void twoVectorEntries(double* out) const {
    if (!anyTwoVector()) return;
    const index_t p = this->p(), q = this->q();
    const int used = threadsFor(p);
    const bool subsets = naRm;
    std::vector<std::unique_ptr<PairScratch>> scratch;
    for (int t = 0; t < used; ++t)
      scratch.emplace_back(new PairScratch(n, subsets, ranked));
    parallelFor(p, used, [&](std::ptrdiff_t i, int thread) {
      PairScratch& s = *scratch[thread];
      for (index_t j = symmetric ? i : 0; j < q; ++j) {
        if (!twoVector(i, j)) continue;
        const double v = entry(sx, i, sy, j, s);
        out[i + j * p] = v;
        // Without a NaN on the way in, the sums are symmetric in their two
        // columns, every rounding too; with one, the payload of the result
        // follows the order of the operands (NA against NaN).
        if (symmetric && j != i)
          out[j + i * p] = naRm ? v : entry(sy, j, sx, i, s);
      }
    });
  }

  // The two-vector statistic of column i of a and column j of b.
  double entry(const Side& a, index_t i, const Side& b, index_t j,
               PairScratch& s) const {
    if (!(naRm && (missingW || a.missing[i] || b.missing[j]))) {
      const double* u = expand(a.stored[i], n, s.xa.data());
      const double* v = expand(b.stored[j], n, s.xb.data());
      return ranked ? kernels::weightedR(u, v, w, n) : value(u, v, w, n);
    }
    const double* u = expand(a.m.column(i), n, s.xa.data());
    const double* v = expand(b.m.column(j), n, s.xb.data());
    index_t m = 0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(u[k]) || std::isnan(v[k]) || std::isnan(w[k])) continue;
      s.a[m] = u[k];
      s.b[m] = v[k];
      s.w[m] = w[k];
      ++m;
    }
    if (!ranked) return value(s.a.data(), s.b.data(), s.w.data(), m);
    rankInto(s.a.data(), m, s.ra.data(), *s.ranker);
    rankInto(s.b.data(), m, s.rb.data(), *s.ranker);
    return kernels::weightedR(s.ra.data(), s.rb.data(), s.w.data(), m);
  }

  double value(const double* u, const double* v, const double* weights,
               index_t len) const {
    if (statistic == PairStatistic::Cov)
      return kernels::weightedCov(u, v, weights, len);
    return kernels::weightedR(u, v, weights, len);
  }

  const PairStatistic statistic;
  const bool ranked, symmetric;
  const index_t n;
  const double* w;
  const bool naRm;
  const int threads;
  const bool wide;
  const bool missingW, everyCounted;
  double s1, s2;
  Side sx, ownY;
  Side& sy;
  std::vector<double> weightPairs;
};

}  // namespace

void statMatrix(PairStatistic statistic, const Columns& x, const Columns* y,
                const double* w, bool naRm, int threads, double* out,
                bool wide) {
  MatrixJob job(statistic, x, y, w, naRm, threads < 1 ? 1 : threads,
                wide && kernels::haveWideTiles());
  job.run(out);
}

}  // namespace tavu
