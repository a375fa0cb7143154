-- Keep-alive polls with valid tokens that find nothing newer.
local tokens = {}
for line in io.lines(os.getenv("TOKENS")) do tokens[#tokens + 1] = line end

wrk.method = "GET"
wrk.path = "/api/room?since=1000000000"
wrk.headers["Authorization"] = "Bearer " .. tokens[1]

-- Pollers mode: every connection waits one poll period between requests, as
-- a window of the page does, and the polls spread over every seeded token.
-- The throughput runs keep wrk's prebuilt request so the load generator is
-- not what is measured.
if os.getenv("POLL_PERIOD_MS") then
  local period = tonumber(os.getenv("POLL_PERIOD_MS"))
  local next_token = 0

  function init(args) next_token = math.random(#tokens) end

  function request()
    next_token = next_token % #tokens + 1
    return wrk.format(nil, nil, { ["Authorization"] = "Bearer " .. tokens[next_token] })
  end

  function delay() return period end
end
