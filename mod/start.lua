-- Start-up: the console commands and the driver of automatic capture.

local pcall, tostring = pcall, tostring
local safe, log, located = prelude.safe, prelude.log, prelude.located
local runManualExport = documents.runManualExport
local onTick, scheduleTimer = capture.onTick, capture.scheduleTimer
local runCheck = check.runCheck
local setSpreadOverFrames = documents.setSpreadOverFrames

-- Typed as `!divod_avuvuviv` in the Script Extender console; the game has no chat event to hook.
local CONSOLE_COMMAND = "divod_avuvuviv"
local CHECK_COMMAND = "divod_avuvuviv_check"

pcall(function()
  Ext.RegisterConsoleCommand(CONSOLE_COMMAND, function()
    runManualExport()
  end)
end)

pcall(function()
  Ext.RegisterConsoleCommand(CHECK_COMMAND, function()
    local ok, err = pcall(runCheck)
    if not ok then
      log("check failed: " .. tostring(located(err)))
    end
  end)
end)

-- A missing event gives nil rather than an error.
local ticking = safe(function()
  return Ext.Events.Tick:Subscribe(onTick)
end) ~= nil
-- Only frames come often enough to carry an export on in shares; the timer's runs whole.
setSpreadOverFrames(ticking)
if not ticking then
  scheduleTimer()
  log("auto-capture using timer fallback")
end

log("loaded. Type `client`, then `!divod_avuvuviv` in the SE console to export; "
  .. "live sync starts when the companion app drops live-sync.flag.")

return "loaded"
