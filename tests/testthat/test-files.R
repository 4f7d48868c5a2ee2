# Ranked sets in files: written, mapped back and scored with the bits of the
# set in memory, refused by name when damaged, and scored in shards.

file_fixture <- function(n = 300, p = 12, seed = 1) {
  set.seed(seed)
  X <- matrix(round(rnorm(n * p), 1), n)
  X[sample(length(X), n %/% 5)] <- NA
  X[sample(length(X), 5)] <- c(Inf, -Inf, 0, -0, NaN)
  colnames(X) <- sprintf("v%02d", seq_len(p))
  colnames(X)[2] <- "caf\u00e9"
  r <- rnorm(n)
  r[c(3, 9)] <- NA
  list(X = X, r = r, w = ifelse(runif(n) < 0.1, 0, runif(n)))
}

test_that("a mapped set scores as the set in memory, round after round", {
  d <- file_fixture()
  path <- withr::local_tempfile(fileext = ".tavu")
  mapped <- rankCandidates(d$X, file = path, na = "position", threads = 2)
  inMemory <- rankCandidates(d$X, na = "position", threads = 2)
  expect_identical(ranksOf(mapped)[], ranksOf(inMemory))
  expect_identical(magnitudesOf(mapped)[], magnitudesOf(inMemory))
  expect_identical(names(scoreCandidates(new(ScalEvaluator, d$r), mapped,
                                         na = "position")),
                   colnames(d$X))
  e <- new(ScalEvaluator, d$r)
  again <- readRankedSet(path)
  for (round in 1:3) {
    loop <- apply(d$X, 2, function(x) e$evaluate(x, d$w))
    for (set in list(mapped, again))
      expect_identical(scoreCandidates(e, set, d$w, threads = 2,
                                       na = "position"), loop)
    e$addScal(abs(d$X[, round]))
    e$updateResidual(d$r + round * is.na(d$X[, round + 3]))
  }
  # A copy read back from an .rds file is an ordinary set of the same bits.
  rds <- withr::local_tempfile(fileext = ".rds")
  saveRDS(mapped, rds)
  expect_identical(scoreCandidates(e, readRDS(rds), d$w, na = "position"),
                   scoreCandidates(e, inMemory, d$w, na = "position"))
  # Writing into a vector of a mapped set changes neither the set nor the file.
  ranks <- ranksOf(mapped)
  ranks[1] <- 0L
  expect_identical(ranksOf(readRankedSet(path))[], ranksOf(inMemory))
})

test_that("a set for the complete-case rule keeps its missing rows in the file", {
  d <- file_fixture(n = 200, p = 8, seed = 4)
  path <- withr::local_tempfile(fileext = ".tavu")
  mapped <- rankCandidates(d$X, file = path, na = "complete")
  inMemory <- rankCandidates(d$X, na = "complete")
  expect_identical(missingOf(mapped), missingOf(inMemory))
  e <- new(ScalEvaluator, d$r)
  for (round in 1:3) {
    raw <- scoreCandidates(e, d$X, d$w, na = "complete")
    expect_identical(scoreCandidates(e, mapped, d$w, na = "complete"), raw)
    expect_identical(scoreCandidates(e, path, d$w, na = "complete"), raw)
    e$addScal(abs(d$X[, round]))
    e$updateResidual(d$r + round)
  }
  expect_error(scoreCandidates(e, mapped, na = "position"),
               "ranked for na = \"complete\"")
})

test_that("empty and unnamed sets go through files", {
  path <- withr::local_tempfile(fileext = ".tavu")
  empty <- rankCandidates(list(), file = path, na = "position")
  expect_identical(scoreCandidates(new(ScalEvaluator, 1:3), empty,
                                   na = "position"), numeric(0))
  X <- matrix(c(3, 1, 2, 2, 5, 4), 3)
  set <- rankCandidates(X, file = path, na = "position")
  e <- new(ScalEvaluator, c(1, 3, 2))
  expect_identical(scoreCandidates(e, set, na = "position"),
                   scoreCandidates(e, X, na = "position"))
  expect_null(names(scoreCandidates(e, set, na = "position")))
})

