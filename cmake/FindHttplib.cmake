# cpp-httplib for the web-app stand-in and the tests. Debian ships it as a header plus a shared
# library described by pkg-config; its compile flags (TLS, zlib, brotli) must match the ones the
# library was built with, so they come from the .pc file. Defines Httplib::Httplib.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Httplib REQUIRED_VARS PC_HTTPLIB_FOUND VERSION_VAR PC_HTTPLIB_VERSION)

if(Httplib_FOUND AND NOT TARGET Httplib::Httplib)
  add_library(Httplib::Httplib INTERFACE IMPORTED)
  set_target_properties(Httplib::Httplib PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::PC_HTTPLIB)
endif()
