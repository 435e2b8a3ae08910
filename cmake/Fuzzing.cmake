# KEL_BUILD_FUZZERS builds the libFuzzer harnesses of tests/fuzz with clang: every target of the
# tree is compiled with coverage for the fuzzer and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so that what a harness reaches in the libraries is measured and
# checked as the harness itself is.
option(KEL_BUILD_FUZZERS "Build the libFuzzer harnesses (clang only)" OFF)
if(KEL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KEL_BUILD_FUZZERS needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(NOT KEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KEL_BUILD_FUZZERS brings its own sanitizers: leave KEL_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
