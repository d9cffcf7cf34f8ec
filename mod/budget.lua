-- The full export's share of a frame. A party that carries hundreds of items takes several
-- milliseconds to read, which in one frame is a hitch the player sees; so the export runs in a
-- coroutine that the frames resume, and gives the frame back at `pause` once its share is spent.
-- Outside such a run `pause` does nothing, and the export reads everything at once.

local pcall, type = pcall, type
local isyieldable, yield = coroutine.isyieldable, coroutine.yield

-- Microseconds of a frame the export may spend, counted from the frame's start: the flag check
-- before the export's share and a live export after it come out of it too.
local FRAME_BUDGET_US = 700

-- The game's microsecond clock itself, called without a function of ours around it: `pause` asks
-- it at every item.
local function findMicrosecTime()
  return Ext.Timer.MicrosecTime
end

local function monotonicUs()
  return Ext.Utils.MonotonicTime() * 1000
end

-- The finest clock the game offers: microseconds, else whole milliseconds; nil when there is
-- none, and then no run is spread over frames.
local clock = nil
local candidates = { monotonicUs }
local found, microsecTime = pcall(findMicrosecTime)
if found and microsecTime ~= nil then
  table.insert(candidates, 1, microsecTime)
end
for _, candidate in ipairs(candidates) do
  local ok, t = pcall(candidate)
  if ok and type(t) == "number" then
    clock = candidate
    break
  end
end

-- When the running share of a frame is counted from: its frame's start, made earlier by what the
-- frame keeps for later work, so that the share ends that much sooner; nil outside a run spread
-- over frames.
local shareStart = nil
-- When the game's frame began that the mod is handling now, and what of the share is kept for
-- work that follows the export in the same frame; nil between frames.
local frameStart, frameReserveUs = nil, 0

local function now()
  local ok, t = pcall(clock)
  if ok and type(t) == "number" then
    return t
  end
  return nil
end

-- Microseconds since `since` (a time `now` gave); nil without a reading of the clock at either end.
local function elapsed(since)
  local t = since and now()
  return t and t - since
end

-- Gives the frame back when this frame's share is spent, or would be by work of `reserveUs` more
-- that cannot pause; true when it did. Called only where the caller holds no engine object but
-- entities across the yield: other objects do not outlive the frame.
local function pause(reserveUs)
  if shareStart == nil then
    return false
  end
  local t = now()
  if t ~= nil and t - shareStart + (reserveUs or 0) < FRAME_BUDGET_US then
    return false
  end
  if isyieldable() then
    yield()
    return true
  end
  return false
end

-- The frame that began at `started` (a time `now` gave) keeps `reserveUs` of its share for work
-- after the export: a share run in it counts from its start and ends that much sooner.
local function beginFrame(started, reserveUs)
  frameStart, frameReserveUs = started, reserveUs or 0
end

local function endFrame()
  frameStart, frameReserveUs = nil, 0
end

-- Runs `co` on until it pauses or ends, within one frame's share; returns what
-- coroutine.resume does. With `spread` false (or no clock), it runs to the end.
local function resumeShare(co, spread)
  local start = spread and clock ~= nil and (frameStart or now()) or nil
  shareStart = start and start - frameReserveUs
  local results = table.pack(coroutine.resume(co))
  shareStart = nil
  return table.unpack(results, 1, results.n)
end

-- Whether a run spread over frames is under way, which can pause.
local function inShare()
  return shareStart ~= nil
end

return {
  pause = pause, resumeShare = resumeShare, now = now, elapsed = elapsed, inShare = inShare,
  beginFrame = beginFrame, endFrame = endFrame, canSpread = clock ~= nil,
}
