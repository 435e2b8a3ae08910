# KEL_PRECOMPILE_HEADERS: the headers most files include (the JSON library, GoogleTest, the
# standard library's) are parsed once a target and read back precompiled, where that pays: with
# clang, which builds the AddressSanitizer tree so in about two thirds of the CPU time. GCC gains
# little from them, and its warnings change with them (a false -Warray-bounds at -O1 under
# ThreadSanitizer), so it compiles without them unless asked, as a user's build does.
set(kel_precompile_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kel_precompile_default ON)
endif()
kel_detected_option(KEL_PRECOMPILE_HEADERS ${kel_precompile_default} "")
