# The Windows DLL: TAVRIXKELDEDIVARER.dll with its export table (exports.def), the library entry
# with the start-up check, and the resources: string table, version block and the type library,
# which widl compiles from typelib.idl.
enable_language(RC)
find_program(KEL_WIDL NAMES ${KEL_MINGW_TRIPLE}-widl widl REQUIRED)

set(kel_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(kel_typelib ${kel_generated}/TavrixKelDedivArer.tlb)
# widl records its version and the time of the build in the library's custom data; the fixed
# time keeps the build reproducible.
add_custom_command(
  OUTPUT ${kel_typelib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kel_generated}
  COMMAND ${CMAKE_COMMAND} -E env WIDL_TIME_OVERRIDE=0
          ${KEL_WIDL} --win32 -t -o ${kel_typelib} ${CMAKE_CURRENT_SOURCE_DIR}/typelib.idl
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/typelib.idl
  COMMENT "Compiling the type library"
  VERBATIM)
set_source_files_properties(resources.rc PROPERTIES OBJECT_DEPENDS ${kel_typelib})

target_sources(TavrixKelDedivArer PRIVATE module_win32.cpp exports.def resources.rc)
target_link_libraries(TavrixKelDedivArer PRIVATE user32)
set_target_properties(TavrixKelDedivArer PROPERTIES
  OUTPUT_NAME TAVRIXKELDEDIVARER
  PREFIX ""
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exports.def)
# The compiler's runtime is linked in and none of it is exported: the DLL imports system DLLs only
# and exports exactly the names of exports.def.
target_link_options(TavrixKelDedivArer PRIVATE -static -Wl,--exclude-libs,ALL -Wl,--no-undefined)
