# Times every statistic of TAVU beside the functions that R users would pick
# for the same job, in one R process, and checks that the contenders that
# compute the same statistic agree. Writes the times to bench/results.csv,
# and from that file alone bench/results.md (one table per task, with the
# ratios ours / peer) and bench/scaling.png (time per element against n), so
# that the tables, the picture and the README quote the same figures.
#
#   Rscript bench/run.R           # n = 1e2 to 1e6 for every input, 1e7 for
#                                 # the continuous one (some 10 min)
#   Rscript bench/run.R --full    # every input at 1e7 too, and tiedRanks
#                                 # alone at 1e8 (TAVU_BENCH_FULL=1)
#   Rscript bench/run.R --quick   # n up to 1e5, fewer rounds
#                                 # (TAVU_BENCH_QUICK=1)
#   Rscript bench/run.R --sizes=1e3,1e6   # chosen sizes only
#   Rscript bench/run.R --sizes=1e4 --merge   # time 1e4 and merge it into
#                                 # bench/results.csv, replacing the rows it
#                                 # times and keeping the others
#   Rscript bench/run.R --report  # time nothing: results.md and scaling.png
#                                 # from bench/results.csv as it stands
#   --tasks=ranks,cov             # chosen tasks only (with --merge, to
#                                 # time a case again)
#   --no-install                  # leave missing peers out, install nothing
#   Rscript bench/run.R --first-call      # tiedRanks and frank, first call in
#                                         # a fresh process, at 1e6, 1e7, 3e7
#   Rscript bench/run.R --first-call=1e8 --rounds=2   # alone: ~3.5 GB
#
# Run it from the package root after installing the package. The peers that
# are missing are installed first: Debian's r-cran-* packages when running as
# root with apt (the apt helper of tools/lib.sh), otherwise (or for what apt
# lacks, wCorr for one) from CRAN. Every peer runs on one thread. The
# contenders of a case are timed in rounds, each round running every
# contender in turn for a batch of calls, so that a passing load on the
# machine slows them alike; a time is the median over the rounds.
#
# Before a change lands, compare it with what it changes:
#
#   Rscript bench/run.R --compare           # the work tree against HEAD when
#                                           # it has uncommitted changes,
#                                           # else against HEAD~1
#   Rscript bench/run.R --compare=main --rounds=9   # against any commit
#
# This needs git and the tools to build the package, and neither the peers
# nor an installed TAVU: it installs the given commit (from `git archive`)
# and the work tree (a copy, uncommitted changes included) into two
# temporary libraries, with the same flags, and times the headline cases
# (tiedRanks at n = 1e6 continuous and tied and at 1e3, the five moments at
# 1e6, evaluate with 10 scals at 1e5) of both. Two versions of one package
# cannot be loaded in one R process, so each round runs one child Rscript
# per version, in alternating order; a child times each case as the median
# of five batches of calls, and the table shows the median over the rounds
# (default 5) of each version, the ratio new / old and the range of the
# rounds' ratios. Nothing is written outside the temporary folder.

args <- commandArgs(TRUE)

# ---------------------------------------------------------------------------
# First calls: what a user meets in a fresh session

# The contenders of the first-call figures, each a function of x.
firstCallCases <- list(
  tiedRanks = function(x) TAVU::tiedRanks(x),
  frank = function(x) data.table::frank(x, ties.method = "average")
)

# A child of the first-call run: makes the input, then times one contender's
# first call in this process and, beside it, three repeated calls (the
# median), each after the last result is dropped, and saves the seconds.
timeFirstCall <- function(job) {
  parts <- strsplit(job, ",")[[1]]
  who <- parts[1]
  n <- as.numeric(parts[2])
  suppressPackageStartupMessages({
    library(TAVU)
    library(data.table)
  })
  data.table::setDTthreads(1)
  set.seed(20240611)
  x <- rnorm(n)
  f <- firstCallCases[[who]]
  t0 <- bench::hires_time()
  r <- f(x)
  first <- bench::hires_time() - t0
  repeated <- vapply(1:3, function(i) {
    r <<- NULL
    t0 <- bench::hires_time()
    r <<- f(x)
    bench::hires_time() - t0
  }, 0)
  saveRDS(list(first = first, repeated = stats::median(repeated)), parts[3])
}

