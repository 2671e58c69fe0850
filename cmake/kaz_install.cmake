# Installing and packaging the library: the shared library with its SONAME, the public headers,
# the kaz tool, a CMake package (find_package(KAZ CONFIG) -> KAZ::KAZ) and the pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(KAZ PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(KAZ INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS KAZ EXPORT KAZTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/include/kaz.h
  ${CMAKE_SOURCE_DIR}/include/kaz_constants.h
  ${CMAKE_SOURCE_DIR}/include/kaz.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET kaz)
  install(TARGETS kaz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/docs/host-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(kaz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KAZ)
install(EXPORT KAZTargets NAMESPACE KAZ:: DESTINATION ${kaz_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KAZConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KAZConfig.cmake INSTALL_DESTINATION ${kaz_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KAZConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KAZConfig.cmake ${CMAKE_BINARY_DIR}/KAZConfigVersion.cmake
  DESTINATION ${kaz_cmake_dir})

# The .pc file finds its prefix from its own place, so `cmake --install --prefix P` works for
# any P chosen after configuring.
file(RELATIVE_PATH kaz_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" kaz_pc_to_prefix "${kaz_pc_to_prefix}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kaz.pc.in ${CMAKE_BINARY_DIR}/kaz.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kaz.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A Debian package of the same files (cpack -G DEB in a build directory, Release builds being
# the ones to ship): installed under /usr, its dependencies found by dpkg-shlibdeps, and a shlibs
# entry for libKAZ.so.1 so that packages built against it depend on it in turn.
if(NOT WIN32)
  set(CPACK_PACKAGE_NAME kaz)
  set(CPACK_PACKAGE_VENDOR "KAZ developers")
  set(CPACK_PACKAGE_CONTACT "KAZ developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "virtual file system over packs, packs in ZIP archives and native directories")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  include(CPack)
endif()
