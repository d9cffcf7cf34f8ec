-- The log and the protected call every part uses, and the naming of a part and its line in an
-- error, since the game sees the parts only as the one chunk the build joins them into.

local pcall, type, tostring, tonumber = pcall, type, tostring, tonumber

local LOG_PREFIX = "[DivodAvuvuviv] "

local function safe(fn, fallback)
  local ok, value = pcall(fn)
  if ok then
    return value
  end
  return fallback
end

local function log(msg)
  pcall(function()
    Ext.Utils.Print(LOG_PREFIX .. tostring(msg))
  end)
end

-- Formats and logs without ever raising: a value that does not fit its placeholder must not turn
-- a log line into an error inside the game's frame.
local function logf(fmt, ...)
  local ok, msg = pcall(string.format, fmt, ...)
  if not ok then
    msg = fmt
  end
  log(msg)
end

-- The name under which the game loaded the joined chunk, as its errors give it ("name:line:"),
-- made into a pattern; nil when errors carry no position.
local CHUNK_PATTERN = nil
do
  local _, here = pcall(error, "", 2)
  local chunk = type(here) == "string" and here:match("^(.*):%d+: $") or nil
  if chunk ~= nil then
    CHUNK_PATTERN = chunk:gsub("%p", "%%%0") .. ":(%d+):"
  end
end

-- The part and its line behind a line of the joined chunk, from `PARTS` (the first line of each
-- part in the chunk, in order); nil for a line before the first part.
local function partLine(line)
  line = tonumber(line)
  for i = #PARTS, 1, -1 do
    local first = PARTS[i][1]
    if line >= first then
      return PARTS[i][2] .. ":" .. (line - first + 1) .. ":"
    end
  end
  return nil
end

-- An error's text with each position in the joined chunk given as the part's file and its line
-- there ("inventory.lua:42:"), so that a player's log leads to the source.
local function located(err)
  if CHUNK_PATTERN == nil or type(err) ~= "string" then
    return err
  end
  return (err:gsub(CHUNK_PATTERN, partLine))
end

return { safe = safe, log = log, logf = logf, located = located }