# Runs one child per contender, size and round (the contenders' order
# alternating from round to round), and writes their medians and the ratios
# tiedRanks / frank into results.md, between comments of their own.
firstCalls <- function(sizes, rounds) {
  tmp <- tempfile("tavu-first-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  res <- NULL
  for (n in sizes) for (r in seq_len(rounds)) {
    order <- names(firstCallCases)
    if (r %% 2 == 0) order <- rev(order)
    for (who in order) {
      out <- file.path(tmp, sprintf("%s-%g-%d.rds", who, n, r))
      status <- system2(file.path(R.home("bin"), "Rscript"),
                        c("--vanilla", "bench/run.R", shQuote(paste0(
                          "--time-first=", who, ",", n, ",", out))))
      if (status != 0 || !file.exists(out))
        stop("the first-call run of ", who, " at n = ", n, " failed")
      got <- readRDS(out)
      res <- rbind(res, data.frame(n = n, round = r, who = who,
                                   first = got$first,
                                   repeated = got$repeated))
    }
    message(sprintf("first calls at n = %g, round %d of %d done", n, r,
                    rounds))
  }
  fmt <- function(s) ifelse(s < 1, sprintf("%.0f ms", s * 1e3),
                            sprintf("%.2f s", s))
  rows <- vapply(sizes, function(n) {
    d <- res[res$n == n, ]
    t <- d[d$who == "tiedRanks", ]
    f <- d[d$who == "frank", ]
    t <- t[order(t$round), ]
    f <- f[order(f$round), ]
    q <- t$first / f$first
    qr <- t$repeated / f$repeated
    sprintf("| %s | %s | %s | %.3f (%.2f-%.2f) | %s | %s | %.3f (%.2f-%.2f) |",
            sub("e\\+0*", "e", sprintf("%g", n)), fmt(stats::median(t$first)), fmt(stats::median(f$first)),
            stats::median(q), min(q), max(q),
            fmt(stats::median(t$repeated)), fmt(stats::median(f$repeated)),
            stats::median(qr), min(qr), max(qr))
  }, "")
  print(res, row.names = FALSE)
  writeLines(rows)
  outDir <- if (dir.exists("bench")) "bench" else "."
  results <- file.path(outDir, "results.md")
  old <- if (file.exists(results)) readLines(results) else character()
  begin <- grep("^<!-- bench/run.R first-call begin -->$", old)
  end <- grep("^<!-- bench/run.R first-call end -->$", old)
  there <- length(begin) == 1L && length(end) == 1L && end > begin
  if (there) {
    # The rows of sizes not run this time stay.
    nOf <- function(row) as.numeric(sub("^\\| ([^ ]+) .*", "\\1", row))
    kept <- grep("^\\| [0-9]", old[(begin + 1L):(end - 1L)], value = TRUE)
    kept <- kept[!nOf(kept) %in% sizes]
    rows <- c(kept, rows)
    rows <- rows[order(nOf(rows))]
  }
  section <- c(
    "<!-- bench/run.R first-call begin -->",
    "## First calls in a fresh process (`bench/run.R --first-call`)",
    "",
    sprintf(paste("From `Rscript bench/run.R --first-call` (last run on %s,",
                  "%d rounds): one fresh Rscript per contender, size and",
                  "round, the order alternating, timing the first call on",
                  "`rnorm(n)` and, beside it, the median of three repeated",
                  "calls in the same process; medians over the rounds, and",
                  "ratios with the range of the rounds' ratios. frank on one",
                  "thread."),
            format(Sys.Date()), rounds),
    "",
    paste("| n | tiedRanks first | frank first | first: tiedRanks / frank |",
          "tiedRanks repeated | frank repeated |",
          "repeated: tiedRanks / frank |"),
    "|---|---|---|---|---|---|---|",
    rows,
    "<!-- bench/run.R first-call end -->")
  new <- if (there) c(old[seq_len(begin - 1L)], section, old[-seq_len(end)])
         else c(old, "", section)
  writeLines(new, results)
  invisible(res)
}

firstArg <- grep("^--time-first=", args, value = TRUE)
if (length(firstArg)) {
  timeFirstCall(sub("^--time-first=", "", firstArg[1]))
  quit(save = "no")
}
firstCallArg <- grep("^--first-call(=.*)?$", args, value = TRUE)
if (length(firstCallArg)) {
  sizes <- sub("^--first-call=?", "", firstCallArg[1])
  sizes <- if (nzchar(sizes)) as.numeric(strsplit(sizes, ",")[[1]]) else
    c(1e6, 1e7, 3e7)
  roundsArg <- grep("^--rounds=", args, value = TRUE)
  rounds <- if (length(roundsArg)) {
    as.integer(sub("^--rounds=", "", roundsArg[1]))
  } else 5L
  firstCalls(sizes, rounds)
  quit(save = "no")
}

# ---------------------------------------------------------------------------
# Comparison of two versions of the package on the headline cases

# The headline cases, each a function of the data made by headlineData().
headlineCases <- list(
  "tiedRanks, n = 1e6, continuous" = function(d) tiedRanks(d$x),
  "tiedRanks, n = 1e6, tied" = function(d) tiedRanks(d$tied),
  "tiedRanks, n = 1e3, continuous" = function(d) tiedRanks(d$small),
  "weightedMean, n = 1e6" = function(d) weightedMean(d$x, d$w),
  "weightedVar, n = 1e6" = function(d) weightedVar(d$x, d$w),
  "weightedCov, n = 1e6" = function(d) weightedCov(d$x, d$y, d$w),
  "weightedR, n = 1e6" = function(d) weightedR(d$x, d$y, d$w),
  "weightedRho, n = 1e6" = function(d) weightedRho(d$x, d$y, d$w),
  "evaluate, 10 scals, n = 1e5" = function(d) d$ev$evaluate(d$cx, d$cw)
)
headlineData <- function() {
  set.seed(20240611)
  n <- 1e6
  m <- 1e5
  d <- list(x = rnorm(n), y = rnorm(n), w = runif(n, 0.5, 2))
  d$tied <- round(d$x, 2)
  d$small <- rnorm(1e3)
  d$ev <- new(ScalEvaluator, rnorm(m))
  for (i in 1:10) d$ev$addScal(rnorm(m))
  d$cx <- rnorm(m)
  d$cw <- runif(m, 0.5, 2)
  d
}

# A child of the comparison: times every headline case with the TAVU that
# comes first on the library path and saves the seconds per call (the median
# of five batches of at least 0.1 s; NA for a case this version cannot run)
# and where that TAVU lives.
timeHeadline <- function(out) {
  suppressPackageStartupMessages(library(TAVU))
  d <- headlineData()
  now <- function() as.numeric(Sys.time())
  secs <- vapply(headlineCases, function(f) {
    ok <- tryCatch({ f(d); TRUE }, error = function(e) FALSE)
    if (!ok) return(NA_real_)
    t0 <- now()
    f(d)
    batch <- max(1, ceiling(0.1 / max(now() - t0, 1e-7)))
    stats::median(vapply(1:5, function(r) {
      t0 <- now()
      for (i in seq_len(batch)) f(d)
      (now() - t0) / batch
    }, 0))
  }, 0)
  saveRDS(list(seconds = secs, path = find.package("TAVU")), out)
}

# Installs the commit `ref` (the previous one when empty) and the work tree
# into temporary libraries, times both in alternating child processes and
# prints the ratios new / old.
compareVersions <- function(ref, rounds) {
  git <- function(...) {
    out <- suppressWarnings(system2("git", c(...), stdout = TRUE,
                                    stderr = FALSE))
    if (!is.null(attr(out, "status"))) character() else out
  }
  if (!length(git("rev-parse", "--show-toplevel")) ||
      !file.exists("DESCRIPTION"))
    stop("run --compare from the package root of a git checkout")
  dirty <- length(git("status", "--porcelain", "--untracked-files=no")) > 0
  if (!nzchar(ref)) ref <- if (dirty) "HEAD" else "HEAD~1"
  sha <- git("rev-parse", "--verify", "--short", paste0(ref, "^{commit}"))
  if (!length(sha)) stop("'", ref, "' names no commit here")
  here <- paste0("the work tree", if (dirty) " (uncommitted changes)" else
                 paste0(" (", git("rev-parse", "--short", "HEAD"), ")"))
  message(sprintf("comparing %s with %s (%s), %d rounds", here, ref, sha,
                  rounds))

  tmp <- tempfile("tavu-compare-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  sh <- function(cmd) {
    if (system(cmd) != 0) stop("failed: ", cmd)
  }
  # Both versions build from copies, with the same flags, each into a
  # library of its own; the work tree gets no object file.
  trees <- file.path(tmp, c(old = "old", new = "new"))
  names(trees) <- c("old", "new")
  libs <- file.path(tmp, c(old = "lib-old", new = "lib-new"))
  names(libs) <- c("old", "new")
  for (p in c(trees, libs)) dir.create(p)
  sh(sprintf("git archive --format=tar %s | tar -C %s -xf -", shQuote(sha),
             shQuote(trees[["old"]])))
  sh(sprintf(paste("tar --exclude=.git --exclude='*.o' --exclude='*.so'",
                   "--exclude='*.Rcheck' -cf - . | tar -C %s -xf -"),
             shQuote(trees[["new"]])))
  jobs <- paste0("MAKEFLAGS=", Sys.getenv("MAKEFLAGS", paste0(
    "-j", max(1, parallel::detectCores() %/% 2, na.rm = TRUE))))
  for (side in c("old", "new")) {
    log <- file.path(tmp, paste0("install-", side, ".log"))
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "INSTALL", "--no-test-load", "--no-docs",
                        "-l", shQuote(libs[[side]]), shQuote(trees[[side]])),
                      stdout = log, stderr = log, env = jobs)
    if (status != 0) {
      writeLines(utils::tail(readLines(log), 40))
      stop("could not install the ", side, " version")
    }
  }

  # Two versions of one package cannot share an R process: each round runs
  # one child per version, the order alternating from round to round, so
  # that a passing load on the machine slows both alike.
  times <- list(old = list(), new = list())
  started <- Sys.time()
  for (r in seq_len(rounds)) {
    for (side in if (r %% 2) c("old", "new") else c("new", "old")) {
      out <- file.path(tmp, sprintf("%s-%d.rds", side, r))
      libPath <- paste(c(libs[[side]], .libPaths()),
                       collapse = .Platform$path.sep)
      status <- system2(file.path(R.home("bin"), "Rscript"),
                        c("--vanilla", "bench/run.R",
                          shQuote(paste0("--time-headline=", out))),
                        env = paste0("R_LIBS=", shQuote(libPath)))
      if (status != 0 || !file.exists(out))
        stop("the timing run of the ", side, " version failed")
      got <- readRDS(out)
      if (!identical(normalizePath(dirname(got$path)),
                     normalizePath(libs[[side]])))
        stop("the ", side, " run loaded TAVU from ", got$path)
      times[[side]][[r]] <- got$seconds
    }
    message(sprintf("round %d of %d done (%.0f s)", r, rounds,
                    as.numeric(difftime(Sys.time(), started, units = "secs"))))
  }
  old <- do.call(rbind, times$old)
  new <- do.call(rbind, times$new)
  med <- function(m) apply(m, 2, stats::median)
  ratio <- med(new) / med(old)
  perRound <- new / old
  fmtTime <- function(s) {
    ifelse(is.na(s), "n/a", ifelse(s < 1e-3, sprintf("%.1f µs", s * 1e6),
                                   sprintf("%.2f ms", s * 1e3)))
  }
  verdict <- ifelse(is.na(ratio), "", ifelse(ratio > 1.1, "slower",
                    ifelse(ratio < 0.9, "faster", "")))
  tab <- data.frame(
    case = names(headlineCases),
    old = fmtTime(med(old)),
    new = fmtTime(med(new)),
    "new/old" = sprintf("%.3f", ratio),
    range = sprintf("%.2f-%.2f", apply(perRound, 2, min),
                    apply(perRound, 2, max)),
    " " = verdict,
    check.names = FALSE, stringsAsFactors = FALSE)
  cat(sprintf("\nold: %s (%s)\nnew: %s\n\n", ref, sha, here))
  print(tab, row.names = FALSE, right = FALSE)
  cat(sprintf(paste("\nMedians over %d rounds of one child per version;",
                    "times per call. The machine may be shared: ratios",
                    "within 0.9-1.1 are noise unless they persist.\n"),
              rounds))
  invisible(tab)
}

