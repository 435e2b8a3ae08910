#!/usr/bin/env bash
# The settings the configure step finds for itself follow what is installed, configure after
# configure of one build folder, while a setting the user gave is kept. A package is taken away
# with CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json, which both the service and the tool need.
# Usage: detected_options_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-configure-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# configure DIR [cmake options...]: the configure's output in DIR.log; fails as cmake does.
configure() {
  local dir=$1
  shift
  # Warnings are errors wherever CI is set; here they follow the build type alone.
  env -u CI cmake -S "$source_dir" -B "$dir" -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF "$@" >"$dir.log" 2>&1
}
targets() { cmake --build "$1" --target help | sed -n 's/^\.\.\. //p' | tr '\n' ' '; }
expect() { # expect WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has_target() { [[ " $(targets "$1") " == *" $2 "* ]]; }
lacks_target() { ! has_target "$@"; }
said() { grep -q "$2" "$1.log"; }
silent() { ! grep -q "is not built" "$1.log"; }
uncached() { ! grep -q "^$2:" "$1/CMakeCache.txt"; }
werror() { grep -q -- -Werror "$1/CMakeFiles/kel_core.dir/flags.make"; }
no_werror() { ! werror "$1"; }

dir=$work/found-later
configure "$dir" -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
expect "without the package: the service is left out" lacks_target "$dir" kel-speech-service
expect "without the package: the tool is left out" lacks_target "$dir" kel
expect "the service says what to install" said "$dir" "kel-speech-service is not built: install nlohmann-json3-dev"
expect "the tool says what to install" said "$dir" "kel is not built: install nlohmann-json3-dev"
expect "what was found is not kept as a choice" uncached "$dir" KEL_BUILD_SERVICE
expect "what was found is not kept as a choice (tool)" uncached "$dir" KEL_BUILD_TOOL
configure "$dir" -UCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json
expect "installed since: the next configure builds the service" has_target "$dir" kel-speech-service
expect "installed since: the next configure builds the tool" has_target "$dir" kel
expect "and says nothing is left out" silent "$dir"

dir=$work/chosen
configure "$dir" -DKEL_BUILD_TOOL=OFF
configure "$dir"
expect "a setting the user gave is kept at the next configure" lacks_target "$dir" kel
expect "the other is still found" has_target "$dir" kel-speech-service
if configure "$work/required" -DKEL_BUILD_SERVICE=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON; then
  expect "the service asked for without its package fails the configure" false
else
  expect "the service asked for without its package names it" said "$work/required" \
    "KEL_BUILD_SERVICE needs the Debian packages nlohmann-json3-dev"
fi

dir=$work/build-type
configure "$dir" -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_SERVICE=OFF -DKEL_BUILD_TOOL=OFF
expect "a Release build does not make warnings errors" no_werror "$dir"
configure "$dir" -DCMAKE_BUILD_TYPE=Debug
expect "the same folder turned Debug does" werror "$dir"

[ "$failures" -eq 0 ]
