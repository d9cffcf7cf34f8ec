# What the packages hold, and the Linux .deb (CPack). scripts/package runs it; the Windows
# installer and .zip are made there from the same installed files.
include(GNUInstallDirs)
if(WIN32)
  # Everything beside the .exe, as Windows programs are laid out.
  set(TALLOWMERE_BIN_DIR .)
else()
  set(TALLOWMERE_BIN_DIR ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS tallowmere-headless RUNTIME DESTINATION ${TALLOWMERE_BIN_DIR})
if(TARGET tallowmere)
  install(TARGETS tallowmere RUNTIME DESTINATION ${TALLOWMERE_BIN_DIR})
endif()

if(WIN32)
  if(TARGET tallowmere)
    install(FILES ${TALLOWMERE_WEBVIEW2_LOADER} DESTINATION .)
  endif()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tallowmere.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME tallowmere.png)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tallowmere)
  set(CPACK_PACKAGE_VENDOR Tallowmere)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Keeps the companion web app up to date with your Baldur's Gate 3 party")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY tallowmere)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tallowmere developers <dev@tallowmere.invalid>")
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  # The shared libraries' packages, found from the binaries themselves.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The build keeps its debug information; the package does not.
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
