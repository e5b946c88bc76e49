-- Logins and logouts in turn: each token a login answers is logged out by
-- a later request of the same thread, so about half the requests are
-- POST /logout (the write that ends a token).
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") ..
  "lib/?.lua;" .. package.path
local common = require("common")

local prefix = os.getenv("ID_PREFIX") or "logout"
local counter = 0
local tokens, head, tail = {}, 1, 0

common.number_threads()

function request()
  if head <= tail then
    local token = tokens[head]
    tokens[head] = nil
    head = head + 1
    return wrk.format("POST", "/logout", { ["token"] = token }, "")
  end
  counter = counter + 1
  return common.login(prefix, counter)
end

function response(status, headers, body)
  local token = common.token_of(body)
  if token then
    tail = tail + 1
    tokens[tail] = token
  end
end
