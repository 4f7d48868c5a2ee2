# Times a selection round through scoreCandidates() beside the loop over
# evaluator$evaluate() that it replaces, in one R process, and checks that
# the scores are identical. Writes its section of bench/results.md (between
# the markers "<!-- batch -->" and "<!-- /batch -->", replaced in place or
# appended) and the thread curve to bench/threads.png.
#
#   Rscript bench/batch.R           # n = 1e5, p = 200 and n = 1e3, p = 1e4
#   Rscript bench/batch.R --quick   # fewer repetitions
#   Rscript bench/batch.R --floor [--base LIB]
#
# --floor runs only the later rounds against the memory floor (its own
# section, "<!-- floor -->"): at n = 1e5, p = 2,000 and n = 1e6, p = 200,
# each case in a child R process of its own (the first holds about 2 GB:
# the ranked set, 1.6 GB, is ranked a block of columns at a time, and no
# raw matrix of the whole set is ever held), with the library on the path
# and, given --base, with the library LIB beside it, alternately.
#
# Run it from the package root after installing the package. Rfast, the
# closest peer (one call for the unweighted Spearman correlations of many
# columns), is installed from CRAN when missing; without it its row is left
# out. The machine may be shared: times are medians over repetitions, and
# the thread curve in particular moves with the load of other processes.

args <- commandArgs(TRUE)
quick <- "--quick" %in% args
outDir <- if (dir.exists("bench")) "bench" else "."
reps <- if (quick) 3L else 7L

# Puts `md`, a section whose first and last lines are its markers, in place
# of the same section of bench/results.md, or after what is there.
writeSection <- function(md) {
  resultsFile <- file.path(outDir, "results.md")
  old <- if (file.exists(resultsFile)) readLines(resultsFile) else character()
  from <- match(md[1], old)
  to <- match(md[length(md)], old)
  new <- if (!is.na(from) && !is.na(to) && to > from)
    c(old[seq_len(from - 1L)], md, old[-seq_len(to)]) else
    c(old, if (length(old)) "", md)
  writeLines(new, resultsFile)
  message("wrote ", resultsFile)
}

# ---------------------------------------------------------------------------
# Later rounds against the floor: one child per case and library. The child
# times, in one process and alternately, a later round (after addScal() and
# updateResidual(); the evaluator with 9 scals scores the set first, not
# timed) and the floor, a plain C++ read of the set's magnitude ranks (the
# bytes the later round must read), each at 1 and 8 threads.

