# What a consumer of the library gets from `cmake --install`: the shared library with its SONAME
# links (component library), and the header (in a folder of its own), the link name, the static
# library, the pkg-config file, the CMake package TavrixKelDedivArer with the imported targets
# TavrixKelDedivArer::TavrixKelDedivArer (and ::TavrixKelDedivArer_static beside a shared
# library) and the section-3 manual pages (component development). The CMake package's paths
# are relative to its place, so the installed tree can move; the pkg-config file names the
# prefix it was installed to, as pkg-config wants it (pkgconf's --define-prefix finds a moved one).
include(CMakePackageConfigHelpers)

set(KEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TavrixKelDedivArer CACHE STRING
    "Where the CMake package files go, relative to the prefix")

install(TARGETS TavrixKelDedivArer EXPORT TavrixKelDedivArerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
get_target_property(kel_library_kind TavrixKelDedivArer TYPE)
if(NOT WIN32 AND kel_library_kind STREQUAL "SHARED_LIBRARY")
  # The unversioned link name belongs to the development files, as in Debian's -dev packages.
  install(TARGETS TavrixKelDedivArer EXPORT TavrixKelDedivArerTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
endif()
set(kel_static_targets)
if(kel_library_kind STREQUAL "STATIC_LIBRARY")
  list(APPEND kel_static_targets TavrixKelDedivArer)
endif()
if(TARGET TavrixKelDedivArer_static)
  install(TARGETS TavrixKelDedivArer_static EXPORT TavrixKelDedivArerTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  list(APPEND kel_static_targets TavrixKelDedivArer_static)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/kel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TavrixKelDedivArer COMPONENT development)

# A static library needs the system's libraries it uses: the package finds them again.
set(KEL_CONFIG_DEPENDENCIES "")
if(kel_static_targets)
  set(KEL_CONFIG_DEPENDENCIES
      "include(CMakeFindDependencyMacro)\nfind_dependency(Threads)\nfind_dependency(CURL)\nfind_dependency(ALSA)\n")
endif()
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

if(NOT WIN32)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix, not "
                        "'${CMAKE_INSTALL_LIBDIR}'")
  endif()
  # pkg-config: written when installed, with the prefix of that installation (cmake --install
  # --prefix, CPack's /usr). The static library's own needs are in Libs.private and
  # Requires.private (pkg-config --static).
  set(kel_pc_in ${CMAKE_CURRENT_LIST_DIR}/TavrixKelDedivArer.pc.in)
  set(kel_pc ${PROJECT_BINARY_DIR}/pkgconfig/TavrixKelDedivArer.pc)
  install(CODE "
    set(KEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${kel_pc_in}\" \"${kel_pc}\" @ONLY)" COMPONENT development)
  install(FILES ${kel_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

  # The section-3 manual pages, compressed as Debian's policy has it.
  set(kel_manual_pages)
  foreach(page TavrixKelDedivArer KelSpeech KelSpeechFileDownload KelSoundRecorderStart
               KelSoundRecorderStop)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.3)
    set(packed ${PROJECT_BINARY_DIR}/man3/${page}.3.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man3
      COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" gzip ${source} ${packed}
      DEPENDS ${source} VERBATIM)
    list(APPEND kel_manual_pages ${packed})
  endforeach()
  add_custom_target(kel_library_manual_pages ALL DEPENDS ${kel_manual_pages})
  install(FILES ${kel_manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endif()
