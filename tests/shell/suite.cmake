# The desktop window's tests, when it is built: the bridge's message handling and script on their
# own, and the real window on a private X server (Xvfb, xdotool, ImageMagick and x11-utils from scripts/setup).
if(NOT TARGET tallowmere)
  return()
endif()

# The bridge's cases join the one test binary; the bridge library exists only with the window.
target_sources(tallowmere-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bridge_cases.cpp)
target_link_libraries(tallowmere-tests PRIVATE tallowmere_shell_bridge)

# The injected bridge script itself (src/shell/bridge.js), run in Node against a fake channel and
# the page's shell module.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME bridge-script
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/bridge_script.test.mjs)
set_tests_properties(bridge-script PROPERTIES TIMEOUT 60)

find_package(X11 REQUIRED)
add_executable(close-window ${CMAKE_CURRENT_LIST_DIR}/close_window.cpp)
target_link_libraries(close-window PRIVATE X11::X11 tallowmere_warnings)

if(TARGET ingest-server)
  add_test(NAME window-tests
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh $<TARGET_FILE:tallowmere>
      $<TARGET_FILE:close-window> $<TARGET_FILE:ingest-server>)
  set_tests_properties(window-tests PROPERTIES TIMEOUT 180 LABELS window RESOURCE_LOCK port-9998)
endif()

# The tray, the one-copy hand-over and --hidden, beside Debian's trayer on a private X server.
add_test(NAME tray-tests
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tray_test.sh $<TARGET_FILE:tallowmere>
    $<TARGET_FILE:close-window>)
set_tests_properties(tray-tests PROPERTIES TIMEOUT 180 LABELS window RESOURCE_LOCK port-9998)
