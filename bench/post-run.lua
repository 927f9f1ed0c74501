-- POST /api/run with a body that would be refused as "buildcommand failed" if a slot were
-- free, so a missed 429 never starts a command.
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