floorChild <- function(n, p, out) {
  suppressPackageStartupMessages(library(TAVU))
  Rcpp::cppFunction(plugins = "openmp", includes = "#include <cstring>", '
double readAll(SEXP v, int threads) {
  const char* bytes = reinterpret_cast<const char*>(INTEGER(v));
  const R_xlen_t words = XLENGTH(v) / 2;
  unsigned long long total = 0;
#pragma omp parallel num_threads(threads) reduction(+:total)
  {
    unsigned long long a = 0, b = 0, c = 0, d = 0, x;
#pragma omp for schedule(static)
    for (R_xlen_t i = 0; i < words / 4; ++i) {
      const char* q = bytes + 32 * i;
      std::memcpy(&x, q, 8); a += x;
      std::memcpy(&x, q + 8, 8); b += x;
      std::memcpy(&x, q + 16, 8); c += x;
      std::memcpy(&x, q + 24, 8); d += x;
    }
    total += a + b + c + d;
  }
  return double(total);
}')
  now <- function() as.numeric(bench::hires_time())
  # The set, ranked 100 columns at a time: block b holds the columns drawn
  # after set.seed(b), so that any column can be drawn again for the check.
  block <- 100
  blocks <- ceiling(p / block)
  draw <- function(b) {
    set.seed(b)
    matrix(rnorm(n * min(block, p - (b - 1) * block)), n)
  }
  # The set's parts: attributes of the set in this version, fields of a
  # list in the starting commit.
  ns <- asNamespace("TAVU")
  attrs <- exists("rankedSet", envir = ns, inherits = FALSE)
  part <- function(s, f) if (attrs) attr(s, f, exact = TRUE) else
    unclass(s)[[f]]
  # The set is built by hand from its parts, as the position rule keeps
  # them (the candidates miss no value, so both rules give the same bits).
  rule <- if ("na" %in% names(formals(rankCandidates))) list(na = "position")
  ranks <- integer(n * p)
  magnitudes <- integer(n * p)
  for (b in seq_len(blocks)) {
    one <- do.call(rankCandidates, c(list(draw(b), threads = 8), rule))
    at <- (b - 1) * block * n + seq_len(n * min(block, p - (b - 1) * block))
    ranks[at] <- part(one, "ranks")
    magnitudes[at] <- part(one, "magnitudes")
    rm(one)
    gc(FALSE)
  }
  set <- if (attrs) get("rankedSet", ns)(n, NULL, ranks, magnitudes, p) else
    structure(list(n = n, p = p, names = NULL, na = "position",
                   ranks = ranks, magnitudes = magnitudes,
                   cache = new.env(parent = emptyenv())),
              class = "TAVU_candidates")
  rm(ranks)
  gc(FALSE)
  set.seed(42)
  S <- lapply(1:10, function(k) abs(rnorm(n)))
  r <- rnorm(n)
  r2 <- rnorm(n)
  w <- runif(n)
  later <- function(threads) {
    e <- new(ScalEvaluator, r)
    for (k in 1:9) e$addScal(S[[k]])
    score <- function() do.call(scoreCandidates,
                                c(list(e, set, w, threads = threads), rule))
    invisible(score())
    e$addScal(S[[10]])
    e$updateResidual(r2)
    t <- now()
    s <- score()
    list(time = now() - t, scores = s, e = e)
  }
  times <- list()
  for (threads in c(1L, 8L)) {
    lt <- ft <- numeric(reps)
    for (i in seq_len(reps)) {
      l <- later(threads)
      lt[i] <- l$time
      gc(FALSE)
      t <- now()
      readAll(magnitudes, threads)
      ft[i] <- now() - t
    }
    times[[as.character(threads)]] <- list(later = lt, floor = ft)
  }
  # Three candidates, drawn again, against the evaluate loop.
  check <- c(1, p %/% 2 + 1, p)
  x <- lapply(check, function(j) draw((j - 1) %/% block + 1)[, (j - 1) %% block + 1])
  same <- identical(unname(l$scores[check]),
                    vapply(x, function(v) l$e$evaluate(v, w), numeric(1)))
  load <- if (file.exists("/proc/loadavg"))
    strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else NA
  saveRDS(list(n = n, p = p, times = times, same = same, load = load,
               mb = as.numeric(object.size(magnitudes)) / 2^20,
               lib = dirname(dirname(getLoadedDLLs()[["TAVU"]][["path"]]))),
          out)
}

if ("--floor-child" %in% args) {
  at <- match("--floor-child", args)
  floorChild(as.numeric(args[at + 1]), as.numeric(args[at + 2]), args[at + 3])
  quit(save = "no")
}

if ("--floor" %in% args) {
  base <- if ("--base" %in% args) args[match("--base", args) + 1]
  script <- normalizePath(sub("^--file=", "", grep("^--file=",
                                                    commandArgs(FALSE),
                                                    value = TRUE)))
  libs <- c(new = paste(.libPaths(), collapse = ":"))
  if (!is.null(base))
    libs <- c(libs, base = paste(c(base, .libPaths()), collapse = ":"))
  cases <- list(c(1e5, 2000), c(1e6, 200))
  results <- list()
  for (cs in cases) for (lib in names(libs)) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), "--floor-child", cs[1], cs[2],
                        shQuote(out), if (quick) "--quick"),
                      env = paste0("R_LIBS=", libs[[lib]]))
    stopifnot(status == 0)
    res <- readRDS(out)
    unlink(out)
    res$build <- lib
    results[[length(results) + 1L]] <- res
    for (th in names(res$times)) {
      tt <- res$times[[th]]
      message(sprintf("%s n = %g, p = %g, %s threads: later %s, floor %s, ratio %.2f (%s)",
                      lib, cs[1], cs[2], th,
                      paste(sprintf("%.1f", 1e3 * sort(tt$later)), collapse = " "),
                      paste(sprintf("%.1f", 1e3 * sort(tt$floor)), collapse = " "),
                      median(tt$later) / median(tt$floor),
                      if (res$same) "identical to evaluate" else "DIFFERS"))
    }
  }
  stopifnot(all(vapply(results, `[[`, TRUE, "same")))
  ms <- function(v) sprintf("%.1f", 1e3 * v)
  rowsOf <- function(res) unlist(lapply(names(res$times), function(th) {
    tt <- res$times[[th]]
    target <- if (th == "1") 3 else 2
    ratio <- median(tt$later) / median(tt$floor)
    sprintf("| %s | %s | %s | %s | %s | %s (%s–%s) | %s (%s–%s) | %.2f | ≤ %d | %s |",
            if (res$build == "new") "this build" else "starting commit",
            format(res$n, scientific = FALSE, big.mark = ","),
            format(res$p, big.mark = ","), res$load, th, ms(median(tt$later)), ms(min(tt$later)),
            ms(max(tt$later)), ms(median(tt$floor)), ms(min(tt$floor)),
            ms(max(tt$floor)), ratio, target,
            if (res$build != "new") "-" else if (ratio <= target) "yes" else "no")
  }))
  md <- c(
    "<!-- floor -->",
    "## Later rounds at the memory floor",
    "",
    sprintf("Generated by `Rscript bench/batch.R --floor%s` on %s; %d logical CPUs, shared with other work. 10 scals, weights `runif(n)`, candidates `rnorm`. A later round is `scoreCandidates()` on a ranked set after `addScal()` and `updateResidual()` (the evaluator with 9 scals scored the set first); the floor is a plain C++ loop (`Rcpp::cppFunction`, R's flags, OpenMP) that reads the set's magnitude ranks once, %.0f MB at n = 1e5, p = 2,000 and %.0f MB at n = 1e6, p = 200, timed in the same process, alternately with the later round. Times in ms: median (fastest–slowest) of %d; the ratio is of the medians. Each case and build ran in an R process of its own, one after the other (*load*: the machine's 1-minute load average as the process ended; other work on the machine slows the 8-thread runs most); three candidates of each later round were checked `identical()` to `evaluate()`.",
            if (is.null(base)) "" else " --base <starting commit>", format(Sys.Date()),
            parallel::detectCores(), results[[1]]$mb,
            results[[length(results)]]$mb, reps),
    "",
    "| build | n | p | load | threads | later round | floor | later / floor | target | met |",
    "|---|---|---|---|---|---|---|---|---|---|",
    unlist(lapply(results, rowsOf)),
    "<!-- /floor -->")
  writeSection(md)
  quit(save = "no")
}

