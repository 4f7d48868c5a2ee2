loadModule("evaluator", TRUE)
