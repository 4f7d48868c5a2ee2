# The memory of rankings, as R and the operating system see it. Each check
# runs in a fresh child R process (run_child() in helper-child.R), where the
# resident and the virtual size of the process are read from /proc; a child
# gives TRUE, or the figures that fail it.

memory_measurable <- function() {
  file.exists("/proc/self/status") &&
    !nzchar(Sys.getenv("TAVU_TEST_CHILD_DEBUGGER")) &&
    !any(grepl("asan|valgrind|tsan", readLines("/proc/self/maps")))
}

# The size in MB of a line of /proc/self/status ("VmRSS", "VmSize").
status_mb <- function(field) {
  s <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
            value = TRUE)
  as.numeric(gsub("[^0-9]", "", s)) / 1024
}
environment(status_mb) <- globalenv()

memory_checks <- list(
  # A session that holds many objects, so that a full collection is slow:
  # a loop of rankings grows the resident memory no more than a loop of
  # arithmetic with results of the same size does.
  "a loop of rankings holds what a loop of arithmetic holds" =
    function(status_mb) {
      big <- lapply(seq_len(1e6), function(i) c(i, i))
      x <- runif(2^22)
      for (i in 1:40) r <- x + i
      arithmetic <- status_mb("VmRSS")
      for (i in 1:40) r <- tiedRanks(x)
      ranking <- status_mb("VmRSS")
      if (ranking - arithmetic < 150) TRUE else c(arithmetic, ranking)
    },
  # Rankings run by finalizers during a collection hold nothing after it.
  "rankings in finalizers leave nothing held" = function(status_mb) {
    invisible(gc())
    before <- status_mb("VmSize")
    for (i in 1:2)
      reg.finalizer(new.env(), function(e) tiedRanks(runif(1e5)))
    invisible(gc())
    for (i in 1:5) invisible(gc())
    after <- status_mb("VmSize")
    if (after - before < 20) TRUE else c(before, after)
  },
  # Every result is an R vector: gc() counts it, and mem.maxVSize() bounds
  # what the results may hold.
  "gc() counts every result, and the vector limit binds them" =
    function(status_mb) {
      x <- runif(2^22)
      before <- gc()[2, 1]
      held <- lapply(1:5, function(i) tiedRanks(x))
      counted <- gc()[2, 1] - before >= 5 * 2^22
      # 100 MB above the collection trigger, below which R does not lower
      # the limit.
      mem.maxVSize(gc()[2, 4] + 100)
      limited <- tryCatch({
        more <- lapply(1:10, function(i) tiedRanks(x * i))
        FALSE
      }, error = function(e) grepl("vector memory", conditionMessage(e)))
      if (counted && limited) TRUE else c(counted, limited)
    }
)

test_that("rankings keep no memory from R", {
  skip_on_cran()
  skip_if_not(memory_measurable(), "needs /proc and no memory checker")
  for (what in names(memory_checks))
    expect_identical(run_child(memory_checks[[what]], status_mb), TRUE,
                     info = what)
})

test_that("under a limit on the address space, ranking leaves room as rank() does", {
  skip_on_cran()
  skip_if_not(memory_measurable(), "needs /proc and no memory checker")
  # The limit leaves room for the input, the result and the scratch of one
  # ranking, and then for two more vectors as long once the result is
  # dropped: memory that the ranking kept past its call would not fit.
  n <- 2e7
  start <- run_child(function(status_mb) status_mb("VmSize"), status_mb)
  limit_kb <- round((start + 5 * n * 8 / 2^20 + 100) * 1024)
  then_two <- function(rank_with, n) {
    x <- runif(n)
    r <- match.fun(rank_with)(x)
    rm(r)
    y1 <- numeric(n)
    y2 <- numeric(n)
    TRUE
  }
  for (how in c("rank", "tiedRanks"))
    expect_identical(run_child(then_two, how, n, vmem_kb = limit_kb), TRUE,
                     info = how)
})