timeArg <- grep("^--time-headline=", args, value = TRUE)
if (length(timeArg)) {
  timeHeadline(sub("^--time-headline=", "", timeArg[1]))
  quit(save = "no")
}
compareArg <- grep("^--compare(=.*)?$", args, value = TRUE)
if (length(compareArg)) {
  roundsArg <- grep("^--rounds=", args, value = TRUE)
  rounds <- if (length(roundsArg)) {
    as.integer(sub("^--rounds=", "", roundsArg[1]))
  } else 5L
  if (is.na(rounds) || rounds < 1) stop("--rounds= takes a positive number")
  compareVersions(sub("^--compare=?", "", compareArg[1]), rounds)
  quit(save = "no")
}
quick <- "--quick" %in% args || nzchar(Sys.getenv("TAVU_BENCH_QUICK"))
full <- "--full" %in% args || nzchar(Sys.getenv("TAVU_BENCH_FULL"))
outDir <- if (dir.exists("bench")) "bench" else "."
reportOnly <- "--report" %in% args
merge <- "--merge" %in% args
noInstall <- "--no-install" %in% args || reportOnly
csvFile <- file.path(outDir, "results.csv")

# ---------------------------------------------------------------------------
# Peers

peers <- c("bench", "data.table", "matrixStats", "collapse", "Hmisc", "wCorr")
have <- function(p) requireNamespace(p, quietly = TRUE)
missing <- peers[!vapply(peers, have, logical(1))]
if (length(missing) && file.exists("tools/lib.sh") && !noInstall) {
  system2("bash", c("-c", shQuote('. tools/lib.sh && apt_install "$@"'),
                    "apt_install", paste0("r-cran-", tolower(missing))))
  missing <- peers[!vapply(peers, have, logical(1))]
}
if (length(missing) && !noInstall) {
  # From the mirror that R is configured with (none is chosen here).
  try(utils::install.packages(missing, quiet = TRUE), silent = TRUE)
}
for (p in c("bench", "data.table", "matrixStats", "collapse", "Hmisc"))
  if (!have(p) && !reportOnly) stop("the benchmark needs the package '", p, "'")
