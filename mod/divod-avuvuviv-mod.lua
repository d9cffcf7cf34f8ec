-- Divod Avuvuviv: captures the party's character sheets and positions for the companion web app.
if _G.__DIVOD_AVUVUVIV_LOADED then
  return "already-loaded"
end
_G.__DIVOD_AVUVUVIV_LOADED = true

return "loaded"
