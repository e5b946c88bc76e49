-- What the wrk scripts share: each thread's number, login requests with ids
-- no other thread or request uses, and the token in a login's answer.
--
-- A script loads it with
--   package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") ..
--     "lib/?.lua;" .. package.path
--   local common = require("common")
local common = { thread_id = 0 }

local threads = {}

-- Numbers the threads 0, 1, ... by installing wrk's setup() and init();
-- `on_init(args)`, when given, runs in each thread once its number is set.
-- `common.threads()` lists the threads (in the main state, for done()).
function common.number_threads(on_init)
  function setup(thread)
    thread:set("tid", #threads)
    table.insert(threads, thread)
  end
  function init(args)
    common.thread_id = tid or 0
    if on_init then on_init(args) end
  end
end

function common.threads()
  return threads
end

-- POST /login for the id `prefix` .. thread number .. "-" .. n.
function common.login(prefix, n)
  return wrk.format("POST", "/login",
    { ["Content-Type"] = "application/x-www-form-urlencoded" },
    "user_id=" .. prefix .. common.thread_id .. "-" .. n)
end

-- POST /login for the id `id` as it is.
function common.login_as(id)
  return wrk.format("POST", "/login",
    { ["Content-Type"] = "application/x-www-form-urlencoded" }, "user_id=" .. id)
end

-- The token of a login's answer, or nil.
function common.token_of(body)
  return body and body:match('"token":"([^"]+)"')
end

return common
