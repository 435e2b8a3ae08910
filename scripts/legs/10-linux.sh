#!/usr/bin/env bash
# The native Linux build and its whole suite: plain, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer.
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_packages curl ca-certificates openssl nginx python3 python3-prometheus-client espeak-ng sox \
  ffmpeg python3-srt python3-webvtt
# A capture source the recorder can poll: a JACK server with its dummy driver, behind ALSA's
# jack plugin. The recorder's JACK tests skip where it is missing, except in the plain build.
kel_need_packages jackd2 libasound2-plugins
kel_need_postgres_server

run_suite() {
  local dir=$1
  shift
  kel_build "$dir" "$@"
  ctest --test-dir "$dir" -LE scaleout --output-on-failure -j "$KEL_JOBS" --timeout 300
}

echo "== plain build"
KEL_REQUIRE_JACK=1 run_suite "$KEL_ROOT/build/linux"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 run_suite "$KEL_ROOT/build/asan" -DKEL_SANITIZE=address -DKEL_BUILD_BENCH=OFF
echo "== ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 run_suite "$KEL_ROOT/build/tsan" -DKEL_SANITIZE=thread -DKEL_BUILD_BENCH=OFF
# Nothing this leg started may outlive it.
kel_no_processes_left
