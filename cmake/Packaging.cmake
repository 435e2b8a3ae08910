# Debian packages with CPack, one per install component:
#   library      libtavrixkeldedivarer<major>  the shared library
#   development  libtavrixkeldedivarer-dev     header, link name, pkg-config file, CMake package
#   tool         kel                           the command-line host
#   service      kel-speech-service            the recognition service and its systemd unit
# Configure with -DCMAKE_INSTALL_PREFIX=/usr (and Debian's build flags) and run `cpack -G DEB`:
# the packages install where the build was configured to.
# Dependencies are computed from the binaries with dpkg-shlibdeps.
set(KEL_PACKAGE_MAINTAINER "TavrixKelDedivArer developers <developers@tavrixkeldedivarer.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(KEL_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(KEL_PACKAGE_DATE "Fri, 18 Dec 2026 12:00:00 +0000" CACHE STRING
    "Date of the packages' changelog entry (RFC 5322)")

set(kel_library_package libtavrixkeldedivarer${PROJECT_VERSION_MAJOR})
set(KEL_DEB_VERSION ${PROJECT_VERSION}-${KEL_PACKAGE_RELEASE})

# Every file belongs to one package: an install() without its component would be left out.
get_cmake_property(kel_components COMPONENTS)
list(REMOVE_ITEM kel_components library development tool service)
if(kel_components)
  message(FATAL_ERROR "install() rules without a package's component: ${kel_components}")
endif()

# The systemd unit and configuration of the service, and each package's copyright and changelog.
if(TARGET kel-speech-service)
  set(KEL_UNIT_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/kel-speech-service)
  set(KEL_UNIT_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/kel-speech-service)
  set(KEL_UNIT_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kel-speech-service)
  set(KEL_UNIT_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/kel-speech-service)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/kel-speech-service.service.in
    ${PROJECT_BINARY_DIR}/packaging/kel-speech-service.service @ONLY)
  set(KEL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
      "Where the service's systemd unit goes, relative to the prefix")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/kel-speech-service.service
    DESTINATION ${KEL_SYSTEMD_UNIT_DIR} COMPONENT service)
  # A system install (prefix /usr) configures in /etc; any other prefix in its own etc/.
  if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
    set(kel_sysconf_destination /etc)
  else()
    set(kel_sysconf_destination ${CMAKE_INSTALL_SYSCONFDIR})
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/kel-speech-service.default
    DESTINATION ${kel_sysconf_destination}/default RENAME kel-speech-service COMPONENT service)
endif()

# Debian wants a copyright file and a changelog in every package's documentation folder; an
# installation elsewhere than the system's /usr has no use for them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kel_debian_docs_default ON)
else()
  set(kel_debian_docs_default OFF)
endif()
option(KEL_INSTALL_DEBIAN_DOCS "Install each package's copyright and changelog"
       ${kel_debian_docs_default})

configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
  @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set(kel_packages library ${kel_library_package} development libtavrixkeldedivarer-dev)
if(TARGET kel)
  list(APPEND kel_packages tool kel)
endif()
if(TARGET kel-speech-service)
  list(APPEND kel_packages service kel-speech-service)
endif()
set(CPACK_COMPONENTS_ALL)
while(kel_packages)
  list(POP_FRONT kel_packages component package)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  if(KEL_INSTALL_DEBIAN_DOCS)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/copyright
                  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrixkeldedivarer)
set(CPACK_PACKAGE_VENDOR "TavrixKelDedivArer developers")
set(CPACK_PACKAGE_CONTACT ${KEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE tavrixkeldedivarer)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links the library of this very build; its package depends on the library's by
# component (below) rather than through a shlibs file of an installed package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/module)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# Only the library's package holds a shared library: it alone gets a shlibs file.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is updated by the ldconfig trigger; the scripts CPack would write instead
# call ldconfig themselves.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/library/triggers
  ${PROJECT_BINARY_DIR}/packaging/library/postinst
  ${PROJECT_BINARY_DIR}/packaging/library/postrm)
foreach(file triggers postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/library.${file}
    ${PROJECT_BINARY_DIR}/packaging/library/${file} COPYONLY)
endforeach()
string(CONCAT CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "voice-to-text plumbing for host applications\n"
  "TavrixKelDedivArer records the audio input into a WAV file, uploads a WAV\n"
  "file with an API key to a speech-recognition service and stores its reply,\n"
  "and downloads documents into files.\n"
  "This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "voice-to-text plumbing for host applications (development files)\n"
  "TavrixKelDedivArer records the audio input into a WAV file, uploads a WAV\n"
  "file with an API key to a speech-recognition service and stores its reply,\n"
  "and downloads documents into files.\n"
  "This package holds the header kel.h, the pkg-config file and the CMake\n"
  "package TavrixKelDedivArer.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_TOOL_DEPENDS library)
string(CONCAT CPACK_COMPONENT_TOOL_DESCRIPTION
  "command-line host of the TavrixKelDedivArer library\n"
  "kel records the audio input into a WAV file, uploads a recording to a\n"
  "speech-recognition service, downloads documents, and transcribes speech\n"
  "in one step.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, pocketsphinx-en-us")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/service/conffiles
  ${PROJECT_BINARY_DIR}/packaging/service/postinst
  ${PROJECT_BINARY_DIR}/packaging/service/prerm
  ${PROJECT_BINARY_DIR}/packaging/service/postrm)
string(CONCAT CPACK_COMPONENT_SERVICE_DESCRIPTION
  "offline speech-recognition service for TavrixKelDedivArer hosts\n"
  "kel-speech-service accepts the uploads of the TavrixKelDedivArer library\n"
  "and recognises them offline with pocketsphinx; hosts fetch each job's\n"
  "status and result over HTTP. It runs as a systemd service under a system\n"
  "user of its own.")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/service.${script}
    ${PROJECT_BINARY_DIR}/packaging/service/${script} COPYONLY)
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/service/conffiles
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/kel-speech-service\n")

include(CPack)
