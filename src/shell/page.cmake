# The page, built from ui/ and compiled into the programs that show it: the window, and the
# headless agent's panel server. Included from src/ for both.
find_program(NPM_EXECUTABLE npm REQUIRED)

# The page is built into the build folder (not ui/dist), so builds side by side never race on
# one output folder. Vite's hashed file names are only known after the build, so the embed step
# lists the folder at build time.
set(UI_DIR ${PROJECT_SOURCE_DIR}/ui)
if(NOT EXISTS ${UI_DIR}/node_modules)
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/setup (npm ci in ui/)")
endif()
set(PAGE_DIST ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_page_files.cpp)
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/*)
set(UI_INPUTS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/vite.config.js ${UI_DIR}/package.json
  ${UI_DIR}/package-lock.json)
if(EXISTS ${UI_DIR}/node_modules/.package-lock.json)
  list(APPEND UI_INPUTS ${UI_DIR}/node_modules/.package-lock.json)
endif()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/page.stamp
  BYPRODUCTS ${PAGE_CPP}
  COMMAND ${NPM_EXECUTABLE} run --silent build -- --logLevel warn --outDir ${PAGE_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -DEMBED=${TALLOWMERE_EMBED} -DOUT=${PAGE_CPP}
    -DSYMBOL=tallowmere::embedded::page_files -DROOT=${PAGE_DIST}
    -P ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/page.stamp
  DEPENDS tallowmere-embed ${TALLOWMERE_EMBED} ${UI_INPUTS} ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Building and embedding the page"
  VERBATIM)
add_custom_target(tallowmere-page DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/page.stamp)
set_source_files_properties(${PAGE_CPP} PROPERTIES GENERATED TRUE)
add_library(tallowmere_page_files STATIC ${PAGE_CPP})
add_dependencies(tallowmere_page_files tallowmere-page)
target_include_directories(tallowmere_page_files PRIVATE ${PROJECT_SOURCE_DIR}/src)

# The bridge (its script from bridge.js) and the page's files, without wxWidgets.
add_library(tallowmere_shell_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp ${CMAKE_CURRENT_LIST_DIR}/page_assets.cpp)
target_include_directories(tallowmere_shell_bridge PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tallowmere_shell_bridge PUBLIC tallowmere_core PRIVATE tallowmere_warnings)
embed_text(tallowmere_shell_bridge tallowmere::embedded::bridge_script_source
  ${CMAKE_CURRENT_LIST_DIR}/bridge.js)
