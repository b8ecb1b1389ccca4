kqlrt.log("hello " .. select(1, ...))
