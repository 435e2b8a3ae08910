# What a consumer of the library gets from `cmake --install`: the shared library with its SONAME
# links (component library), and the header, the link name, the pkg-config file and the CMake
# package TavrixKelDedivArer with the imported target TavrixKelDedivArer::TavrixKelDedivArer
# (component development). Every path is relative to the prefix, so the installed tree can move.
include(CMakePackageConfigHelpers)

set(KEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TavrixKelDedivArer CACHE STRING
    "Where the CMake package files go, relative to the prefix")

install(TARGETS TavrixKelDedivArer EXPORT TavrixKelDedivArerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(NOT WIN32)
  # The unversioned link name belongs to the development files, as in Debian's -dev packages.
  install(TARGETS TavrixKelDedivArer EXPORT TavrixKelDedivArerTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/kel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

install(EXPORT TavrixKelDedivArerTargets NAMESPACE TavrixKelDedivArer::
  DESTINATION ${KEL_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrixKelDedivArerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TavrixKelDedivArerConfig.cmake
  INSTALL_DESTINATION ${KEL_INSTALL_CMAKEDIR})
# Same major version, same interface: the SONAME changes with the major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrixKelDedivArerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrixKelDedivArerConfig.cmake
              ${PROJECT_BINARY_DIR}/TavrixKelDedivArerConfigVersion.cmake
  DESTINATION ${KEL_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the file's own place, like the CMake package's.
if(NOT WIN32)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix, not "
                        "'${CMAKE_INSTALL_LIBDIR}'")
  endif()
  file(RELATIVE_PATH kel_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" kel_pc_to_prefix "${kel_pc_to_prefix}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/TavrixKelDedivArer.pc.in
    ${PROJECT_BINARY_DIR}/TavrixKelDedivArer.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/TavrixKelDedivArer.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()
