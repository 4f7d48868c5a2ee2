## Scoring candidate variables against a model's residual with ScalEvaluator.
##
## A straight line of fuel economy on weight is fitted to 'mtcars'. Each
## variable, centred on its median, is scored by how well its distance from
## the centre rank-correlates with the line's residual; the best is accepted
## as a scal, the rest are scored again under the discount it brings, and so
## on for four rounds. The scores of every round are printed, and the picture
## 'scoring.png' is written to the working directory.
##
## The vignette vignette("scoring", package = "TAVU") walks through the same
## code, chunk by chunk; the '## ----' lines name the chunks it shows.

## ---- fit ----
library(TAVU)
fit <- lm(mpg ~ wt, data = mtcars)
r <- residuals(fit)
w <- rep(1, nrow(mtcars))

## ---- candidates ----
# Ranks ignore scale, so centring is the only preparation a candidate needs:
# its magnitude is then the distance of each car from a typical car.
X <- sapply(mtcars[names(mtcars) != "mpg"], function(v) v - median(v))
round(head(X, 3), 2)

## ---- round-one ----
e <- new(ScalEvaluator, r)
# One call scores every column; each score is the bits of e$evaluate(x, w).
# The candidates are ranked once, for all the rounds to come.
set <- rankCandidates(X, threads = 2)
scoreAll <- function(e) scoreCandidates(e, set, w, threads = 2)
first <- scoreAll(e)
round(sort(first, decreasing = TRUE), 3)
identical(first[["wt"]], e$evaluate(X[, "wt"], w))

## ---- round-one-check ----
# With every weight positive, the score without scals is the absolute
# weighted rank correlation of the magnitudes with the residual.
all.equal(first[["wt"]], abs(weightedRho(abs(X[, "wt"]), r, w)))

## ---- loop ----
rounds <- 4
scores <- matrix(NA_real_, rounds, ncol(X),
                 dimnames = list(paste("round", seq_len(rounds)), colnames(X)))
accepted <- character()
e <- new(ScalEvaluator, r)
for (k in seq_len(rounds)) {
  scores[k, ] <- scoreAll(e)
  best <- colnames(X)[which.max(scores[k, ])]
  accepted <- c(accepted, best)
  # The scal is ranked as given while candidates enter by magnitude: give the
  # magnitudes, so that the accepted candidate itself scores 0 from now on.
  e$addScal(abs(X[, best]))
}
accepted
round(t(scores[, order(-scores[1, ])]), 3)

## ---- discount-check ----
# Each accepted scal s multiplies a score by 1 - |rho(|x|, s)|. After 'wt'
# is accepted, the score of 'disp' in round 2 is its round-1 score times
# one minus its rank correlation with the magnitudes of 'wt':
rhoWt <- weightedRho(abs(X[, "disp"]), abs(X[, "wt"]), w)
c(rhoWt = rhoWt,
  predicted = scores[1, "disp"] * (1 - abs(rhoWt)),
  evaluated = scores[2, "disp"])

## ---- signed-scal ----
# A scal given with its signs ranks differently from the magnitudes, so it
# discounts its own candidate only in part.
e2 <- new(ScalEvaluator, r)
e2$addScal(X[, "wt"])
e2$evaluate(X[, "wt"], w)

## ---- weights ----
# A weight of 0 keeps a car out of every mean, variance and covariance, but
# not out of the ranking: the three cars heavier than 5000 lb still move the
# ranks of the others, so zeroing them is not the same as dropping them.
heavy <- mtcars$wt > 5
rownames(mtcars)[heavy]
zeroed <- new(ScalEvaluator, r)
dropped <- new(ScalEvaluator, r[!heavy])
c(zeroWeights = zeroed$evaluate(X[, "hp"], ifelse(heavy, 0, 1)),
  dropped = dropped$evaluate(X[!heavy, "hp"], w[!heavy]))

## ---- refit ----
# The distance from the typical weight ranked first: the line misses the
# curvature. Fit it, give the evaluator the new residual and score again;
# the scals accepted so far stay in force.
fit2 <- lm(mpg ~ wt + I(wt^2), data = mtcars)
e$updateResidual(residuals(fit2))
round(sort(scoreAll(e), decreasing = TRUE), 3)

## ---- plot-functions ----
plotRanks <- function() {
  plot(tiedRanks(abs(X[, "wt"])), tiedRanks(r), pch = 19, col = "grey30",
       xlab = "rank of |wt - median(wt)|", ylab = "rank of residual",
       main = sprintf("Round 1: 'wt' scores %.3f", first[["wt"]]))
  abline(lm(tiedRanks(r) ~ tiedRanks(abs(X[, "wt"]))), col = "firebrick")
}
plotRounds <- function() {
  # The place of each candidate in each round's ranking; a candidate leaves
  # the ranking once it has been accepted.
  place <- scores
  for (k in seq_len(rounds)) {
    open <- !(colnames(scores) %in% accepted[seq_len(k - 1)])
    place[k, ] <- NA
    place[k, open] <- rank(-scores[k, open], ties.method = "first")
  }
  cols <- hcl.colors(ncol(scores), "Dark 3")
  matplot(seq_len(rounds), place, type = "b", lty = 1, pch = 19, col = cols,
          ylim = c(ncol(scores) + 0.5, 0.5), xlim = c(0.4, rounds + 0.6),
          xaxt = "n", yaxt = "n", xlab = "round: candidate accepted",
          ylab = "place in the ranking", main = "The ranking, round by round")
  axis(1, at = seq_len(rounds),
       labels = paste0(seq_len(rounds), ": ", accepted))
  axis(2, at = seq_len(ncol(scores)), las = 1)
  text(1, place[1, ], colnames(scores), pos = 2, cex = 0.8, col = cols)
  last <- !is.na(place[rounds, ])
  text(rounds, place[rounds, last], colnames(scores)[last], pos = 4,
       cex = 0.8, col = cols[last])
}

## ---- picture ----
png("scoring.png", width = 1400, height = 640, res = 120)
par(mfrow = c(1, 2))
plotRanks()
plotRounds()
invisible(dev.off())
cat("Accepted, round by round:", accepted, "\n")
cat("Wrote", normalizePath("scoring.png"), "\n")