hasWCorr <- have("wCorr")
if (!hasWCorr) message("wCorr is not available; its columns are left out")

suppressPackageStartupMessages(library(TAVU))
data.table::setDTthreads(1)
collapse::set_collapse(nthreads = 1)

# ---------------------------------------------------------------------------
# Inputs

sizes <- if (quick) c(1e2, 1e3, 1e4, 1e5) else
  c(1e2, 1e3, 1e4, 1e5, 1e6, 1e7, if (full) 1e8)
sizesArg <- grep("^--sizes=", args, value = TRUE)
if (length(sizesArg))
  sizes <- as.numeric(strsplit(sub("^--sizes=", "", sizesArg[1]), ",")[[1]])
inputs <- list(
  continuous = function(n) rnorm(n),
  tied = function(n) round(rnorm(n), 2),
  "NaN" = function(n) {
    x <- rnorm(n)
    x[sample.int(n, max(1, n %/% 10))] <- NaN
    x
  },
  presorted = function(n) sort(rnorm(n)),
  constant = function(n) rep(3, n)
)
nScals <- 10
# The score is timed up to this n: beyond it the plain-R version needs a
# matrix of 12 columns of n doubles.
evaluateMax <- 1e6

# At n = 1e7 only the continuous input is timed unless --full: base rank()
# alone takes some 14 s per call there. From `ownOnlyN` on (1e8, with
# --full) only tiedRanks runs, with no peer, on the continuous and the tied
# input: the peers' copies of the data would take several times the 4 GB
# that the ranking itself needs there.
ownOnlyN <- 1e8
inputsAt <- function(n) {
  if (n >= ownOnlyN) c("continuous", "tied")
  else if (n >= 1e7 && !full) "continuous" else names(inputs)
}

# Median seconds per call of each function in `fs` (NULL for none), timed in
# rounds that each run every contender in turn, for a batch of calls of at
# least 10 ms (one call when a call takes longer). `first` holds the seconds
# of a call made after a first one, which sets the batch: a first call can
# pay once for what later calls reuse (fresh scratch pages, an evaluator's
# moments under new weights), and a batch sized by it would fall short.
timeCase <- function(fs, first, n) {
  rounds <- if (quick) 5 else if (n >= 1e7) 3 else if (n >= 1e6) 7 else 15
  batch <- pmax(1, ceiling(1e-2 / pmax(first, 1e-7)))
  live <- which(!vapply(fs, is.null, logical(1)))
  times <- matrix(NA_real_, rounds, length(fs))
  for (r in seq_len(rounds)) for (j in live) {
    f <- fs[[j]]
    k <- batch[j]
    t0 <- bench::hires_time()
    for (i in seq_len(k)) f()
    times[r, j] <- (bench::hires_time() - t0) / k
  }
  apply(times, 2, stats::median)
}

# Whether two answers are the same: ranks must be identical, statistics equal
# to 1e-9 relatively (the peers sum in other orders); NaN matches NaN.
agree <- function(a, b, exact) {
  a <- as.vector(a)
  b <- as.vector(b)
  if (length(a) != length(b)) return(FALSE)
  if (exact) return(identical(as.double(a), as.double(b)))
  na <- is.na(a) | is.na(b)
  if (any(is.na(a) != is.na(b))) return(FALSE)
  isTRUE(all.equal(a[!na], b[!na], tolerance = 1e-9))
}

