#!/usr/bin/lua
local w = kqlrt.create_host_window{id = "w", title = "T"}
w:set_title("U")
kqlrt.set_timer(10, function() end, true)
