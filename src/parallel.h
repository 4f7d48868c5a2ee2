// The one place where the package's batch code starts threads. A batch is
// split into tasks; parallelFor() runs them on up to the given number of
// OpenMP threads, or on the calling thread alone where the compiler has no
// OpenMP. Task bodies must touch only plain memory: no R API, no Rcpp object,
// no R allocation. Whatever a task throws is caught on its own thread; the
// first failure is thrown again on the calling thread once every thread has
// stopped, so no exception crosses a thread boundary. Results must never
// depend on which thread ran a task: each task writes only its own slots.
//
// In a child made by fork() (parallel::mclapply(), future's multicore plan)
// the tasks run on the calling thread alone: the child has only the thread
// that forked, while the OpenMP runtime copied from the parent believes its
// pool of worker threads still exists and would wait for them for ever.

#ifndef TAVU_PARALLEL_H
#define TAVU_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavu {

// Whether this process is not the one that loaded the library, that is, a
// child made by fork(). The loader's id is taken on the first call, which
// threads.cpp makes while the library loads.
inline bool inForkedChild() {
#ifdef _WIN32
  return false;
#else
  static const pid_t loader = getpid();
  return getpid() != loader;
#endif
}

// The most threads this build can start (1 without OpenMP).
inline int maxThreads() {
#ifdef _OPENMP
  const int limit = omp_get_thread_limit();
  const int procs = omp_get_num_procs();
  return limit < procs ? limit : procs;
#else
  return 1;
#endif
}

// Runs body(task, thread) for every task in [0, tasks), thread being the
// number (from 0) of the thread that runs it, so that a body can use
// per-thread scratch. Tasks are handed out one at a time, in order, to
// whichever thread is free.
template <class Body>
void parallelFor(std::ptrdiff_t tasks, int threads, Body body) {
  if (tasks <= 0) return;
  if (threads < 1) threads = 1;
  if (threads > tasks) threads = int(tasks);
#ifdef _OPENMP
  if (threads > 1 && !inForkedChild()) {
    std::exception_ptr failure;
    std::atomic<bool> failed(false);
#pragma omp parallel num_threads(threads)
    {
      const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
      for (std::ptrdiff_t t = 0; t < tasks; ++t) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
          body(t, thread);
        } catch (...) {
#pragma omp critical(tavu_parallel_failure)
          {
            if (!failed.load()) failure = std::current_exception();
            failed.store(true);
          }
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
#endif
  for (std::ptrdiff_t t = 0; t < tasks; ++t) body(t, 0);
}

}  // namespace tavu

#endif  // TAVU_PARALLEL_H
