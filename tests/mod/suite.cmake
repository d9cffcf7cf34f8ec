# Static check of the capture mod: Lua 5.3, the Script Extender's globals read-only, and the load
# guard as the one global it may set.
find_program(LUACHECK luacheck)
if(LUACHECK)
  add_test(NAME luacheck
    COMMAND ${LUACHECK} --no-color --config ${PROJECT_SOURCE_DIR}/mod/.luacheckrc
      ${TALLOWMERE_CAPTURE_MOD})
else()
  message(WARNING "luacheck not found: the capture mod's static check is skipped (scripts/setup installs lua-check)")
endif()
