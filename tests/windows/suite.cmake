# The Windows test binary, cross-built and run under Wine (CMAKE_CROSSCOMPILING_EMULATOR): the
# portable cases, the platform layer's own, and the stand-in game that discovery must find.
# GoogleTest comes from Debian's sources (googletest), built here with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

add_executable(fake-game ${CMAKE_CURRENT_LIST_DIR}/../support/fake_game.cpp)
target_link_libraries(fake-game PRIVATE tallowmere_warnings)

add_executable(tallowmere-tests ${PORTABLE_TESTS} platform/platform_windows_test.cpp)
target_include_directories(tallowmere-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tallowmere-tests PRIVATE tallowmere_core tallowmere_warnings
  GTest::gtest GTest::gmock GTest::gtest_main ZLIB::ZLIB ws2_32)
target_compile_definitions(tallowmere-tests PRIVATE
  TALLOWMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TALLOWMERE_FAKE_GAME_PATH="$<TARGET_FILE:fake-game>")
add_dependencies(tallowmere-tests fake-game tallowmere-headless)

# Listing the cases starts Wine too; the first start also makes the prefix, which takes a while.
# Every case runs beside one Wine server that lasts the whole run (cmake/wine-server).
gtest_discover_tests(tallowmere-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
  PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine-server)
set(wine_prefix ${CMAKE_BINARY_DIR}/wine)
add_test(NAME wine-server-start COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-server start ${wine_prefix})
add_test(NAME wine-server-stop COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-server stop ${wine_prefix})
set_tests_properties(wine-server-start PROPERTIES FIXTURES_SETUP wine-server FIXTURES_REQUIRED
  wine-prefix)
set_tests_properties(wine-server-stop PROPERTIES FIXTURES_CLEANUP wine-server)

# The Windows agent as a real process under Wine, driven over JSON lines against the Linux
# stand-ins (the web app on loopback, the stand-in game's debugger on port 9998), is
# WindowsAgentTest in the Linux build's test binary: those stand-ins and the child-process helpers
# are Linux programs. Build the Linux tree first (scripts/test does). It runs alone: the Windows
# cases above start games of their own in the same Wine prefix, which the agent would find too.
set(TALLOWMERE_LINUX_TESTS ${PROJECT_SOURCE_DIR}/build/tests/tallowmere-tests CACHE FILEPATH
  "The Linux build's test binary, which drives the Windows agent under Wine")
# The prefix is made first, by a listing of the Windows cases: making it inside this test would eat
# the time the test gives the agent to report.
add_test(NAME wine-prefix COMMAND tallowmere-tests --gtest_list_tests)
set_tests_properties(wine-prefix PROPERTIES FIXTURES_SETUP wine-prefix TIMEOUT 300)
string(JOIN " " wine_run ${CMAKE_CROSSCOMPILING_EMULATOR})
add_test(NAME WindowsAgentTest
  COMMAND ${TALLOWMERE_LINUX_TESTS} --gtest_filter=WindowsAgentTest.*)
set_tests_properties(WindowsAgentTest PROPERTIES
  ENVIRONMENT "TALLOWMERE_WINE_RUN=${wine_run};TALLOWMERE_WINDOWS_AGENT=$<TARGET_FILE:tallowmere-headless>;TALLOWMERE_FAKE_GAME=$<TARGET_FILE:fake-game>"
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
  FIXTURES_REQUIRED "wine-prefix;wine-server"
  RESOURCE_LOCK port-9998
  RUN_SERIAL TRUE
  TIMEOUT 300)

# The window program, when this build has one (wxWidgets from scripts/build-wx-windows): started
# under Wine, which has no WebView2 runtime.
if(TARGET tallowmere)
  target_sources(tallowmere-tests PRIVATE windows/missing_webview_test.cpp)
  target_compile_definitions(tallowmere-tests PRIVATE
    TALLOWMERE_WINDOW_PATH="$<TARGET_FILE:tallowmere>")
  add_dependencies(tallowmere-tests tallowmere)
endif()
