# Standalone Asio (header-only; Debian's libasio-dev ships no CMake or pkg-config file).
# Defines Asio::Asio.
find_path(Asio_INCLUDE_DIR asio.hpp)
if(Asio_INCLUDE_DIR AND EXISTS ${Asio_INCLUDE_DIR}/asio/version.hpp)
  file(STRINGS ${Asio_INCLUDE_DIR}/asio/version.hpp _asio_line REGEX "^#define ASIO_VERSION ")
  string(REGEX MATCH "[0-9]+" _asio_number "${_asio_line}")
  math(EXPR _major "${_asio_number} / 100000")
  math(EXPR _minor "${_asio_number} / 100 % 1000")
  math(EXPR _patch "${_asio_number} % 100")
  set(Asio_VERSION ${_major}.${_minor}.${_patch})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Asio REQUIRED_VARS Asio_INCLUDE_DIR VERSION_VAR Asio_VERSION)

if(Asio_FOUND AND NOT TARGET Asio::Asio)
  find_package(Threads REQUIRED)
  add_library(Asio::Asio INTERFACE IMPORTED)
  set_target_properties(Asio::Asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${Asio_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS ASIO_STANDALONE
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  if(WIN32)
    # Winsock, and Windows 10 as the oldest system Asio targets.
    set_property(TARGET Asio::Asio APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
    set_property(TARGET Asio::Asio APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00)
  endif()
endif()
mark_as_advanced(Asio_INCLUDE_DIR)
