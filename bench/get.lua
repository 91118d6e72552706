-- wrk script for plain requests (the URL's path on every request; wrk sends
-- one pre-built request, so no Lua runs per request). At the end it prints
-- one machine-readable line:
--   RESULT <requests/s> <p50 us> <p99 us> <non-2xx/3xx responses> <socket errors>
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.0f %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
