-- Mixed soak load. Per thread, each cycle of 20 requests is 3 logins,
-- 10 checks, 3 user reads, 2 logouts and 2 kick-outs, on tokens harvested
-- from earlier logins. Login ids come from a pool of ID_POOL ids (default
-- 10000) so that the per-account records stay bounded while tokens keep
-- being issued. done() prints one line "soak: ..." with the counts.
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") ..
  "lib/?.lua;" .. package.path
local common = require("common")

local prefix = os.getenv("ID_PREFIX") or "soak-"
local pool = tonumber(os.getenv("ID_POOL") or "10000")
local seed_token = os.getenv("TOKEN") or ""

local plan = { "login", "check", "check", "user", "check", "logout", "check", "login",
               "check", "kickout", "user", "check", "check", "login", "check", "logout",
               "user", "check", "kickout", "check" }

-- The counts are globals, so that done() can read them from each thread.
common.number_threads(function()
  step = 0
  ring, ring_size, ring_next = { seed_token }, 256, 1
  logins, checks, users, logouts, kickouts, failures = 0, 0, 0, 0, 0, 0
  math.randomseed(os.time() + common.thread_id)
end)

local function pick()
  return ring[math.random(#ring)]
end

local function some_id()
  return prefix .. math.random(pool)
end

function request()
  step = step % #plan + 1
  local kind = plan[step]
  if kind == "login" then
    return common.login_as(some_id())
  elseif kind == "check" then
    return wrk.format("GET", "/check", { ["token"] = pick() })
  elseif kind == "user" then
    return wrk.format("GET", "/api/user", { ["token"] = pick() })
  elseif kind == "logout" then
    return wrk.format("POST", "/logout", { ["token"] = pick(), ["Content-Length"] = "0" })
  end
  return wrk.format("POST", "/api/kickout/" .. some_id(),
    { ["token"] = pick(), ["Content-Length"] = "0" })
end

-- Answers are told apart by their bodies. 401 is an expected answer for a
-- token that was logged out or kicked out meanwhile; anything else that is
-- not 200 counts as unexpected.
function response(status, headers, body)
  if status == 200 then
    local t = common.token_of(body)
    if t then
      logins = logins + 1
      ring[ring_next] = t
      ring_next = ring_next % ring_size + 1
    elseif body:find('"login_id"', 1, true) then
      checks = checks + 1
    elseif body:find('"user_id"', 1, true) then
      users = users + 1
    elseif body:find("登出成功", 1, true) then
      logouts = logouts + 1
    elseif body:find("踢人成功", 1, true) then
      kickouts = kickouts + 1
    end
  elseif status ~= 401 then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local t = { logins = 0, checks = 0, users = 0, logouts = 0, kickouts = 0, failures = 0 }
  for _, thread in ipairs(common.threads()) do
    for k, _ in pairs(t) do
      t[k] = t[k] + (thread:get(k) or 0)
    end
  end
  io.write(string.format(
    "soak: requests=%d logins=%d checks=%d users=%d logouts=%d kickouts=%d unexpected=%d " ..
    "socket_errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, t.logins, t.checks, t.users, t.logouts, t.kickouts, t.failures,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    latency:percentile(50), latency:percentile(99)))
end