# ---------------------------------------------------------------------------
# Tasks. Each contender is function(d) over the data of one case; `same`
# lists those that compute our statistic, the others carry a note saying
# what they compute instead.

plainScore <- function(x, w, resRanks, scalRanks) {
  rx <- rank(x)
  vr <- cov.wt(cbind(resRanks), w)$cov[1, 1]
  vx <- cov.wt(cbind(rx), w)$cov[1, 1]
  if (!(vr > 1e-5 && vx > 1e-5)) return(0)
  ra <- rank(abs(x))
  cr <- suppressWarnings(cov.wt(cbind(ra, resRanks, scalRanks), w,
                                cor = TRUE)$cor[1, ])
  f <- prod(1 - abs(cr[-(1:2)]))
  if (!is.finite(f)) f <- 1
  r <- cr[2]
  if (!is.finite(r)) r <- 0
  f * abs(r)
}

wcorr <- function(method) {
  function(d) wCorr::weightedCorr(d$x, d$y, method = method, weights = d$w)
}

tasks <- list(
  ranks = list(
    title = "Tie-averaged ranks",
    ours = function(d) tiedRanks(d$x),
    peers = list(
      "rank()" = function(d) rank(d$x),
      "frank()" = function(d) data.table::frank(d$x, ties.method = "average"),
      "colRanks()" = function(d)
        matrixStats::colRanks(d$xm, ties.method = "average")
    ),
    exact = TRUE,
    note = paste("With NaN the peers keep NaN as NA or put it last, while",
                 "tiedRanks() ranks it by position: not the same answer.",
                 "tiedRanks() uses three vectors of n doubles in all: the",
                 "result, n doubles and 2n 32-bit indices of scratch; for",
                 "few distinct values (the tied and constant inputs from",
                 "1,024 values on) only the result and a table of at most",
                 "768 KB.")
  ),
  mean = list(
    title = "Weighted mean",
    ours = function(d) weightedMean(d$x, d$w),
    peers = list(
      "weighted.mean()" = function(d) weighted.mean(d$x, d$w),
      "matrixStats::weightedMean()" = function(d)
        matrixStats::weightedMean(d$x, d$w),
      "collapse::fmean(w =)" = function(d)
        collapse::fmean(d$x, w = d$w, na.rm = FALSE)
    )
  ),
  var = list(
    title = "Weighted variance (reliability weights)",
    ours = function(d) weightedVar(d$x, d$w),
    peers = list(
      "cov.wt()" = function(d) cov.wt(d$x1, d$w)$cov[1, 1],
      "Hmisc::wtd.var(normwt = TRUE)" = function(d)
        Hmisc::wtd.var(d$x, d$w, normwt = TRUE, na.rm = FALSE),
      "matrixStats::weightedVar()" = function(d)
        matrixStats::weightedVar(d$x, d$w),
      "collapse::fvar(w =)" = function(d)
        collapse::fvar(d$x, w = d$w, na.rm = FALSE)
    ),
    other = c("matrixStats::weightedVar()", "collapse::fvar(w =)"),
    note = paste("matrixStats::weightedVar() and collapse::fvar() divide by",
                 "sum(w) - 1 (frequency weights): a different statistic,",
                 "timed for reference.")
  ),
  cov = list(
    title = "Weighted covariance (reliability weights)",
    ours = function(d) weightedCov(d$x, d$y, d$w),
    peers = list(
      "cov.wt()" = function(d) cov.wt(d$xy, d$w)$cov[1, 2],
      "cov.wt(cor = TRUE)" = function(d)
        cov.wt(d$xy, d$w, cor = TRUE)$cov[1, 2]
    )
  ),
  pearson = list(
    title = "Weighted Pearson correlation",
    correlation = TRUE,
    ours = function(d) weightedR(d$x, d$y, d$w),
    peers = c(
      list("cov.wt(cor = TRUE)" = function(d)
        suppressWarnings(cov.wt(d$xy, d$w, cor = TRUE)$cor[1, 2])),
      if (hasWCorr) list("wCorr (Pearson)" = wcorr("Pearson"))
    )
  ),
  spearman = list(
    title = "Weighted Spearman correlation",
    correlation = TRUE,
    ours = function(d) weightedRho(d$x, d$y, d$w),
    peers = c(
      list(
        "cov.wt() of rank()" = function(d)
          suppressWarnings(cov.wt(cbind(rank(d$x), rank(d$y)), d$w,
                                  cor = TRUE)$cor[1, 2]),
        "cov.wt() of frank()" = function(d)
          suppressWarnings(cov.wt(
            cbind(data.table::frank(d$x, ties.method = "average"),
                  data.table::frank(d$y, ties.method = "average")),
            d$w, cor = TRUE)$cor[1, 2])
      ),
      if (hasWCorr) list("wCorr (Spearman)" = wcorr("Spearman"))
    ),
    other = "wCorr (Spearman)",
    note = paste("wCorr's Spearman weights the ranks themselves (weighted",
                 "ranks): a different statistic. With NaN the rank-based",
                 "peers rank differently from tiedRanks()."),
    nanDiffers = TRUE
  ),
  evaluate = list(
    title = sprintf("ScalEvaluator$evaluate() with %d scals", nScals),
    ours = function(d) d$ev$evaluate(d$x, d$w),
    peers = list(
      "plain R (rank(), cov.wt())" = function(d)
        plainScore(d$x, d$w, d$resRanks, d$scalRanks),
      "one tiedRanks() (floor)" = function(d) tiedRanks(d$x)
    ),
    other = "one tiedRanks() (floor)",
    note = paste("The floor ranks the candidate once; the score must rank it",
                 "and its magnitudes. With NaN plain R ranks differently."),
    nanDiffers = TRUE,
    maxN = evaluateMax
  )
)
# The same score with no scals: the sort and the residual's correlation alone.
tasks$evaluate0 <- tasks$evaluate
tasks$evaluate0$title <- "ScalEvaluator$evaluate() with no scals"
scalsOf <- function(task) if (task == "evaluate0") 0 else nScals
if (!hasWCorr) tasks$spearman$other <- character(0)

