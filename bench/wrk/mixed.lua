-- Per thread a cycle of 1 login : 8 checks : 1 user read, checking the
-- tokens harvested from earlier logins.
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") ..
  "lib/?.lua;" .. package.path
local common = require("common")

local prefix = os.getenv("ID_PREFIX") or "mixed"
local seed_token = os.getenv("TOKEN") or ""
local counter, step = 0, 0
local ring, ring_size, ring_next = {}, 64, 1

common.number_threads(function()
  ring[1] = seed_token
end)

local function pick()
  return ring[math.random(#ring)]
end

function request()
  step = step % 10 + 1
  if step == 1 then
    counter = counter + 1
    return common.login(prefix, counter)
  elseif step == 10 then
    return wrk.format("GET", "/api/user", { ["token"] = pick() })
  end
  return wrk.format("GET", "/check", { ["token"] = pick() })
end

function response(status, headers, body)
  if status == 200 then
    local t = common.token_of(body)
    if t then
      ring[ring_next] = t
      ring_next = ring_next % ring_size + 1
    end
  end
end
