# Page tests: `npm test` builds ui/dist, then drives the page in Debian's headless Chromium with the
# program's bridge stubbed. scripts/setup installs ui/node_modules and chromium.
find_program(NPM_EXECUTABLE npm REQUIRED)
add_test(NAME page-tests COMMAND ${NPM_EXECUTABLE} test WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
set_tests_properties(page-tests PROPERTIES TIMEOUT 600 LABELS page)

# The panel the headless agent serves, in the same Chromium, against the stand-ins: the page's
# calls and events over HTTP, from sign-in to a session.
if(TARGET ingest-server AND TARGET se-sim)
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME served-panel
    COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/served_panel.test.mjs)
  set_tests_properties(served-panel PROPERTIES TIMEOUT 200 LABELS page RESOURCE_LOCK port-9998
    ENVIRONMENT "TALLOWMERE_HEADLESS=$<TARGET_FILE:tallowmere-headless>;TALLOWMERE_INGEST_SERVER=$<TARGET_FILE:ingest-server>;TALLOWMERE_GAME=$<TARGET_FILE:se-sim>")
endif()
