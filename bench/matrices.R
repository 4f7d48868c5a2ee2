# Times the matrix forms weightedR(X) and weightedRho(X) beside what a user
# would run instead, stats::cov.wt(X, w, cor = TRUE) and
# matrixStats::colRanks() + cov.wt(), on one and eight threads, at
# 1e4 x 200 and 1e5 x 100, and the same calls of another build of the
# package (the starting point of a change) for before and after. Each
# build runs in child processes, taken by turns, and each child times its
# calls interleaved with the peers', so that every ratio compares times
# taken side by side under the same load. Writes its section of
# bench/results.md (between "<!-- matrices -->" and "<!-- /matrices -->",
# replaced in place or appended).
#
#   Rscript bench/matrices.R [--base LIB] [--quick]
#
# Run from the package root after installing the package; LIB is a library
# holding the other build (without --base only this one is timed). The
# machine may be shared: each figure is the median of the repetitions, with
# their range.

args <- commandArgs(TRUE)
quick <- "--quick" %in% args
base <- if ("--base" %in% args) args[which(args == "--base") + 1L]
outDir <- if (dir.exists("bench")) "bench" else "."
children <- if (quick) 1L else 3L
reps <- if (quick) 2L else 3L
shapes <- list(c(1e4, 200), c(1e5, 100))

child <- function(lib, n, p, reps, out) {
  code <- sprintf('
    suppressPackageStartupMessages(library(TAVU, lib.loc = "%s"))
    suppressPackageStartupMessages(library(Matrix))
    set.seed(1)
    X <- matrix(round(rnorm(%.0f * %d), 2), %.0f, %d)
    w <- runif(%.0f)
    S <- as(X * (runif(length(X)) < 0.05), "CsparseMatrix")
    sparse <- tryCatch({ weightedR(S[1:5, 1:2], threads = 1); TRUE },
                       error = function(e) FALSE)
    time <- function(f) { gc(FALSE); t <- proc.time()[["elapsed"]]; f()
                          proc.time()[["elapsed"]] - t }
    calls <- list(
      R1 = function() weightedR(X, w = w, threads = 1),
      R8 = function() weightedR(X, w = w, threads = 8),
      Rho1 = function() weightedRho(X, w = w, threads = 1),
      Rho8 = function() weightedRho(X, w = w, threads = 8),
      covwt = function() cov.wt(X, w, cor = TRUE),
      ranks_covwt = function() cov.wt(matrixStats::colRanks(X,
        ties.method = "average", preserveShape = TRUE), w, cor = TRUE),
      sparseR1 = if (sparse) function() weightedR(S, w = w, threads = 1))
    calls <- Filter(Negate(is.null), calls)
    times <- replicate(%d, vapply(calls, time, 0))
    saveRDS(times, "%s")', lib, n, p, n, p, n, reps, out)
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", f))
  if (status != 0) stop("the child for ", lib, " failed")
  readRDS(out)
}

libs <- c(current = dirname(system.file(package = "TAVU")))
if (!is.null(base)) libs <- c(libs, base = normalizePath(base))
results <- list()
for (shape in shapes) {
  key <- sprintf("%.0e x %d", shape[1], shape[2])
  for (k in seq_len(children)) for (lib in names(libs)) {
    out <- tempfile(fileext = ".rds")
    t <- child(libs[[lib]], shape[1], shape[2], reps, out)
    results[[key]][[lib]] <- cbind(results[[key]][[lib]], t)
  }
}

fmt <- function(v) sprintf("%.0f (%.0f-%.0f)", 1000 * stats::median(v),
                           1000 * min(v), 1000 * max(v))
ratio <- function(a, b) {
  r <- a / b
  sprintf("%.2f (%.2f-%.2f)", stats::median(r), min(r), max(r))
}
lines <- c(
  "<!-- matrices -->",
  "## Matrix forms (`bench/matrices.R`)",
  "",
  paste0("Normal values rounded to 2 decimals, uniform weights; ms, median ",
         "(range) of ", children * reps, " calls per build, each build in ",
         children, " child processes taken by turns; ratios per pair of ",
         "calls timed side by side. `base` is the build the change started ",
         "from; sparse: the same matrix with 5% of its entries kept, as a ",
         "dgCMatrix."),
  "",
  "| shape | build | weightedR 1 thr | weightedR 8 thr | weightedRho 1 thr | weightedRho 8 thr | cov.wt | colRanks + cov.wt | R 1 thr / cov.wt | Rho 1 thr / (colRanks + cov.wt) | R 1 thr / 8 thr | Rho 1 thr / 8 thr | sparse weightedR 1 thr |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for (key in names(results)) for (lib in names(results[[key]])) {
  t <- results[[key]][[lib]]
  lines <- c(lines, paste0("| ", key, " | ", lib, " | ",
    paste(c(fmt(t["R1", ]), fmt(t["R8", ]), fmt(t["Rho1", ]), fmt(t["Rho8", ]),
            fmt(t["covwt", ]), fmt(t["ranks_covwt", ]),
            ratio(t["R1", ], t["covwt", ]),
            ratio(t["Rho1", ], t["ranks_covwt", ]),
            ratio(t["R1", ], t["R8", ]), ratio(t["Rho1", ], t["Rho8", ]),
            if ("sparseR1" %in% rownames(t)) fmt(t["sparseR1", ]) else "-"),
          collapse = " | "), " |"))
}
# The load of the (shared) machine, where Linux tells it.
load <- if (file.exists("/proc/loadavg"))
  paste0("; load average at the end ",
         paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
               collapse = " ")) else ""

# The targets, on the medians of the ratios of this build.
verdict <- function(ok) if (ok) "met" else "not met"
for (key in names(results)) {
  t <- results[[key]][["current"]]
  med <- function(a, b) stats::median(t[a, ] / t[b, ])
  lines <- c(lines, "", paste0(
    key, ": weightedR 1 thread / cov.wt ", sprintf("%.2f", med("R1", "covwt")),
    " (target <= 0.5: ", verdict(med("R1", "covwt") <= 0.5), "); ",
    "weightedRho 1 thread / (colRanks + cov.wt) ",
    sprintf("%.2f", med("Rho1", "ranks_covwt")), " (target <= 0.5: ",
    verdict(med("Rho1", "ranks_covwt") <= 0.5), "); 8 threads over 1: ",
    sprintf("%.1f", med("R1", "R8")), " and ",
    sprintf("%.1f", med("Rho1", "Rho8")), " (target >= 5: ",
    verdict(min(med("R1", "R8"), med("Rho1", "Rho8")) >= 5), ")."))
}
lines <- c(lines, "", paste0("Machine: ", parallel::detectCores(), " cores, ",
                             R.version.string, load, "."),
           "<!-- /matrices -->")
writeLines(lines)

file <- file.path(outDir, "results.md")
old <- if (file.exists(file)) readLines(file) else character()
from <- which(old == "<!-- matrices -->")
to <- which(old == "<!-- /matrices -->")
new <- if (length(from) == 1L && length(to) == 1L && to > from)
  c(old[seq_len(from - 1L)], lines, old[-seq_len(to)]) else c(old, "", lines)
writeLines(new, file)
