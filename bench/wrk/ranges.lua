-- Random 64 KiB byte ranges of one large file, as a video element seeking: arguments after "--"
-- are the path and the file's size. Seeds are fixed per thread so runs are repeatable.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

local span = 65536

function init(args)
  path = args[1]
  size = tonumber(args[2])
  math.randomseed(20240 + (id or 0))
end

function request()
  local first = math.random(0, size - span)
  return wrk.format("GET", path, { Range = "bytes=" .. first .. "-" .. (first + span - 1) })
end
