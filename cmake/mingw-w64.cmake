# Cross-build for 64-bit Windows on Linux with Debian's mingw-w64 (posix threads, so std::jthread
# and std::mutex work). The programs run here under Wine: CTest starts them through wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Debian installs header-only libraries (nlohmann-json, Asio, cpp-httplib) in /usr/include beside
# glibc's headers, which the cross compiler must never see. They are linked into a folder of their
# own in the build tree, searched after the mingw-w64 root.
set(_headers ${CMAKE_BINARY_DIR}/header-only)
foreach(item include/nlohmann include/asio include/asio.hpp include/httplib.h
        share/cmake/nlohmann_json)
  if(EXISTS /usr/${item} AND NOT EXISTS ${_headers}/${item})
    get_filename_component(_parent ${_headers}/${item} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK /usr/${item} ${_headers}/${item} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${_headers})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .exe files need no DLLs but the system's: the C++ runtime, libgcc and winpthread go in
# statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and other build-time runs of the programs go through Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
