# Warnings are errors in the project's own CI and developer builds (Debug, RelWithDebInfo, or any
# build with CI set in the environment; scripts/lib.sh turns them on for every leg). For everyone
# else - a user's Release build, a packager's, a project that embeds this one - a newer compiler's
# new warning must not break the build: there they are a choice.
set(kel_warnings_as_errors_default OFF)
if(PROJECT_IS_TOP_LEVEL AND (DEFINED ENV{CI} OR CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$"))
  set(kel_warnings_as_errors_default ON)
endif()
# Unless set, it follows the build type at every configure.
kel_detected_option(KEL_WARNINGS_AS_ERRORS ${kel_warnings_as_errors_default} "")

function(kel_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(KEL_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion)
    if(KEL_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
      # GCC 12 at -O3 reports a string built as "literal" + std::string as an overlapping copy
      # inside libstdc++ (a false -Wrestrict, fixed in GCC 13): shown, but not fatal.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-error=restrict)
      endif()
    endif()
  endif()
endfunction()
