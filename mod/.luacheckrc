-- The capture mod runs in the Script Extender's Lua 5.3 sandbox.
std = "lua53"
max_line_length = 100
read_globals = {
  "Ext",
  _G = { fields = { __DIVOD_AVUVUVIV_LOADED = { read_only = false } } },
}
