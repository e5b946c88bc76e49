-- POST /login with a new user id on every request.
local prefix = os.getenv("ID_PREFIX") or "load"
local counter = 0
local thread_id = 0
local threads = {}

function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

function init(args)
  thread_id = tid or 0
end

function request()
  counter = counter + 1
  local body = "user_id=" .. prefix .. thread_id .. "-" .. counter
  return wrk.format("POST", "/login",
    { ["Content-Type"] = "application/x-www-form-urlencoded" }, body)
end