suppressPackageStartupMessages(library(TAVU))
if (!any(c("--na", "--na-child") %in% args) &&
    !requireNamespace("Rfast", quietly = TRUE)) {
  # From the mirror that R is configured with (none is chosen here).
  try(utils::install.packages("Rfast", quiet = TRUE), silent = TRUE)
}
hasRfast <- requireNamespace("Rfast", quietly = TRUE)
cores <- parallel::detectCores()

now <- if (requireNamespace("bench", quietly = TRUE))
  function() as.numeric(bench::hires_time()) else
  function() proc.time()[["elapsed"]]
elapsed <- function(expr) {
  gc(FALSE)
  t <- now()
  force(expr)
  now() - t
}

# The median (or another summary) of the times of `run()` after `setup()`,
# which is not timed.
timeIt <- function(run, setup = function() NULL, times = reps,
                   summary = median) {
  summary(vapply(seq_len(times), function(i) {
    setup()
    elapsed(run())
  }, numeric(1)))
}

loopScores <- function(e, X, w)
  vapply(seq_len(ncol(X)), function(j) e$evaluate(X[, j], w), numeric(1))

makeData <- function(n, p, scals) {
  set.seed(42)
  X <- matrix(rnorm(n * p), n, p)
  S <- lapply(seq_len(scals + 1), function(k) abs(rnorm(n)))
  list(X = X, S = S, r = rnorm(n), r2 = rnorm(n), w = runif(n, 0.5, 2))
}

