-- POST /login with a new user id on every request.
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") ..
  "lib/?.lua;" .. package.path
local common = require("common")

local prefix = os.getenv("ID_PREFIX") or "load"
local counter = 0

common.number_threads()

function request()
  counter = counter + 1
  return common.login(prefix, counter)
end
