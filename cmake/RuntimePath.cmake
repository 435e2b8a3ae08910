# Installed programs find the shared library wherever the prefix lands: through the system's
# library folder when they are installed there (no run path at all, as Debian wants), otherwise
# through a run path relative to the program itself, so the whole prefix can move.
if(NOT WIN32 AND NOT APPLE)
  set(kel_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
                         ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST kel_system_libdirs)
    file(RELATIVE_PATH kel_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(CMAKE_INSTALL_RPATH "$ORIGIN/${kel_bin_to_lib}")
  endif()
endif()