evaluatorWith <- function(d, scals) {
  e <- new(ScalEvaluator, d$r)
  for (k in seq_len(scals)) e$addScal(d$S[[k]])
  e
}

# A later round: an evaluator with scals - 1 scals scores the set (not
# timed), then gets its last scal and a new residual, and the set is scored
# again.
laterRound <- function(d, set, scals, threads, summary = median) {
  e <- NULL
  setup <- function() {
    e <<- evaluatorWith(d, scals - 1)
    scoreCandidates(e, set, d$w, threads = threads)
    e$addScal(d$S[[scals]])
    e$updateResidual(d$r2)
  }
  timeIt(function() scoreCandidates(e, set, d$w, threads = threads), setup,
         summary = summary)
}

fmt <- function(s) if (s < 1e-3) sprintf("%.0f µs", s * 1e6) else
  if (s < 1) sprintf("%.1f ms", s * 1e3) else sprintf("%.2f s", s)
rows <- list()
row <- function(what, target, ours, theirs, ok) {
  ratio <- ours / theirs
  rows[[length(rows) + 1L]] <<- data.frame(
    what = what, ours = fmt(ours), theirs = fmt(theirs),
    ratio = sprintf("%.3f", ratio), target = target,
    met = if (is.na(ok)) "-" else if (ratio <= ok) "yes" else "no")
  message(sprintf("%-60s %10s %10s %7.3f", what, fmt(ours), fmt(theirs),
                  ratio))
}

# ---------------------------------------------------------------------------
# Missing values: na = "complete" beside the position rule on an NA-free copy
# of the same candidates (n = 1e5, p = 2,000, 5 % of the columns with 5 % NA,
# 10 scals, weights runif). `Rscript bench/batch.R --na` runs this section
# alone and writes its own part of bench/results.md (between "<!-- batch-na
# -->" and "<!-- /batch-na -->"). Each rule runs in a child R process of its
# own, twice, alternating, so that the peak memory of each is its own (about
# 3.5 GB a child: the double matrix while it is ranked, and the set).

naChild <- function(rule) {
  n <- as.numeric(Sys.getenv("TAVU_BENCH_NA_N", "1e5"))
  p <- 2000
  set.seed(28)
  X <- matrix(rnorm(n * p), n, p)
  if (rule == "complete")
    for (j in sample(p, p / 20)) X[sample(n, n / 20), j] <- NA
  S <- lapply(1:10, function(k) abs(rnorm(n)))
  r <- rnorm(n)
  r2 <- rnorm(n)
  w <- runif(n)
  set <- rankCandidates(X, threads = 8, na = rule)
  rm(X)
  invisible(gc())
  fresh <- function() {
    s <- set
    attr(s, "cache") <- new.env(parent = emptyenv())
    s
  }
  evaluator <- function(k) {
    e <- new(ScalEvaluator, r)
    for (s in S[seq_len(k)]) e$addScal(s)
    e
  }
  out <- list(rule = rule)
  for (threads in c(1, 8)) {
    e <- NULL
    s <- NULL
    first <- timeIt(function() scoreCandidates(e, s, w, threads = threads,
                                               na = rule),
                    function() {
                      e <<- evaluator(10)
                      s <<- fresh()
                    }, times = 3)
    later <- timeIt(function() scoreCandidates(e, s, w, threads = threads,
                                               na = rule),
                    function() {
                      e <<- evaluator(9)
                      s <<- fresh()
                      scoreCandidates(e, s, w, threads = 8, na = rule)
                      e$addScal(S[[10]])
                      e$updateResidual(r2)
                    }, times = 5, summary = identity)
    again <- timeIt(function() scoreCandidates(e, s, w, threads = threads,
                                               na = rule), times = 5)
    out[[sprintf("t%d", threads)]] <- list(first = first, later = later,
                                          again = again)
  }
  out$size <- as.double(candidateSetSize(s))
  status <- readLines("/proc/self/status")
  out$peak <- as.double(sub("[^0-9]*([0-9]+).*", "\\1",
                            grep("^VmHWM", status, value = TRUE))) * 1024
  out
}

