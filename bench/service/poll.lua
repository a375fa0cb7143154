-- Keep-alive polls that find nothing newer, spread over every seeded token.
local tokens = {}
local next_token = 0

function init(args)
  for line in io.lines(os.getenv("TOKENS")) do tokens[#tokens + 1] = line end
  next_token = math.random(#tokens)
end

function request()
  next_token = next_token % #tokens + 1
  return wrk.format("GET", "/api/room?since=1000000000",
                    { ["Authorization"] = "Bearer " .. tokens[next_token] })
end

-- Pollers mode: every connection waits one poll period between requests,
-- as a window of the page does.
if os.getenv("POLL_PERIOD_MS") then
  local period = tonumber(os.getenv("POLL_PERIOD_MS"))
  function delay() return period end
end
