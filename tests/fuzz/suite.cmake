# Fuzzing of the debugger connection's input (frame reader and message decoder) with libFuzzer.
# libFuzzer and its sanitizers need clang while the main build may use another compiler, so the
# fuzzer is compiled by clang++ directly from the sources it needs.

if(WIN32 OR NOT TALLOWMERE_FUZZ)
  return()
endif()
find_program(TALLOWMERE_CLANGXX NAMES clang++ clang++-14)
if(NOT TALLOWMERE_CLANGXX)
  message(WARNING "clang++ not found: the debugger fuzz test is left out (scripts/setup installs it)")
  return()
endif()

set(FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(FUZZ_FLAGS -std=c++20 -g -O1 -Wall -Wextra -Werror
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)

# clang without its runtime libraries (Debian's libclang-rt-*-dev) cannot link a fuzzer.
if(NOT DEFINED TALLOWMERE_LIBFUZZER_WORKS)
  file(WRITE ${FUZZ_DIR}/probe.cpp
    "#include <cstddef>\n#include <cstdint>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(
    COMMAND ${TALLOWMERE_CLANGXX} ${FUZZ_FLAGS} ${FUZZ_DIR}/probe.cpp -o ${FUZZ_DIR}/probe
    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(TALLOWMERE_LIBFUZZER_WORKS ON CACHE INTERNAL "")
  else()
    set(TALLOWMERE_LIBFUZZER_WORKS OFF CACHE INTERNAL "")
  endif()
endif()
if(NOT TALLOWMERE_LIBFUZZER_WORKS)
  message(WARNING "${TALLOWMERE_CLANGXX} cannot link a libFuzzer target: the debugger fuzz test is left out")
  return()
endif()

set(DEBUGGER_FUZZ ${FUZZ_DIR}/debugger-fuzz)
add_custom_command(
  OUTPUT ${DEBUGGER_FUZZ}
  COMMAND ${TALLOWMERE_CLANGXX} ${FUZZ_FLAGS} -I${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/fuzz/debugger_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/debugger_messages.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/protobuf.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/text.cpp
    -o ${DEBUGGER_FUZZ}
  DEPENDS
    ${PROJECT_SOURCE_DIR}/fuzz/debugger_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/debugger_messages.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/debugger_messages.h
    ${PROJECT_SOURCE_DIR}/src/protocol/protobuf.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/protobuf.h
    ${PROJECT_SOURCE_DIR}/src/protocol/text.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/result.h
  COMMENT "Building the debugger protocol fuzzer with clang++"
  VERBATIM)
add_custom_target(debugger-fuzz ALL DEPENDS ${DEBUGGER_FUZZ})

# New inputs go to a corpus in the build folder; the committed seeds are only read. A bounded
# run: 30 seconds, 256 MB of memory, and no single allocation above 1 MB (a frame's payload
# buffer is at most 1,048,572 bytes).
file(MAKE_DIRECTORY ${FUZZ_DIR}/debugger-corpus)
add_test(NAME debugger-fuzz
  COMMAND ${DEBUGGER_FUZZ}
    -max_total_time=30 -rss_limit_mb=256 -malloc_limit_mb=1 -timeout=10 -print_final_stats=1
    -artifact_prefix=${FUZZ_DIR}/
    ${FUZZ_DIR}/debugger-corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/debugger
  WORKING_DIRECTORY ${FUZZ_DIR})
set_tests_properties(debugger-fuzz PROPERTIES TIMEOUT 180 LABELS fuzz)
