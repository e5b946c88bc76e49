-- Logins and logouts in turn: each token a login answers is logged out by
-- a later request of the same thread, so about half the requests are
-- POST /logout (the write that ends a token).
local prefix = os.getenv("ID_PREFIX") or "logout"
local counter = 0
local thread_id = 0
local threads = {}
local tokens, head, tail = {}, 1, 0

function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

function init(args)
  thread_id = tid or 0
end

function request()
  if head <= tail then
    local token = tokens[head]
    tokens[head] = nil
    head = head + 1
    return wrk.format("POST", "/logout", { ["token"] = token }, "")
  end
  counter = counter + 1
  local body = "user_id=" .. prefix .. thread_id .. "-" .. counter
  return wrk.format("POST", "/login",
    { ["Content-Type"] = "application/x-www-form-urlencoded" }, body)
end

function response(status, headers, body)
  local token = body and body:match('"token":"([^"]+)"')
  if token then
    tail = tail + 1
    tokens[tail] = token
  end
end