makeData <- function(task, n, input) {
  set.seed(20240611 + n)
  if (n >= ownOnlyN) return(list(x = inputs[[input]](n)))
  d <- list(x = inputs[[input]](n), y = rnorm(n), w = runif(n, 0.5, 2))
  d$x1 <- cbind(d$x)
  d$xy <- cbind(d$x, d$y)
  if (task == "ranks") d$xm <- matrix(d$x, ncol = 1)
  if (task %in% c("evaluate", "evaluate0")) {
    residual <- rnorm(n)
    scals <- lapply(seq_len(scalsOf(task)), function(i) rnorm(n))
    d$ev <- new(ScalEvaluator, residual)
    for (s in scals) d$ev$addScal(s)
    d$resRanks <- rank(residual)
    d$scalRanks <- vapply(scals, rank, numeric(n))
  }
  d
}

# ---------------------------------------------------------------------------
# Runs

results <- list()
started <- Sys.time()
tasksArg <- grep("^--tasks=", args, value = TRUE)
timed <- if (reportOnly) character(0) else if (length(tasksArg))
  intersect(strsplit(sub("^--tasks=", "", tasksArg[1]), ",")[[1]],
            names(tasks)) else names(tasks)
for (tn in timed) {
  task <- tasks[[tn]]
  for (n in sizes) {
    if (!is.null(task$maxN) && n > task$maxN) next
    if (n >= ownOnlyN && tn != "ranks") next
    for (input in inputsAt(n)) {
      d <- makeData(tn, n, input)
      contenders <- c(list(TAVU = task$ours), if (n < ownOnlyN) task$peers)
      values <- list()
      first <- numeric(length(contenders))
      fs <- vector("list", length(contenders))
      for (j in seq_along(contenders)) {
        f <- contenders[[j]]
        t0 <- bench::hires_time()
        values[[j]] <- tryCatch(f(d), error = function(e) e)
        first[j] <- bench::hires_time() - t0
        if (!inherits(values[[j]], "error") && first[j] < 1e-2) {
          t0 <- bench::hires_time()
          f(d)
          first[j] <- bench::hires_time() - t0
        }
        if (!inherits(values[[j]], "error")) fs[[j]] <- local({
          g <- f
          function() g(d)
        })
      }
      t <- timeCase(fs, first, n)
      ourValue <- values[[1]]
      for (j in seq_along(contenders)) {
        cn <- names(contenders)[j]
        value <- values[[j]]
        if (inherits(value, "error")) {
          check <- "refuses"
        } else if (cn == "TAVU") {
          check <- ""
        } else if (cn %in% task$other) {
          check <- "other"
        } else if (input == "constant" && isTRUE(task$correlation) &&
                   !agree(ourValue, value, FALSE)) {
          # 0 / 0: the ranks or values are centred with rounding error, and
          # what is left is returned as a correlation.
          check <- "0/0"
        } else if ((isTRUE(task$exact) || isTRUE(task$nanDiffers)) &&
                   input == "NaN") {
          check <- if (agree(ourValue, value, isTRUE(task$exact))) "same"
                   else "NaN rule"
        } else {
          check <- if (agree(ourValue, value, isTRUE(task$exact))) "same"
                   else "DIFFERS"
        }
        results[[length(results) + 1]] <- data.frame(
          task = tn, n = n, input = input, contender = cn, seconds = t[j],
          check = check, stringsAsFactors = FALSE)
      }
      rm(d)
      invisible(gc())
    }
    message(sprintf("%-9s n = %-6g done (%.0f s)", tn, n,
                    as.numeric(difftime(Sys.time(), started, units = "secs"))))
  }
}
res <- do.call(rbind, results)
if (!is.null(res)) {
  res$nsPerElement <- res$seconds / res$n * 1e9
  res$date <- format(Sys.Date())
}
# The figures of both the tables and the picture come from results.csv:
# with --merge the rows just timed replace their own in it, with --report
# it is read as it stands.
if (reportOnly || merge) {
  if (!file.exists(csvFile)) stop("--report and --merge need ", csvFile)
  old <- utils::read.csv(csvFile, stringsAsFactors = FALSE,
                         na.strings = "NA")
  old$check[is.na(old$check)] <- ""
  if (!is.null(res)) {
    key <- function(r) paste(r$task, r$n, r$input, r$contender)
    old <- old[!key(old) %in% key(res), ]
  }
  res <- rbind(old, res)
  res <- res[order(match(res$task, names(tasks)), res$n,
                   match(res$input, names(inputs))), ]
  sizes <- sort(unique(res$n))
  full <- any(res$n >= 1e7 & res$input != "continuous")
}
utils::write.csv(res, csvFile, row.names = FALSE)

# ---------------------------------------------------------------------------
# Report

cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  trimws(sub("^model name\\s*:", "", l))
}, error = function(e) NA_character_, warning = function(e) NA_character_)
if (is.na(cpu)) cpu <- Sys.info()[["machine"]]

