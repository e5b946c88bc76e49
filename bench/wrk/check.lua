-- GET /check with a live token in the "token" header.
local token = os.getenv("TOKEN") or ""
wrk.method = "GET"
wrk.path = "/check"
wrk.headers["token"] = token
