local s = "" for i = 1, 100 do s = s .. i end return loadstring(s)
