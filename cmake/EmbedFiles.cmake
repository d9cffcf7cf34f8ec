# embed_text(TARGET SYMBOL FILE [CRLF]): compiles FILE into TARGET as `std::string_view SYMBOL`.
# embed_dir(TARGET SYMBOL ROOT FILES...): compiles FILES into TARGET as a table of EmbeddedFile.
# TALLOWMERE_EMBED is the command line that runs the embedder.
if(CMAKE_CROSSCOMPILING)
  # The embedder runs on the build machine, so a cross build compiles it with the host's compiler.
  find_program(HOST_CXX NAMES c++ g++ clang++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(TALLOWMERE_EMBED ${CMAKE_BINARY_DIR}/host/tallowmere-embed)
  add_custom_command(OUTPUT ${TALLOWMERE_EMBED}
    COMMAND ${HOST_CXX} -std=c++20 -O2 -o ${TALLOWMERE_EMBED} ${CMAKE_CURRENT_LIST_DIR}/embed.cpp
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/embed.cpp
    COMMENT "Building the embedder for the build machine" VERBATIM)
  add_custom_target(tallowmere-embed DEPENDS ${TALLOWMERE_EMBED})
else()
  add_executable(tallowmere-embed ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)
  target_compile_features(tallowmere-embed PRIVATE cxx_std_20)
  set(TALLOWMERE_EMBED $<TARGET_FILE:tallowmere-embed>)
endif()

function(embed_text target symbol file)
  cmake_parse_arguments(ARG "CRLF" "" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${symbol}" stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  set(flags)
  if(ARG_CRLF)
    set(flags --crlf)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${TALLOWMERE_EMBED} ${out} ${symbol} ${file} ${flags}
    DEPENDS tallowmere-embed ${TALLOWMERE_EMBED} ${file}
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

function(embed_dir target symbol root)
  string(MAKE_C_IDENTIFIER "${symbol}" stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TALLOWMERE_EMBED} ${out} ${symbol} --dir ${root} ${ARGN}
    DEPENDS tallowmere-embed ${TALLOWMERE_EMBED} ${ARGN}
    COMMENT "Embedding ${root}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