test_that("damaged, truncated and foreign files are refused by name", {
  d <- file_fixture(n = 50, p = 3)
  good <- withr::local_tempfile(fileext = ".tavu")
  rankCandidates(d$X, file = good, na = "position")
  bytes <- readBin(good, "raw", file.size(good))
  variant <- function(edit) {
    f <- tempfile(fileext = ".tavu")
    writeBin(edit(bytes), f)
    f
  }
  set_byte <- function(i, v) function(b) {
    b[i] <- as.raw(v)
    b
  }
  cases <- list(
    list(variant(function(b) b[-length(b)]), "is truncated"),
    list(variant(function(b) b[1:60]), "is not a ranked candidate set"),
    list(variant(function(b) c(b, as.raw(0))), "longer than its header says"),
    list(variant(set_byte(9, 2)), "format version 2"),
    list(variant(set_byte(30, 1)), "checksum does not match"),
    list(variant(set_byte(1, 0x41)), "is not a ranked candidate set"),
    list(variant(set_byte(116, 0xff)), "damaged name table"),
    list(tempfile(), "cannot be opened"),
    list(tempdir(), "is not a regular file")
  )
  run_table(lapply(cases, function(cs)
    refused(basename(cs[[1]]), function(f) readRankedSet(f), list(cs[[1]]),
            message = cs[[2]])))
  for (cs in cases) expect_error(readRankedSet(cs[[1]]), cs[[1]], fixed = TRUE)
  expect_error(readRankedSet(c(good, good)), "one file name")
  expect_error(rankCandidates(d$X, file = NA_character_, na = "position"),
               "'file'")
})

test_that("a failed write leaves no file", {
  path <- withr::local_tempfile(fileext = ".tavu")
  expect_error(rankCandidates(list(a = 1:3, b = 1:2), file = path,
                              na = "position"), "candidate 'b'")
  expect_false(file.exists(path))
  expect_length(list.files(dirname(path), basename(path)), 0)
})

test_that("shards score as one batch, here and under future", {
  d <- file_fixture(n = 200, p = 10, seed = 2)
  dir <- withr::local_tempdir()
  paths <- file.path(dir, c("a.tavu", "b.tavu", "c.tavu"))
  load <- function(key) d$X[, key]
  expect_identical(rankCandidates(load, keys = colnames(d$X), file = paths,
                                  na = "position"), paths)
  e <- new(ScalEvaluator, d$r)
  whole <- scoreCandidates(e, d$X, d$w, na = "position")
  expect_identical(scoreCandidates(e, paths, d$w, na = "position"), whole)
  expect_error(rankCandidates(function(k) stop("disk gone"), keys = "a",
                              file = file.path(dir, "x.tavu"),
                              na = "position"), "key 'a'.*disk gone")

  skip_on_cran()
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  paths2 <- file.path(dir, c("d.tavu", "e.tavu"))
  rankCandidates(load, keys = colnames(d$X), file = paths2, future = TRUE,
                 na = "position")
  for (round in 1:3) {
    whole <- scoreCandidates(e, d$X, d$w, na = "position")
    expect_identical(scoreCandidates(e, paths2, d$w, future = TRUE,
                                     na = "position"), whole)
    expect_identical(scoreCandidates(e, paths, d$w, future = TRUE,
                                     na = "position"), whole)
    e$addScal(abs(d$X[, round]))
    e$updateResidual(d$r * round)
  }
})

test_that("a set larger than its process may hold is scored from its file", {
  skip_on_cran()
  # An instrumented build needs more memory than the limit leaves it.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "under a sanitizer")
  cg <- "/sys/fs/cgroup/memory"
  skip_if_not(dir.exists(cg) && file.access(cg, 2) == 0,
              "no writable memory cgroup")
  group <- file.path(cg, paste0("tavu-test-", Sys.getpid()))
  skip_if_not(dir.create(group), "cannot make a memory cgroup")
  on.exit(unlink(group, recursive = TRUE), add = TRUE)
  # 800 MB of ranks, written and scored by a process limited to 300 MB:
  # neither the candidates nor the ranks are ever all in its memory.
  path <- withr::local_tempfile(fileext = ".tavu")
  writeLines("300M", file.path(group, "memory.limit_in_bytes"))
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(TAVU))",
    "n <- 1e5",
    sprintf(paste("rankCandidates(function(j) sin(seq_len(n) * j),",
                  "keys = 1:1000, file = '%s', na = 'position')"), path),
    sprintf("set <- readRankedSet('%s')", path),
    "e <- new(ScalEvaluator, cos(seq_len(candidateLength(set))))",
    "s <- scoreCandidates(e, set, threads = 2, na = 'position')",
    "cat(length(s), all(is.finite(s)), '\\n')"), script)
  out <- system2("sh", c("-c", shQuote(sprintf(
    "echo $$ > %s/cgroup.procs && exec %s --vanilla %s", group,
    file.path(R.home("bin"), "Rscript"), script))), stdout = TRUE,
    stderr = TRUE)
  expect_identical(tail(out, 1), "1000 TRUE ")
  expect_gt(file.size(path), 7.9e8)
})
