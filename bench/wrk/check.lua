-- GET /check with a live token in the "token" header: TOKEN, or, when
-- TOKENS holds several comma-separated tokens, each in turn (so that a
-- cluster store reads keys of every master).
local token = os.getenv("TOKEN") or ""
local list = {}
for t in string.gmatch(os.getenv("TOKENS") or "", "[^,]+") do
  table.insert(list, t)
end
wrk.method = "GET"
wrk.path = "/check"
wrk.headers["token"] = token

if #list > 1 then
  local requests, next = {}, 1
  for i, t in ipairs(list) do
    requests[i] = wrk.format("GET", "/check", { ["token"] = t })
  end
  function request()
    local r = requests[next]
    next = next % #requests + 1
    return r
  end
end
