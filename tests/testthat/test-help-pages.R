# What the help pages must tell a reader, read from the installed pages.

page_text <- function(topic) {
  db <- tools::Rd_db("TAVU")
  file <- names(db)[vapply(db, function(rd)
    topic %in% unlist(lapply(rd[vapply(rd, attr, "", "Rd_tag") == "\\alias"],
                             as.character)), logical(1))]
  out <- utils::capture.output(tools::Rd2txt(db[[file[1]]],
                                             options = list(underline_titles = FALSE)))
  paste(gsub("\\s+", " ", out), collapse = " ")
}

test_that("?weightedVar names the packages that read weights as frequencies", {
  text <- page_text("weightedVar")
  for (phrase in c("matrixStats", "mask", "collapse::fvar()",
                   "Hmisc::wtd.var(normwt = FALSE)",
                   "Hmisc::wtd.var(normwt = TRUE)", "13517.18", "-0.3889",
                   "(mean/sd)^2"))
    expect_true(grepl(phrase, text, fixed = TRUE), info = phrase)
})

test_that("?ScalEvaluator leads to the batch scorer, and ?scoreCandidates to what exists", {
  text <- page_text("ScalEvaluator")
  for (phrase in c("scoreCandidates()", "rankCandidates()", "scalCount(e)"))
    expect_true(grepl(phrase, text, fixed = TRUE), info = phrase)
  expect_false(grepl("distributed scoring functions", page_text("scoreCandidates"),
                     fixed = TRUE))
  expect_true(grepl("progressr.enable = TRUE", page_text("scoreCandidates"),
                    fixed = TRUE))
})
