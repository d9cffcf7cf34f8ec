cmake_minimum_required(VERSION 3.25)
# Build-time step: embeds every file of the built page folder. Run with -DEMBED, -DOUT, -DSYMBOL
# and -DROOT.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${ROOT}/*)
list(SORT files)
if(NOT "${ROOT}/index.html" IN_LIST files)
  message(FATAL_ERROR "the page build left no index.html in ${ROOT}")
endif()
execute_process(COMMAND ${EMBED} ${OUT} ${SYMBOL} --dir ${ROOT} ${files}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "embedding the page failed")
endif()
