# Installation and the Debian package.
#
# cmake --install puts the library (libmivoro.so.MAJOR.MINOR.PATCH with the
# SONAME libmivoro.so.MAJOR), the public headers, mivoro.pc, both programs
# and a systemd unit for mivoro-tracker under the GNUInstallDirs places of
# the prefix. mivoro.pc and the unit name absolute paths, so they are written
# at install time for the prefix actually used (--prefix, or /usr inside the
# Debian package), not for the one configured.
include(GNUInstallDirs)

set_target_properties(mivoro_shared PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# The programs find the library beside their own bin directory, so a tree
# installed under any prefix (or moved) runs without LD_LIBRARY_PATH.
if(TARGET mivoro)
  set_target_properties(mivoro PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS mivoro_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
foreach(program mivoro mivoro-tracker)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/mivoro
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/mivoro/mivoro_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mivoro COMPONENT development)

# Written at install time: CMAKE_INSTALL_PREFIX is then the prefix in use.
set(MIVORO_PC_IN ${PROJECT_SOURCE_DIR}/packaging/mivoro.pc.in)
set(MIVORO_UNIT_IN ${PROJECT_SOURCE_DIR}/packaging/mivoro-tracker.service.in)
set(MIVORO_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(MIVORO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(MIVORO_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(MIVORO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  configure_file(\"${MIVORO_PC_IN}\" \"${MIVORO_PACKAGING_OUT}/mivoro.pc\" @ONLY)
  configure_file(\"${MIVORO_UNIT_IN}\" \"${MIVORO_PACKAGING_OUT}/mivoro-tracker.service\" @ONLY)
  file(INSTALL \"${MIVORO_PACKAGING_OUT}/mivoro.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  file(INSTALL \"${MIVORO_PACKAGING_OUT}/mivoro-tracker.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
" COMPONENT runtime)

# cpack -G DEB (run in the build directory) builds mivoro_<version>_<arch>.deb
# installing under /usr. Its dependencies are found from the installed
# binaries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME mivoro)
set(CPACK_PACKAGE_VENDOR "Mivoro")
set(CPACK_PACKAGE_CONTACT "Mivoro developers <dev@mivoro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "moves game installations between computers (swarm download, sharing, LAN sync)")
set(CPACK_PACKAGE_DESCRIPTION
  "libmivoro.so with its C headers and pkg-config file, the host program mivoro and\n the tracker and name server mivoro-tracker (with a systemd unit).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library goes in /usr/lib: run ldconfig after installing and removing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/;/Testing/")
include(CPack)