fmtN <- function(n) {
  p <- log10(n)
  ifelse(n >= 1e4 & p == round(p), sprintf("1e%d", as.integer(round(p))),
         format(n, scientific = FALSE, trim = TRUE))
}
fmtTime <- function(s) {
  ifelse(s < 1e-3, sprintf("%.1f µs", s * 1e6),
         ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s)))
}
ratioOf <- function(tn, n, input, peer) {
  r <- res[res$task == tn & res$n == n & res$input == input, ]
  ratio <- r$seconds[r$contender == "TAVU"] / r$seconds[r$contender == peer]
  if (length(ratio) == 1) ratio else NA_real_
}

md <- c(
  "# Benchmarks",
  "",
  sprintf("Generated by `Rscript bench/run.R%s` on %s.",
          paste0(" ", args, collapse = ""), format(Sys.time(), "%Y-%m-%d")),
  "",
  if (reportOnly || merge)
    paste0("- The tables and `scaling.png` are drawn from ",
           "`bench/results.csv`, which gathers runs of several dates ",
           "(`--merge`): ", paste(vapply(split(res$n, res$date), function(n)
             paste(fmtN(sort(unique(n))), collapse = ", "), ""),
             "on", unique(sort(res$date)), collapse = "; "),
           ". Peers missing from a run have no figure for its sizes."),
  "",
  sprintf("- CPU: %s (%d logical CPUs); every contender on one thread.", cpu,
          parallel::detectCores()),
  sprintf("- %s; TAVU %s; %s.", R.version.string, packageVersion("TAVU"),
          paste(vapply(intersect(peers[-1], loadedNamespaces()), function(p)
            paste(p, packageVersion(p)), ""), collapse = ", ")),
  sprintf("- BLAS: %s.", basename(sessionInfo()$BLAS)),
  paste("- Times are per call from R, the call overhead and the allocation",
        "of the result included: the median over rounds (3 at n = 1e7, 7 at",
        "1e6, 15 below) that each time every contender of the case in turn,",
        "for a batch of calls of at least 10 ms."),
  if (!full && 1e7 %in% sizes)
    "- At n = 1e7 only the continuous input is timed (`--full` for all).",
  paste("- Inputs: `x` continuous (`rnorm`), tied (`round(x, 2)`), NaN",
        "(10% NaN), presorted or constant; `y = rnorm(n)`,",
        "`w = runif(n, 0.5, 2)`."),
  paste("- *check*: `same` = agrees with TAVU (ranks identical, statistics",
        "to 1e-9); `other` = a different statistic, timed for reference;",
        "`NaN rule` = the peer treats NaN otherwise; `refuses` = the peer",
        "stops with an error on this input; `0/0` = the correlation of a",
        "constant is undefined, and the answers are NaN or rounding noise."),
  ""
)

# Headline ratios at n = 1e6 (1e5 for the score), continuous input.
headN <- max(sizes[sizes <= 1e6])
evalN <- max(sizes[sizes <= 1e5])
headline <- data.frame(
  what = c("tiedRanks / rank()", "tiedRanks / frank()",
           "weightedR / cov.wt(cor = TRUE)",
           "weightedCov / cov.wt(cor = TRUE)",
           "weightedMean / collapse::fmean(w =)",
           "weightedRho / cov.wt() of rank()",
           sprintf("evaluate (%d scals) / one tiedRanks, n = %s", nScals,
                   fmtN(evalN))),
  target = c("≤ 0.1", "≤ 0.4", "≤ 0.05", "≤ 0.05", "≤ 1.5", "≤ 0.1", "≤ 2.5"),
  limit = c(0.1, 0.4, 0.05, 0.05, 1.5, 0.1, 2.5),
  ratio = c(ratioOf("ranks", headN, "continuous", "rank()"),
            ratioOf("ranks", headN, "continuous", "frank()"),
            ratioOf("pearson", headN, "continuous", "cov.wt(cor = TRUE)"),
            ratioOf("cov", headN, "continuous", "cov.wt(cor = TRUE)"),
            ratioOf("mean", headN, "continuous", "collapse::fmean(w =)"),
            ratioOf("spearman", headN, "continuous", "cov.wt() of rank()"),
            ratioOf("evaluate", evalN, "continuous",
                    "one tiedRanks() (floor)")),
  stringsAsFactors = FALSE
)
r1e3 <- res[res$task == "ranks" & res$n == 1e3 & res$input == "continuous" &
              res$contender == "TAVU", "seconds"]
md <- c(md, sprintf("## Headline ratios (n = %s, continuous input)",
                    fmtN(headN)),
        "", "| ours / peer | target | measured | met |", "|---|---|---|---|",
        sprintf("| %s | %s | %.3f | %s |", headline$what, headline$target,
                headline$ratio,
                ifelse(headline$ratio <= headline$limit, "yes", "no")),
        if (length(r1e3))
          sprintf("| %s | ≤ 15 µs | %.1f µs | %s |",
                  "tiedRanks at n = 1e3, per call", r1e3 * 1e6,
                  if (r1e3 <= 15e-6) "yes" else "no"),
        "")

