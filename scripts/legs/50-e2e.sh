#!/usr/bin/env bash
# The whole road, on leg 10's native build (built here if this leg runs first; its suite, the
# service's and the tool's included, is leg 10's): the npm openai package's client against the
# service, the page that tries it in headless Chromium, then the README's main-job command for
# three phrases (record through ALSA's file plugin, upload, fetch the result, compare), with the
# library built for a service on loopback.
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_service_packages
kel_need_postgres_server
kel_need_packages espeak-ng sox nginx python3 python3-prometheus-client ffmpeg python3-srt \
  python3-webvtt
# The npm openai package's client is installed by its test; Node and npm may come from elsewhere.
command -v npm >/dev/null || kel_need_packages nodejs npm
# The page's test: Debian's browser and its driver, Selenium, NSS's certutil.
kel_need_packages chromium chromium-driver python3-selenium libnss3-tools openssl curl

# The port the library is built for; KEL_E2E_PORT picks another when two runs share a machine,
# so that a demo service left running on the default one is no obstacle.
port=${KEL_E2E_PORT:-18931}
build=$KEL_NATIVE_BUILD
kel_native_build

echo "== the npm openai package's client against the service"
bash "$KEL_ROOT/tests/service/openai_sdk/run.sh" "$build/service/kel-speech-service"

failed=0
# Debian's python3, whose packages the test imports; the screenshot stays in the build folder.
echo "== the page, in headless Chromium over HTTPS"
if ! (cd "$KEL_ROOT/tests/page" && KEL_SERVICE="$build/service/kel-speech-service" \
  KEL_ARTIFACTS="$build/artifacts" PYTHONDONTWRITEBYTECODE=1 timeout 600 \
  /usr/bin/python3 -m unittest -v page_test); then
  failed=$((failed + 1))
fi
for phrase in "turn on the kitchen light" "what time is it" "open the front door"; do
  echo "== demo: \"$phrase\""
  if ! timeout 300 env KEL_DEMO_PORT=$port KEL_DEMO_BUILD="$build" bash "$KEL_ROOT/scripts/demo.sh" "$phrase"; then
    failed=$((failed + 1))
  fi
done
# The demos built in the same folder: it is still the Release build leg 10 tests.
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  echo "the demos changed the build's type: $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt")"
  failed=$((failed + 1))
fi
echo "$((5 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
# Nothing this leg started may outlive it.
kel_no_processes_left
