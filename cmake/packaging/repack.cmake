# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): what CPack cannot say.
#  - Multi-Arch: same on the library and the development package (and the library's symbols);
#  - the library package without the postinst and postrm CPack writes to call ldconfig: its
#    ldconfig trigger does that, and a package with a postrm stays in config-files state when
#    removed.
# Each package is unpacked, changed and built again with dpkg-deb.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^(libtavrixkeldedivarer[0-9]+|libtavrixkeldedivarer-dev)(-dbgsym)?_")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "(^|\n)Multi-Arch:")
    string(STRIP "${control}" control)
    file(WRITE "${tree}/DEBIAN/control" "${control}\nMulti-Arch: same\n")
  endif()
  if(EXISTS "${tree}/DEBIAN/triggers")
    foreach(script postinst postrm)
      if(EXISTS "${tree}/DEBIAN/${script}")
        file(READ "${tree}/DEBIAN/${script}" text)
        if(text MATCHES "ldconfig")
          file(REMOVE "${tree}/DEBIAN/${script}")
        endif()
      endif()
    endforeach()
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