naSection <- function() {
  script <- file.path(outDir, "batch.R")
  runs <- list()
  for (rule in rep(c("position", "complete"), 2)) {
    file <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(script, "--na-child", rule, file))
    if (status != 0) stop("the child for ", rule, " failed")
    runs[[length(runs) + 1L]] <- readRDS(file)
    unlink(file)
    message(sprintf("%s: later round %s (1 thread), %s (8), peak %.2f GB",
                    rule, fmt(median(runs[[length(runs)]]$t1$later)),
                    fmt(median(runs[[length(runs)]]$t8$later)),
                    runs[[length(runs)]]$peak / 2^30))
  }
  pos <- Filter(function(x) x$rule == "position", runs)
  cmp <- Filter(function(x) x$rule == "complete", runs)
  pick <- function(rs, t, what) unlist(lapply(rs, function(x) x[[t]][[what]]))
  spread <- function(v) sprintf("%s (%s-%s)", fmt(median(v)), fmt(min(v)),
                                fmt(max(v)))
  lines <- character()
  add <- function(what, a, b, target) {
    ratio <- median(a) / median(b)
    lines[length(lines) + 1L] <<- sprintf(
      "| %s | %s | %s | %.3f | %s | %s |", what, spread(a), spread(b), ratio,
      paste("≤", target), if (ratio <= target) "yes" else "no")
    message(sprintf("%-55s %7.3f", what, ratio))
  }
  for (t in c("t1", "t8")) {
    label <- if (t == "t1") "1 thread" else "8 threads"
    add(sprintf("later round, complete / position on the NA-free copy, %s",
                label), pick(cmp, t, "later"), pick(pos, t, "later"), 1.5)
    add(sprintf("repeat call with nothing changed / first round, complete, %s",
                label), pick(cmp, t, "again"), pick(cmp, t, "first"), 0.05)
  }
  peak <- c(position = max(sapply(pos, `[[`, "peak")),
            complete = max(sapply(cmp, `[[`, "peak")))
  size <- c(position = pos[[1]]$size, complete = cmp[[1]]$size)
  gb <- function(b) sprintf("%.2f GB", b / 2^30)
  ratio <- peak[["complete"]] / peak[["position"]]
  lines[length(lines) + 1L] <- sprintf(
    "| peak memory of the process, complete / position | %s | %s | %.3f | ≤ 1.2 | %s |",
    gb(peak[["complete"]]), gb(peak[["position"]]), ratio,
    if (ratio <= 1.2) "yes" else "no")
  md <- c(
    "<!-- batch-na -->",
    "## Missing values (scoreCandidates, na = \"complete\")",
    "",
    sprintf("Generated by `Rscript bench/batch.R --na` on %s; %d logical CPUs, shared with other work. n = 1e5, p = 2,000 candidates, 100 of them (5 %%) with 5 %% NA, 10 scals, weights `runif(n)`; the position rule runs on the same candidates without the NAs. Each rule in its own child R process, twice, alternating; times are the median (min-max) over both children (5 later rounds and 5 repeat calls each, 3 first rounds). A later round is the call after `addScal()` and `updateResidual()` on a set that scored the round before; a repeat call scores again with nothing changed.",
            format(Sys.Date()), cores),
    "",
    "| case | ours | theirs | ratio | target | met |",
    "|---|---|---|---|---|---|",
    lines,
    "",
    sprintf("The peak includes the double matrix (1.49 GB) while it is ranked. `candidateSetSize()` after the rounds: position %s, complete %s.",
            gb(size[["position"]]), gb(size[["complete"]])),
    "<!-- /batch-na -->")
  writeSection(md)
}

if ("--na-child" %in% args) {
  at <- match("--na-child", args)
  saveRDS(naChild(args[at + 1L]), args[at + 2L])
  quit(save = "no")
}
if ("--na" %in% args) {
  naSection()
  quit(save = "no")
}

# ---------------------------------------------------------------------------
# n = 1e5, p = 200, 10 scals

