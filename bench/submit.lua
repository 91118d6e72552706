-- wrk script: POST /users/submit with a user name never sent before.
--   wrk ... -s bench/submit.lua URL -- RUNID
-- RUNID tells runs apart, the thread number the threads of one run and a
-- counter the requests of one thread. Prints the same RESULT line as get.lua.
local nextThread = 0
function setup(thread)
  thread:set("tid", nextThread)
  nextThread = nextThread + 1
end

local prefix, head
local counter = 0

-- The request is put together from a head built once per thread, as cheaply
-- as the Lua side allows, so that the server rather than the load generator
-- sets the pace.
function init(args)
  prefix = "username=u" .. (args[1] or "0") .. "t" .. tostring(tid) .. "n"
  head = "POST /users/submit HTTP/1.1\r\nHost: " .. wrk.headers["Host"] ..
    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
end

function request()
  counter = counter + 1
  local body = prefix .. counter
  return head .. #body .. "\r\n\r\n" .. body
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.0f %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
