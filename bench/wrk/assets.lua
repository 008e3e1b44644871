-- A game's start-up load: every connection cycles over the work's asset paths (one per line in
-- the file given after "--"), each thread from its own offset so threads do not move in step.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

function init(args)
  requests = {}
  for path in io.lines(args[1]) do
    requests[#requests + 1] = wrk.format("GET", path)
  end
  next_index = ((id or 0) * 97) % #requests
end

function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end
