#!/usr/bin/env bash
# The native Linux build and its whole suite, the service's and the tool's included: plain, then
# under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer.
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_service_packages
kel_need_packages curl ca-certificates openssl nginx python3 python3-prometheus-client espeak-ng sox \
  ffmpeg python3-srt python3-webvtt
# A capture source the recorder can poll: a JACK server with its dummy driver, behind ALSA's
# jack plugin. The recorder's JACK tests skip where it is missing, except in the plain build.
kel_need_packages jackd2 libasound2-plugins
kel_need_postgres_server
# The AddressSanitizer build's compiler.
kel_need_packages clang libclang-rt-dev

# Twice as many tests at once as there are cores: most of a test's time is spent waiting on a
# timer, a socket or a child process, and none depends on the machine's speed.
suite() {
  ctest --test-dir "$1" -LE scaleout --output-on-failure -j "$((2 * KEL_JOBS))" --timeout 300
}
# The sanitizer builds hold the code their suite runs, the service and the tool required, and no
# benchmarks or second static library, with line tables only (all their reports need). Most of
# their build goes in instrumenting Boost's templates. AddressSanitizer with
# UndefinedBehaviorSanitizer is built with clang at -O0, in about half the time GCC takes at -O0,
# and its suite runs as fast: the decoder and the codecs are the system's, uninstrumented.
# ThreadSanitizer is built with GCC at -O1, as fast as clang builds it, and holds the threaded
# parts alone, with their tests: the recorder, the service and the tool (the library's other parts
# run on their caller's thread). The library keeps its default service address
# there, so the tool's tests against the address built in run in the plain build alone.
sanitized() {
  local dir=$1 level=$2
  shift 2
  kel_build "$dir" -DKEL_BUILD_SERVICE=ON -DKEL_BUILD_TOOL=ON -DKEL_BUILD_BENCH=OFF \
    -DKEL_BUILD_STATIC_TOO=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="$level -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$level -g1 -DNDEBUG" "$@"
  suite "$dir"
}

echo "== plain build"
kel_native_build
KEL_REQUIRE_JACK=1 suite "$KEL_NATIVE_BUILD"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 sanitized "$KEL_ROOT/build/asan" -O0 -DKEL_SANITIZE=address \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
echo "== ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 sanitized "$KEL_ROOT/build/tsan" -O1 -DKEL_SANITIZE=thread \
  -DKEL_TEST_LABELS="recorder;service;tools"
# Nothing this leg started may outlive it.
kel_no_processes_left
