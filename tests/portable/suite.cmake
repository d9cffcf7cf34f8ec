# The portable download: its agent (built by the linux-portable preset, which scripts/test builds
# first) on a root laid out like another distribution, and its install and uninstall scripts in a
# home folder of their own.
set(TALLOWMERE_PORTABLE_AGENT ${PROJECT_SOURCE_DIR}/build-portable/src/tallowmere-headless CACHE
  FILEPATH "The headless agent of the linux-portable preset, for the portable tests")
if(TARGET ingest-server AND TARGET se-sim)
  add_test(NAME portable-agent
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/portable_test.sh ${TALLOWMERE_PORTABLE_AGENT}
      $<TARGET_FILE:ingest-server> $<TARGET_FILE:se-sim>)
  set_tests_properties(portable-agent PROPERTIES TIMEOUT 180 LABELS portable
    RESOURCE_LOCK port-9998)
endif()
add_test(NAME portable-install
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_SOURCE_DIR}
    $<TARGET_FILE:tallowmere-headless>)
set_tests_properties(portable-install PROPERTIES TIMEOUT 60 LABELS portable)
