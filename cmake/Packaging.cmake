# Debian packages with CPack, one per install component:
#   library      libtavrixkeldedivarer<major>  the shared library (Multi-Arch: same)
#   development  libtavrixkeldedivarer-dev     header, link name, static library, pkg-config file,
#                                              CMake package, section-3 pages (Multi-Arch: same)
#   tool         kel                           the command-line host
#   python       python3-kel                   the Python module (Architecture: all)
#   service      kel-speech-service            the recognition service and its systemd unit
# and a -dbgsym package of the debugging symbols for each package with binaries, which are
# stripped as Debian strips them. Configure with -DCMAKE_INSTALL_PREFIX=/usr (and Debian's build
# flags) and run `cpack -G DEB`; a cross build packages for its own architecture (DEB_HOST_ARCH
# in cpack's environment lets dpkg-shlibdeps read its binaries). Dependencies are computed from
# the binaries with dpkg-shlibdeps.
set(KEL_PACKAGE_MAINTAINER "TavrixKelDedivArer developers <developers@tavrixkeldedivarer.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# The Debian changelog is kept in the tree: its newest entry names the version of the packages.
set(kel_debian_changelog ${CMAKE_CURRENT_LIST_DIR}/packaging/changelog)
file(STRINGS ${kel_debian_changelog} kel_changelog_top LIMIT_COUNT 1)
if(NOT kel_changelog_top MATCHES "^tavrixkeldedivarer \\(([0-9.]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "${kel_debian_changelog}: its first line names no version: ${kel_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${kel_debian_changelog} is for ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for this version")
endif()
set(KEL_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(kel_library_package libtavrixkeldedivarer${PROJECT_VERSION_MAJOR})
set(KEL_DEB_VERSION ${PROJECT_VERSION}-${KEL_PACKAGE_RELEASE})
# The architecture the packages are for: the build machine's, or the cross build's target.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE kel_deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE kel_deb_architecture
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# The Python module, where Debian's python3 finds it: in a system install only.
set(kel_python_package OFF)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT CMAKE_CROSSCOMPILING)
  set(kel_python_package ON)
  install(FILES ${PROJECT_SOURCE_DIR}/python/kel/__init__.py ${PROJECT_SOURCE_DIR}/python/kel/_status.py
                ${PROJECT_SOURCE_DIR}/python/kel/py.typed
    DESTINATION lib/python3/dist-packages/kel COMPONENT python)
endif()

# Every file belongs to one package: an install() without its component would be left out.
get_cmake_property(kel_components COMPONENTS)
list(REMOVE_ITEM kel_components library development tool service python)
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

# Debian wants a copyright file and the changelogs (Debian's and the project's own) in every
# package's documentation folder; an installation elsewhere than the system's /usr has no use
# for them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kel_debian_docs_default ON)
else()
  set(kel_debian_docs_default OFF)
endif()
# Unless set, it follows the prefix at every configure.
kel_detected_option(KEL_INSTALL_DEBIAN_DOCS ${kel_debian_docs_default} "")

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc INPUT_FILE ${kel_debian_changelog}
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${PROJECT_SOURCE_DIR}/CHANGELOG
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kel_debian_changelog}
  ${PROJECT_SOURCE_DIR}/CHANGELOG)
set(kel_packages library ${kel_library_package} development libtavrixkeldedivarer-dev)
if(TARGET kel)
  list(APPEND kel_packages tool kel)
endif()
if(kel_python_package)
  list(APPEND kel_packages python python3-kel)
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
                  ${PROJECT_BINARY_DIR}/packaging/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrixkeldedivarer)
set(CPACK_PACKAGE_VENDOR "TavrixKelDedivArer developers")
set(CPACK_PACKAGE_CONTACT ${KEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kel_deb_architecture})
# The binaries are stripped as Debian strips them (no .comment or .note sections, a library's
# unneeded symbols too), and their debugging symbols go to the -dbgsym packages. CPack strips
# with objcopy --strip-unneeded: the wrapper adds the sections to remove.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
find_program(KEL_OBJCOPY NAMES ${CMAKE_LIBRARY_ARCHITECTURE}-objcopy objcopy)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/objcopy.in ${PROJECT_BINARY_DIR}/packaging/objcopy
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
set(CPACK_OBJCOPY_EXECUTABLE ${PROJECT_BINARY_DIR}/packaging/objcopy)
find_program(KEL_READELF NAMES ${CMAKE_LIBRARY_ARCHITECTURE}-readelf readelf)
set(CPACK_READELF_EXECUTABLE ${KEL_READELF})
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
# Multi-Arch: same on the library and -dev, no ldconfig scripts: cmake/packaging/repack.cmake.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/repack.cmake)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The library's package holds the shlibs and symbols files, which name the upstream version of
# the ABI (a consumer depends on ">= 1.0.0", not on a Debian revision), and the ldconfig trigger
# that updates the loader's cache: it needs no maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(kel_soname libTavrixKelDedivArer.so.${PROJECT_VERSION_MAJOR})
file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/shlibs
  "libTavrixKelDedivArer ${PROJECT_VERSION_MAJOR} ${kel_library_package} (>= ${PROJECT_VERSION})\n")
set(kel_symbols "${kel_soname} ${kel_library_package} #MINVER#\n"
                "* Build-Depends-Package: libtavrixkeldedivarer-dev\n")
foreach(symbol DllCanUnloadNow DllGetClassObject DllRegisterServer KelSoundRecorderStart
               KelSoundRecorderStop KelSpeech KelSpeechFileDownload
               TAVRIXKELDEDIVARER_${PROJECT_VERSION_MAJOR})
  string(APPEND kel_symbols
    " ${symbol}@TAVRIXKELDEDIVARER_${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/library/symbols ${kel_symbols})
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/library.triggers
  ${PROJECT_BINARY_DIR}/packaging/library/triggers COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/library/triggers
  ${PROJECT_BINARY_DIR}/packaging/library/shlibs
  ${PROJECT_BINARY_DIR}/packaging/library/symbols)
string(CONCAT CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "voice-to-text plumbing for host applications\n"
  "TavrixKelDedivArer records the audio input into a WAV file, uploads a WAV\n"
  "file with an API key to a speech-recognition service and stores its reply,\n"
  "and downloads documents into files.\n"
  "This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
# The static library needs the development files of what it uses.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcurl4-openssl-dev | libcurl-dev, libasound2-dev")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "voice-to-text plumbing for host applications (development files)\n"
  "TavrixKelDedivArer records the audio input into a WAV file, uploads a WAV\n"
  "file with an API key to a speech-recognition service and stores its reply,\n"
  "and downloads documents into files.\n"
  "This package holds the header kel.h, the shared library's link name, the\n"
  "static library, the pkg-config file, the CMake package TavrixKelDedivArer\n"
  "and the manual pages of the functions.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEBUGINFO_PACKAGE OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3:any, ${kel_library_package} (>= ${PROJECT_VERSION})")
string(CONCAT CPACK_COMPONENT_PYTHON_DESCRIPTION
  "TavrixKelDedivArer library from Python\n"
  "The module kel records the audio input into a WAV file, uploads it to a\n"
  "speech-recognition service and downloads documents, through the\n"
  "TavrixKelDedivArer library (over ctypes), with type hints.")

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
