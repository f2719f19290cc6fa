-- The reply envelope of the soak's wrk script: a JSON checker that only validates, and
-- the envelope {"error_code":<integer>,"error_msg":<string>,"data":<any>} in valid UTF-8.
-- Loaded by bench/soak.lua; returns the function envelope(body): the error_code as text,
-- or nil when the body is not an envelope.

local find, byte, sub = string.find, string.byte, string.sub

-- JSON reader that only checks: each function returns the index after the value or nil.
local value

local function ws(s, i)
  return find(s, "[^ \t\r\n]", i) or #s + 1
end

-- A UTF-8 sequence starting with the byte at i (>= 0x80); returns the next index or nil.
local function utf8seq(s, i)
  local c = byte(s, i)
  local n, lo, hi
  if c >= 0xC2 and c <= 0xDF then n = 1
  elseif c == 0xE0 then n, lo = 2, 0xA0
  elseif c == 0xED then n, hi = 2, 0x9F
  elseif c >= 0xE1 and c <= 0xEF then n = 2
  elseif c == 0xF0 then n, lo = 3, 0x90
  elseif c == 0xF4 then n, hi = 3, 0x8F
  elseif c >= 0xF1 and c <= 0xF3 then n = 3
  else return nil end
  for k = 1, n do
    local d = byte(s, i + k)
    if not d then return nil end
    local l, h = 0x80, 0xBF
    if k == 1 then l, h = lo or l, hi or h end
    if d < l or d > h then return nil end
  end
  return i + n + 1
end

local function str(s, i) -- s[i] is '"'
  i = i + 1
  while true do
    local j = find(s, '["\\%z\1-\31\128-\255]', i)
    if not j then return nil end
    local c = byte(s, j)
    if c == 34 then return j + 1 end
    if c == 92 then
      local e = sub(s, j + 1, j + 1)
      if e == "u" then
        if not find(s, "^%x%x%x%x", j + 2) then return nil end
        i = j + 6
      elseif find(e, '^["\\/bfnrt]') then
        i = j + 2
      else
        return nil
      end
    elseif c >= 128 then
      i = utf8seq(s, j)
      if not i then return nil end
    else
      return nil -- a control character
    end
  end
end

local function num(s, i)
  local a, b = find(s, "^-?%d+", i)
  if not a then return nil end
  local d = byte(s, i) == 45 and i + 1 or i
  if byte(s, d) == 48 and b > d then return nil end -- leading zero
  i = b + 1
  local _, f = find(s, "^%.%d+", i)
  if f then i = f + 1 end
  local _, e = find(s, "^[eE][-+]?%d+", i)
  if e then i = e + 1 end
  return i
end

local function container(s, i, close, depth, keyed)
  i = ws(s, i + 1)
  if byte(s, i) == close then return i + 1 end
  while true do
    if keyed then
      if byte(s, i) ~= 34 then return nil end
      i = str(s, i)
      if not i then return nil end
      i = ws(s, i)
      if byte(s, i) ~= 58 then return nil end
      i = ws(s, i + 1)
    end
    i = value(s, i, depth + 1)
    if not i then return nil end
    i = ws(s, i)
    local c = byte(s, i)
    if c == close then return i + 1 end
    if c ~= 44 then return nil end
    i = ws(s, i + 1)
  end
end

value = function(s, i, depth)
  if depth > 64 then return nil end
  local c = byte(s, i)
  if c == 34 then return str(s, i) end
  if c == 123 then return container(s, i, 125, depth, true) end
  if c == 91 then return container(s, i, 93, depth, false) end
  if c == 45 or (c and c >= 48 and c <= 57) then return num(s, i) end
  for _, lit in ipairs({"true", "false", "null"}) do
    if sub(s, i, i + #lit - 1) == lit then return i + #lit end
  end
  return nil
end

-- The envelope's error_code as text, or nil when the body is not an envelope.
local function envelope(s)
  local a, b, code = find(s, '^{"error_code":(%-?%d+),"error_msg":')
  if not a then return nil end
  if byte(s, b + 1) ~= 34 then return nil end
  local i = str(s, b + 1)
  if not i or sub(s, i, i + 7) ~= ',"data":' then return nil end
  i = value(s, i + 8, 1)
  if not i or i ~= #s then return nil end
  if byte(s, i) ~= 125 then return nil end
  return code
end

return envelope
