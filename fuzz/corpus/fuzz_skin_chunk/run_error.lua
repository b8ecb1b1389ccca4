error("run")