# How flat the ranking's cost per element stays past the caches: each size
# from 1e7 on against 1e6, per input (the tied one at 1e7 with --full).
ranksPerElement <- function(n, input) {
  r <- res[res$task == "ranks" & res$n == n & res$input == input &
             res$contender == "TAVU", "nsPerElement"]
  if (length(r) == 1) r else NA_real_
}
flat <- unlist(lapply(c("continuous", "tied"), function(input) {
  base <- ranksPerElement(1e6, input)
  big <- sizes[sizes >= 1e7]
  cost <- vapply(big, ranksPerElement, 0, input = input)
  if (is.na(base) || all(is.na(cost))) return(NULL)
  sprintf("- tiedRanks, %s input: %.1f ns per element at 1e6; %s.", input,
          base, paste(sprintf("%.2f times that at %s", cost[!is.na(cost)] /
                                base, fmtN(big[!is.na(cost)])),
                      collapse = ", "))
}))
# The score against the sort it cannot do without, with and without scals.
evalFloor <- vapply(c("evaluate", "evaluate0"), function(tn)
  ratioOf(tn, evalN, "continuous", "one tiedRanks() (floor)"), 0)
if (all(is.finite(evalFloor)))
  flat <- c(flat, sprintf(paste("- evaluate at n = %s: %.2f times one",
                                "tiedRanks with %d scals, %.2f with none."),
                          fmtN(evalN), evalFloor[1], nScals, evalFloor[2]))
if (length(flat)) md <- c(md, flat, "")

for (tn in names(tasks)) {
  task <- tasks[[tn]]
  r <- res[res$task == tn, ]
  if (!nrow(r)) next
  cs <- unique(r$contender)
  peersHere <- setdiff(cs, "TAVU")
  md <- c(md, sprintf("## %s", task$title), "",
          paste0("| n | input | ", paste(cs, collapse = " | "), " | ",
                 paste0("TAVU / ", peersHere, collapse = " | "), " |"),
          paste0("|", strrep("---|", 2 + length(cs) + length(peersHere))))
  for (n in unique(r$n)) for (input in names(inputs)) {
    s <- r[r$n == n & r$input == input, ]
    if (!nrow(s)) next
    ours <- s$seconds[s$contender == "TAVU"]
    cells <- vapply(cs, function(cn) {
      row <- s[s$contender == cn, ]
      if (!nrow(row)) return("-")
      if (is.na(row$seconds)) return("*refuses*")
      sprintf("%s (%.1f ns/el)%s", fmtTime(row$seconds), row$nsPerElement,
              if (nzchar(row$check) && row$check != "same")
                paste0(" *", row$check, "*") else "")
    }, "")
    ratios <- vapply(peersHere, function(cn) {
      p <- s$seconds[s$contender == cn]
      if (length(p) != 1 || is.na(p)) "" else sprintf("%.3f", ours / p)
    }, "")
    md <- c(md, sprintf("| %s | %s | %s | %s |", fmtN(n), input,
                        paste(cells, collapse = " | "),
                        paste(ratios, collapse = " | ")))
  }
  md <- c(md, "", if (!is.null(task$note)) c(task$note, ""))
}
bad <- res[res$check == "DIFFERS", ]
md <- c(md, "## Agreement", "",
        if (nrow(bad))
          paste0("- DIFFERS: ", bad$task, ", n = ", fmtN(bad$n), ", ",
                 bad$input, ", ", bad$contender)
        else "Every contender that computes TAVU's statistic agreed with it.",
        "")
# The sections that the other scripts of bench/ write into results.md sit
# between HTML comments after these tables; keep them.
resultsFile <- file.path(outDir, "results.md")
if (file.exists(resultsFile)) {
  old <- readLines(resultsFile)
  from <- grep("^<!--", old)
  if (length(from)) md <- c(md, "", old[from[1]:length(old)])
}
writeLines(md, resultsFile)

# Time per element against n, continuous input, one panel per task, each
# with its legend below the data, the sizes as powers of ten on both axes.
png(file.path(outDir, "scaling.png"), width = 1600, height = 1450, res = 120)
op <- par(mfrow = c(2, 4), mar = c(9, 4.2, 2.5, 0.8), mgp = c(2.4, 0.7, 0),
          oma = c(0, 0, 2, 0))
cols <- c("black", "#D55E00", "#0072B2", "#009E73", "#CC79A7", "#E69F00")
pow <- function(v) parse(text = sprintf("10^%d", as.integer(round(log10(v)))))
for (tn in names(tasks)) {
  r <- res[res$task == tn & res$input == "continuous" & !is.na(res$seconds), ]
  if (!nrow(r)) next
  cs <- unique(r$contender)
  ylim <- range(r$nsPerElement)
  yat <- 10^(floor(log10(ylim[1])):ceiling(log10(ylim[2])))
  plot(range(r$n), ylim, log = "xy", type = "n", xlab = "n",
       ylab = "ns per element", main = tasks[[tn]]$title, cex.main = 0.95,
       xaxt = "n", yaxt = "n")
  xat <- sort(unique(r$n))
  axis(1, at = xat, labels = pow(xat), cex.axis = 0.85)
  axis(2, at = yat, labels = pow(yat), las = 1, cex.axis = 0.85)
  axis(2, at = outer(c(2, 5), yat), labels = FALSE, tcl = -0.25)
  abline(h = yat, col = "grey90")
  for (i in seq_along(cs)) {
    s <- r[r$contender == cs[i], ]
    lines(s$n, s$nsPerElement, col = cols[i], lwd = if (i == 1) 3 else 1.5,
          type = "b", pch = 19, cex = 0.6)
  }
  legend("top", inset = c(0, 1.13), xpd = NA, legend = cs,
         col = cols[seq_along(cs)], lwd = c(3, rep(1.5, length(cs) - 1)),
         pch = 19, pt.cex = 0.6, cex = 0.85, bty = "n")
}
mtext(paste("Time per element, continuous input: the median of rounds in",
            "one R process (bench/run.R); every contender on one thread"),
      outer = TRUE, cex = 0.9)
par(op)
invisible(dev.off())
