-- GET /api/user with a live token in the "token" header.
local token = os.getenv("TOKEN") or ""
wrk.method = "GET"
wrk.path = "/api/user"
wrk.headers["token"] = token
