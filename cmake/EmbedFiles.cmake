# embed_text(TARGET SYMBOL FILE [CRLF]): compiles FILE into TARGET as `std::string_view SYMBOL`.
# embed_dir(TARGET SYMBOL ROOT FILES...): compiles FILES into TARGET as a table of EmbeddedFile.
add_executable(tallowmere-embed ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)
target_compile_features(tallowmere-embed PRIVATE cxx_std_20)

function(embed_text target symbol file)
  cmake_parse_arguments(ARG "CRLF" "" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${symbol}" stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  set(flags)
  if(ARG_CRLF)
    set(flags --crlf)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND tallowmere-embed ${out} ${symbol} ${file} ${flags}
    DEPENDS tallowmere-embed ${file}
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

function(embed_dir target symbol root)
  string(MAKE_C_IDENTIFIER "${symbol}" stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND tallowmere-embed ${out} ${symbol} --dir ${root} ${ARGN}
    DEPENDS tallowmere-embed ${ARGN}
    COMMENT "Embedding ${root}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