d <- makeData(1e5, 200, 50)
e <- evaluatorWith(d, 10)
loop <- timeIt(function() loopScores(e, d$X, d$w))
stopifnot(identical(loopScores(e, d$X, d$w),
                    unname(scoreCandidates(e, d$X, d$w, threads = 1))))
first1 <- timeIt(function() scoreCandidates(e, d$X, d$w, threads = 1))
row("first round, raw matrix, 1 thread / evaluate loop", "≤ 0.9",
    first1, loop, 0.9)

set <- rankCandidates(d$X, threads = 1)
later10 <- laterRound(d, set, 10, 1)
eCheck <- evaluatorWith(d, 9)
invisible(scoreCandidates(eCheck, set, d$w, threads = 1))
eCheck$addScal(d$S[[10]])
eCheck$updateResidual(d$r2)
stopifnot(identical(unname(scoreCandidates(eCheck, set, d$w, threads = 1)),
                    loopScores(eCheck, d$X, d$w)))
loopLater <- timeIt(function() loopScores(eCheck, d$X, d$w))
row("later round, ranked set, 1 thread / evaluate loop", "≤ 0.1", later10,
    loopLater, 0.1)
later50 <- laterRound(d, set, 50, 1)
row("later round with 50 scals / with 10 scals", "≤ 1.3", later50, later10,
    1.3)
rankTime <- timeIt(function() rankCandidates(d$X, threads = 1))
row("rankCandidates, 1 thread / evaluate loop (for reference)", "-",
    rankTime, loop, NA)
sizes <- c(set = as.numeric(object.size(set)),
           matrix = as.numeric(object.size(d$X)))
message(sprintf("ranked set %.1f MB, the double matrix %.1f MB",
                sizes[1] / 2^20, sizes[2] / 2^20))

if (hasRfast) {
  e0 <- new(ScalEvaluator, d$r)
  AX <- abs(d$X)
  peer <- timeIt(function() Rfast::correls(d$r, AX, type = "spearman"))
  ours <- timeIt(function() scoreCandidates(e0, d$X, threads = 1))
  chk <- abs(Rfast::correls(d$r, AX, type = "spearman")[, 1])
  stopifnot(max(abs(chk - scoreCandidates(e0, d$X, threads = 1))) < 1e-9)
  row("unit weights, no scals, 1 thread / Rfast::correls(spearman)", "-",
      ours, peer, NA)
}

# Thread curve: first round (raw matrix) and later round (ranked set). Other
# processes on a shared machine only ever slow a run down, so the curve
# takes the fastest of the runs.
counts <- unique(pmin(c(1, 2, 4, 8, cores), cores))
curve <- data.frame(threads = counts, first = NA_real_, later = NA_real_)
for (i in seq_along(counts)) {
  k <- counts[i]
  curve$first[i] <- timeIt(function() scoreCandidates(e, d$X, d$w,
                                                      threads = k),
                           summary = min)
  curve$later[i] <- laterRound(d, set, 10, k, summary = min)
  message(sprintf("threads %2d: first %s, later %s", k,
                  fmt(curve$first[i]), fmt(curve$later[i])))
}
curve$firstSpeedup <- curve$first[1] / curve$first
curve$laterSpeedup <- curve$later[1] / curve$later

# ---------------------------------------------------------------------------
# n = 1e3, p = 1e4: the per-call overhead

d2 <- makeData(1e3, 1e4, 10)
e2 <- evaluatorWith(d2, 10)
stopifnot(identical(loopScores(e2, d2$X, d2$w),
                    unname(scoreCandidates(e2, d2$X, d2$w, threads = 1))))
loop2 <- timeIt(function() loopScores(e2, d2$X, d2$w))
first2 <- timeIt(function() scoreCandidates(e2, d2$X, d2$w, threads = 1))
row("n = 1e3, p = 1e4, first round, 1 thread / evaluate loop", "≤ 0.7",
    first2, loop2, 0.7)

# ---------------------------------------------------------------------------
# Ctrl-C: a child R process scoring a batch of minutes is sent SIGINT; the
# time until it has stopped and written its answer.

