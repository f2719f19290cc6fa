-- wrk script of the soak: cycles over the twelve routes with valid requests, counts the
-- replies by status and checks that every 200 body is one JSON envelope
-- {"error_code":<integer>,"error_msg":<string>,"data":<any>} in valid UTF-8.
--   wrk ... -s bench/soak.lua URL -- TAG   (TAG goes into the userId header, so that the
--   request log's documents of this load can be counted apart; default soak-load)
-- done() prints one line per kind of reply, "REPLY <kind> <count>", and up to three
-- bodies that are not envelopes, "SAMPLE <text>".

local sub = string.sub
-- Beside this script; wrk loads it in every thread's state.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local envelope = dofile(here .. "soak/envelope.lua")

local routes = {
  {"/katn/base/isColled", '{"bids":"DEMO1000"}'},
  {"/katn/base/collAction", '{"bids":["DEMO1000"],"baction":"add"}'},
  {"/katn/base/label", '{"lids":"L1","lname":"x","binfo":["DEMO1000"],"laction":"add"}'},
  {"/katn/base/getLabel", ""},
  {"/katn/base/collList", '{"pagenum":1,"pagesize":10,"label":""}'},
  {"/katn/base/addLabel", '{"name":"x"}'},
  {"/katn/base/showSearchScreen", '{"type":"1"}'},
  {"/katn/base/addSearchScreen", '{"searchvalue":"k","publishtime":"p","selectType":"s"}'},
  {"/katn/base/checkSearchScreen", '{"searchvalue":"k","publishtime":"p","selectType":"s"}'},
  {"/katn/base/delSearchScreen", '{"id":"S2"}'},
  {"/katn/base/newest", ""},
  {"/katn/base/included", ""},
}

local requests = {}
local next_request = 0
counts = {}
samples = {}

function init(args)
  local tag = args[1] or "soak-load"
  for _, r in ipairs(routes) do
    local headers = {
      ["userId"] = tag,
      ["appId"] = "10000",
      ["type"] = "1",
      ["Content-Type"] = "application/json",
      ["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36",
    }
    requests[#requests + 1] = wrk.format("POST", r[1], headers, r[2] ~= "" and r[2] or nil)
  end
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

function response(status, headers, body)
  local kind = tostring(status)
  if status == 200 then
    local code = envelope(body)
    if not code then
      kind = "200-not-envelope"
      if #samples < 3 then samples[#samples + 1] = sub(body, 1, 160) end
    elseif code == "0" then
      kind = "200-ok"
    else
      kind = "200-error"
    end
  elseif status == 503 and body == "Request Timeout" then
    kind = "503-timeout"
  end
  counts[kind] = (counts[kind] or 0) + 1
end

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
end

function done(summary, latency, requests)
  local total, shown = {}, 0
  for _, t in ipairs(threads) do
    for kind, n in pairs(t:get("counts") or {}) do total[kind] = (total[kind] or 0) + n end
    for _, s in ipairs(t:get("samples") or {}) do
      if shown < 3 then
        io.write("SAMPLE ", (s:gsub("%c", " ")), "\n")
        shown = shown + 1
      end
    end
  end
  for kind, n in pairs(total) do io.write("REPLY ", kind, " ", n, "\n") end
end
