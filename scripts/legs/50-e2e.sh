#!/usr/bin/env bash
# The whole road: kel-speech-service's own suite, then the README's main-job command for three
# phrases (record through ALSA's file plugin, upload, fetch the result, compare), on a build of
# the library for a service on loopback.
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_service_packages
kel_need_postgres_server
kel_need_packages espeak-ng sox nginx python3

# A port of its own, so that a demo service left running on the default one is no obstacle;
# KEL_E2E_PORT picks another when two runs share a machine.
port=${KEL_E2E_PORT:-18931}
build=$KEL_ROOT/build/e2e
kel_build "$build" -DKEL_SERVICE_HOST=127.0.0.1 -DKEL_SERVICE_PORT=$port -DKEL_BUILD_SERVICE=ON \
  -DKEL_BUILD_TOOL=ON
echo "== the service's suite and the kel tool's"
ctest --test-dir "$build" -L 'service|tools' --output-on-failure -j "$KEL_JOBS" --timeout 120

failed=0
for phrase in "turn on the kitchen light" "what time is it" "open the front door"; do
  echo "== demo: \"$phrase\""
  if ! timeout 300 env KEL_DEMO_PORT=$port KEL_DEMO_BUILD="$build" bash "$KEL_ROOT/scripts/demo.sh" "$phrase"; then
    failed=$((failed + 1))
  fi
done
echo "$((3 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
