-- Guarded reads of the game's objects: every access is a read under a protected call, so a
-- missing component or field costs only its own value.

local pcall, type, tostring, pairs = pcall, type, tostring, pairs
local HUGE = math.huge

local PROBE_SLOTS = 64

-- Field walks run under pcall without a closure per read: the readers below make thousands of
-- them per export. A walk stops at the first step that gives nil, as a raise would have ended it,
-- without the cost of raising (most members lack some of the components read).
local function walk(o, a, b, c, d)
  o = o[a]
  if o == nil or b == nil then
    return o
  end
  o = o[b]
  if o == nil or c == nil then
    return o
  end
  o = o[c]
  if o == nil or d == nil then
    return o
  end
  return o[d]
end

local function get(o, a, b, c, d)
  local ok, value = pcall(walk, o, a, b, c, d)
  if ok then
    return value
  end
  return nil
end

-- Many reads of one object under one protected call. `reads` lists { key, path… }; `out[key]`
-- becomes what `get(o, path…)` gives. The reads run unguarded until one raises; that one gives
-- nil and the rest go on from the next, so one protected call serves a whole record.
local readAt = 1

local function readFrom(o, reads, out)
  for i = readAt, #reads do
    readAt = i
    local r = reads[i]
    out[r[1]] = walk(o, r[2], r[3], r[4], r[5])
  end
  readAt = #reads + 1
end

local function readAll(o, reads, out)
  readAt = 1
  while readAt <= #reads do
    if not pcall(readFrom, o, reads, out) then
      out[reads[readAt][1]] = nil
      readAt = readAt + 1
    end
  end
  return out
end

-- Only finite numbers: the game's JSON writer turns NaN and infinities into text that no reader
-- accepts, and one such value would cost the whole document.
local function num(v)
  if type(v) == "number" and v == v and v ~= HUGE and v ~= -HUGE then
    return v
  end
  return nil
end

local function text(v)
  if v == nil then
    return nil
  end
  if type(v) == "string" then
    return v
  end
  local ok, s = pcall(tostring, v)
  if ok then
    return s
  end
  return nil
end

local function nonEmpty(v)
  if v == "" then
    return nil
  end
  return v
end

local function lengthOf(arr)
  return #arr
end

-- The probes of one list run in one protected call; `probeAt` tells where an error stopped them,
-- so that only the failing slot is skipped. A protected call per slot would multiply the cost of
-- the hundreds of lists an export walks.
local probeAt = 0

local function probeSlots(arr, out, last)
  for i = probeAt, last do
    probeAt = i
    local v = arr[i]
    if v ~= nil then
      out[#out + 1] = v
    end
  end
  probeAt = last + 1
end

-- The last slot worth probing in an engine array: one past its length when the length reads;
-- for a length of 0, slot 1 when slots 0 and 1 are empty (an empty list, the common case, costs
-- two reads); else the whole probe window.
local function lastSlotToProbe(arr)
  local ok, n = pcall(lengthOf, arr)
  if ok and type(n) == "number" then
    if n > 0 then
      return n + 1
    end
    if n == 0 and get(arr, 0) == nil and get(arr, 1) == nil then
      return 1
    end
  end
  return PROBE_SLOTS - 1
end

-- `lastSlotToProbe` unguarded, and -1 for a list that is plainly empty; raises when a read does.
local function lastSlotAtOnce(arr)
  local n = #arr
  if type(n) == "number" then
    if n > 0 then
      return n + 1
    end
    if n == 0 and arr[0] == nil and arr[1] == nil then
      return -1
    end
  end
  return PROBE_SLOTS - 1
end

-- The whole probe unguarded: the length, then the slots; raises when any read does, and then the
-- guarded probes below take over.
local function probeAtOnce(arr, out)
  local count = #out
  for i = 0, lastSlotAtOnce(arr) do
    local v = arr[i]
    if v ~= nil then
      count = count + 1
      out[count] = v
    end
  end
end

local function toList(arr)
  if arr == nil then
    return nil
  end
  local out = {}
  if pcall(probeAtOnce, arr, out) then
    return out
  end
  out = {}
  local last = lastSlotToProbe(arr)
  probeAt = 0
  while probeAt <= last do
    if not pcall(probeSlots, arr, out, last) then
      probeAt = probeAt + 1
    end
  end
  return out
end

-- A bitmask's length counts its set flags, so one that reads 0 holds none: no probing for the
-- flags of the many empty ones (most damage types have no resistance).
local function labelsOf(flags)
  if flags == nil then
    return nil
  end
  local ok, n = pcall(lengthOf, flags)
  if ok and n == 0 then
    return {}
  end
  return toList(flags)
end

local function walkPairs(proxy, fn)
  for k, v in pairs(proxy) do
    fn(k, v)
  end
end

local function eachPair(proxy, fn)
  if proxy == nil then
    return
  end
  pcall(walkPairs, proxy, fn)
end

local function entityGet(h)
  return Ext.Entity.Get(h)
end

-- Engine objects are all userdata; only an entity has `GetAllComponents`, and asking any other
-- object for it raises, hence the guarded read.
local function isEntity(v)
  return type(v) == "userdata" and get(v, "GetAllComponents") ~= nil
end

-- The game hands entity references out as entity objects. A text is looked up as a UUID; a
-- number never is, because `Ext.Entity.Get` takes a number for a network id and would answer
-- with an unrelated entity.
local function resolveEntity(h)
  if isEntity(h) then
    return h
  end
  if type(h) ~= "string" then
    return nil
  end
  local ok, e = pcall(entityGet, h)
  if ok then
    return e
  end
  return nil
end

return {
  walk = walk, get = get, readAll = readAll, num = num, text = text, nonEmpty = nonEmpty,
  lengthOf = lengthOf, toList = toList, lastSlotAtOnce = lastSlotAtOnce, labelsOf = labelsOf,
  eachPair = eachPair, isEntity = isEntity, resolveEntity = resolveEntity,
}
