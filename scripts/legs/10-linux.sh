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

suite() {
  ctest --test-dir "$1" -LE scaleout --output-on-failure -j "$KEL_JOBS" --timeout 300
}
# The sanitizer builds hold the code their suite runs, the service and the tool required, and no
# benchmarks or second static library. At -O1 with line tables only (all their reports need)
# they build in less than half the time that -O2 -g takes.
sanitized() {
  local dir=$1
  shift
  kel_build "$dir" -DKEL_BUILD_SERVICE=ON -DKEL_BUILD_TOOL=ON -DKEL_BUILD_BENCH=OFF \
    -DKEL_BUILD_STATIC_TOO=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DKEL_SERVICE_HOST=127.0.0.1 \
    -DKEL_SERVICE_PORT="${KEL_E2E_PORT:-18931}" "$@"
  suite "$dir"
}

echo "== plain build"
kel_native_build
KEL_REQUIRE_JACK=1 suite "$KEL_NATIVE_BUILD"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 sanitized "$KEL_ROOT/build/asan" -DKEL_SANITIZE=address
echo "== ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 sanitized "$KEL_ROOT/build/tsan" -DKEL_SANITIZE=thread
# Nothing this leg started may outlive it.
kel_no_processes_left
