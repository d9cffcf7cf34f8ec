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
gtest_discover_tests(tallowmere-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
  PROPERTIES TIMEOUT 300)

# The Windows agent as a real process under Wine, driven over JSON lines against the Linux
# stand-ins, is WindowsAgentTest in the Linux build's test binary. It is not in this suite yet: under
# Wine the agent's workers have not been seen to complete a cycle. By hand, from the Linux build:
#   TALLOWMERE_WINE_RUN="cmake/wine-run build-windows/wine" \
#   TALLOWMERE_WINDOWS_AGENT=build-windows/src/tallowmere-headless.exe \
#   TALLOWMERE_FAKE_GAME=build-windows/tests/fake-game.exe \
#   build/tests/tallowmere-tests --gtest_filter='WindowsAgentTest.*'
