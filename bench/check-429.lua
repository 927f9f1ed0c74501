-- The same request as post-run.lua, checking every answer: status 429, Content-Type
-- application/json and the exact 28-byte body. Slower than post-run.lua (the body goes
-- through Lua), so only the short checking runs use it.
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"

local want = '{"error":"Too many request"}'
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  seen = 0
end

function response(status, headers, body)
  seen = seen + 1
  if status ~= 429 or body ~= want or headers["Content-Type"] ~= "application/json" then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local b, s = 0, 0
  for _, t in ipairs(threads) do
    b = b + t:get("bad")
    s = s + t:get("seen")
  end
  io.write(string.format("unexpected answers: %d of %d\n", b, s))
end