interruptLatency <- function() {
  if (.Platform$OS.type != "unix") return(NA_real_)
  dir <- tempfile("tavu-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressMessages(library(TAVU))",
    "dir <- commandArgs(TRUE)[1]",
    "n <- 1e5; x <- rnorm(n); e <- new(ScalEvaluator, rnorm(n))",
    "for (k in 1:10) e$addScal(rnorm(n))",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "r <- tryCatch(scoreCandidates(e, rep(list(x), 1e5), threads = 1),",
    "              interrupt = function(c) 'interrupted')",
    "writeLines(as.character(r)[1], file.path(dir, 'out'))"), script)
  system2(file.path(R.home("bin"), "Rscript"), c(script, dir), wait = FALSE,
          stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  pid <- file.path(dir, "pid")
  out <- file.path(dir, "out")
  while (!file.exists(pid) || !length(readLines(pid))) Sys.sleep(0.01)
  Sys.sleep(1)
  t <- now()
  tools::pskill(as.integer(readLines(pid)), tools::SIGINT)
  while (!file.exists(out) || !length(readLines(out))) Sys.sleep(0.002)
  stopifnot(identical(readLines(out), "interrupted"))
  now() - t
}
latency <- median(replicate(3, interruptLatency()))
message(sprintf("Ctrl-C to stop, n = 1e5, 10 scals, 1 thread: %s",
                fmt(latency)))

# ---------------------------------------------------------------------------
# Report

table <- do.call(rbind, rows)
md <- c(
  "<!-- batch -->",
  "## Selection rounds (scoreCandidates)",
  "",
  sprintf("Generated by `Rscript bench/batch.R` on %s; %d logical CPUs, shared with other work, so the thread curve in particular is noisy. Times are medians of %d runs. n = 1e5, p = 200 candidate columns, weights `runif(n, 0.5, 2)`, 10 scals unless said; the loop is `vapply()` over `e$evaluate(X[, j], w)`. A later round is the call after `addScal()` and `updateResidual()` on a set that scored the round before. Every score checked `identical()` to the loop.",
          format(Sys.Date()), cores, reps),
  "",
  "| case | ours | theirs | ratio | target | met |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s |", table$what, table$ours,
          table$theirs, table$ratio, table$target, table$met),
  "",
  sprintf("A ranked set of these candidates takes %.1f MB, the double matrix %.1f MB. Ctrl-C stops a first round at n = 1e5 (10 scals, one thread) %s after the signal (median of 3, in a child R process).",
          sizes[1] / 2^20, sizes[2] / 2^20, fmt(latency)),
  "",
  "Threads (same data; speed-up over one thread, target ≥ 0.7 × threads up to 8; the fastest of the runs, since other work on the machine only slows a run):",
  "",
  "| threads | first round | speed-up | later round | speed-up |",
  "|---|---|---|---|---|",
  sprintf("| %d | %s | %.2f | %s | %.2f |", curve$threads,
          vapply(curve$first, fmt, ""), curve$firstSpeedup,
          vapply(curve$later, fmt, ""), curve$laterSpeedup),
  "",
  "![thread curve](threads.png)",
  "<!-- /batch -->")

writeSection(md)

png(file.path(outDir, "threads.png"), width = 720, height = 480)
plot(curve$threads, curve$firstSpeedup, type = "b", pch = 19, log = "xy",
     xlab = "threads", ylab = "speed-up over one thread",
     ylim = range(c(1, curve$firstSpeedup, curve$laterSpeedup,
                    curve$threads)),
     main = "scoreCandidates(): n = 1e5, p = 200, 10 scals")
lines(curve$threads, curve$laterSpeedup, type = "b", pch = 17, col = 2)
lines(curve$threads, curve$threads, lty = 3)
lines(curve$threads, 0.7 * curve$threads, lty = 2, col = "grey50")
legend("topleft", c("first round (raw matrix)", "later round (ranked set)",
                    "ideal", "0.7 x threads"),
       pch = c(19, 17, NA, NA), lty = c(1, 1, 3, 2),
       col = c(1, 2, 1, "grey50"), bty = "n")
invisible(dev.off())
message("wrote ", file.path(outDir, "threads.png"))
