# Runs clang-format over every C++ file git knows: MODE=check fails on a file that is not
# formatted, MODE=fix rewrites them. Used by the format-check and format targets.
execute_process(
  COMMAND git ls-files -- "*.cpp" "*.h"
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE files OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" files "${files}")
if(MODE STREQUAL "fix")
  set(flags -i)
else()
  set(flags --dry-run --Werror)
endif()
execute_process(
  COMMAND ${CLANG_FORMAT} ${flags} ${files}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE format_result)
if(NOT format_result EQUAL 0)
  message(FATAL_ERROR "clang-format: files above are not formatted (cmake --build build --target format)")
endif()
