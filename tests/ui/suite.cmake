# Page tests: `npm test` builds ui/dist, then drives the page in Debian's headless Chromium with the
# program's bridge stubbed. scripts/setup installs ui/node_modules and chromium.
find_program(NPM_EXECUTABLE npm REQUIRED)
add_test(NAME page-tests COMMAND ${NPM_EXECUTABLE} test WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
set_tests_properties(page-tests PROPERTIES TIMEOUT 600 LABELS page)
