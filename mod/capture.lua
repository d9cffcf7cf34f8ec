-- Automatic capture: the companion app's flag file starts it and sets its cadences; the game's
-- frames (or, without them, a timer) drive it.

local pcall, type, tostring, tonumber = pcall, type, tostring, tonumber
local log, logf, located = prelude.log, prelude.logf, prelude.located
local monotonicMs, parseJson = lookups.monotonicMs, lookups.parseJson
local requestExport, continueExport = documents.requestExport, documents.continueExport
local exportLive = documents.exportLive
local budgetNow, elapsed = budget.now, budget.elapsed
local beginFrame, endFrame = budget.beginFrame, budget.endFrame

local FLAG_FILE = "live-sync.flag"
local SYNC_INTERVAL_MS = 5000
local FLAG_CHECK_MS = 2000
local FLAG_STALE_MS = 5 * 60 * 1000
local DEFAULT_FRAME_MS = 33
local MAX_FRAME_SECONDS = 10
local MIN_FULL_MS = 1000
local MIN_LIVE_MS = 250

local autoState = {
  flagActive = false,
  flagContent = nil,
  flagChangedAt = 0,
  sinceFlagCheck = FLAG_CHECK_MS,
  sinceExport = 0,
  sinceLiveExport = 0,
  fullMs = SYNC_INTERVAL_MS,
  liveMs = 0,
}

local function applyFlagConfig(s, content)
  local ok, config = pcall(parseJson, content)
  if not ok or type(config) ~= "table" then
    s.fullMs = SYNC_INTERVAL_MS
    s.liveMs = 0
    return
  end
  local fullMs = tonumber(config.fullMs)
  if fullMs ~= nil and fullMs >= MIN_FULL_MS then
    s.fullMs = fullMs
  else
    s.fullMs = SYNC_INTERVAL_MS
  end
  local liveMs = tonumber(config.liveMs)
  if liveMs ~= nil and liveMs >= MIN_LIVE_MS then
    s.liveMs = liveMs
  else
    s.liveMs = 0
  end
end

local function loadFlag()
  return Ext.IO.LoadFile(FLAG_FILE)
end

local function checkFlag(s)
  local ok, content = pcall(loadFlag)
  if ok and type(content) == "string" then
    if content ~= s.flagContent then
      s.flagContent = content
      s.flagChangedAt = monotonicMs()
      applyFlagConfig(s, content)
    end
    local fresh = monotonicMs() - s.flagChangedAt < FLAG_STALE_MS
    if not s.flagActive and fresh then
      s.flagActive = true
      s.sinceExport = s.fullMs
      s.sinceLiveExport = 0
      logf("live sync started (flag detected, fullMs=%d liveMs=%d)", math.floor(s.fullMs),
        math.floor(s.liveMs))
    elseif s.flagActive and not fresh then
      s.flagActive = false
      log("live sync flag went stale - stopping auto capture")
    end
  else
    if s.flagActive then
      log("live sync stopped (flag removed)")
    end
    s.flagActive = false
    s.flagContent = nil
  end
end

-- What the last live export took: a frame that has one keeps that much of its share for it.
local liveUs = 0

local function autoTick(dtMs)
  local s = autoState
  local started = budgetNow()
  s.sinceFlagCheck = s.sinceFlagCheck + dtMs
  if s.sinceFlagCheck >= FLAG_CHECK_MS then
    s.sinceFlagCheck = 0
    checkFlag(s)
  end
  -- An export begun in an earlier frame (the player's too) goes on, one share a frame; the flag
  -- check above and the live export below are of the same frame.
  local liveDue = s.flagActive and s.liveMs > 0 and s.sinceLiveExport + dtMs >= s.liveMs
  beginFrame(started, liveDue and liveUs or 0)
  local shared = continueExport()
  if not s.flagActive then
    s.sinceExport = 0
    s.sinceLiveExport = 0
    return
  end
  s.sinceExport = s.sinceExport + dtMs
  if s.sinceExport >= s.fullMs then
    s.sinceExport = 0
    local ok, err = pcall(requestExport, true, "auto export failed: ", shared)
    if not ok then
      log("auto export failed: " .. tostring(located(err)))
    end
  end
  if s.liveMs > 0 then
    s.sinceLiveExport = s.sinceLiveExport + dtMs
    if s.sinceLiveExport >= s.liveMs then
      s.sinceLiveExport = 0
      local before = budgetNow()
      local ok, err = pcall(exportLive)
      liveUs = elapsed(before) or liveUs
      if not ok then
        log("live export failed: " .. tostring(located(err)))
      end
    end
  end
end

-- One frame's (or timer call's) capture; the frame's share ends with it, however it ends.
local function tick(dtMs)
  pcall(autoTick, dtMs)
  endFrame()
end

local function frameDeltaSeconds(ev)
  return ev.Time.DeltaTime
end

local function onTick(ev)
  local dtMs = DEFAULT_FRAME_MS
  local ok, seconds = pcall(frameDeltaSeconds, ev)
  if ok and type(seconds) == "number" and seconds > 0 and seconds < MAX_FRAME_SECONDS then
    dtMs = seconds * 1000
  end
  tick(dtMs)
end

local function scheduleTimer()
  local ok = pcall(function()
    Ext.Timer.WaitFor(FLAG_CHECK_MS, function()
      tick(FLAG_CHECK_MS)
      scheduleTimer()
    end)
  end)
  if not ok then
    log("auto-capture unavailable: no Tick event and no Timer")
  end
end

return { onTick = onTick, scheduleTimer = scheduleTimer }
