#!/usr/bin/env bash
# The ARM Linux builds, aarch64 and armhf: cross-built with Debian's cross compilers against the
# multiarch :arm64 / :armhf libraries, each with its whole suite run under qemu user emulation.
# KEL_ARM_ARCHS="arm64" runs only some of them. KEL_ARM_GTEST_FROM_SOURCE=1 builds GoogleTest
# from Debian's source package even where the architecture's package exists.
. "$(dirname "$0")/../lib.sh"

KEL_ARM_ARCHS=${KEL_ARM_ARCHS:-"arm64 armhf"}

triple_of() {
  case $1 in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "unknown ARM architecture '$1'" >&2; return 1 ;;
  esac
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Runs a build step quietly; its whole output is shown when it fails.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 100 "$log"
    echo "== failed: $*"
    return 1
  fi
}

# GoogleTest for an architecture that has no libgtest-dev: built from /usr/src/googletest with
# the same toolchain and installed into DIR/googletest.
build_googletest() {
  local triple=$1 dir=$2
  quietly "$dir/googletest.log" cmake -S /usr/src/googletest -B "$dir/googletest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$KEL_ROOT/cmake/toolchains/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/googletest"
  quietly "$dir/googletest.log" cmake --build "$dir/googletest-build" -j "$KEL_JOBS"
  quietly "$dir/googletest.log" cmake --install "$dir/googletest-build"
}

# The tests also run the build machine's own curl and openssl, as the native leg's do.
kel_need_packages build-essential cmake pkg-config qemu-user curl ca-certificates openssl
for arch in $KEL_ARM_ARCHS; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    kel_sudo dpkg --add-architecture "$arch"
    unset KEL_APT_UPDATED  # the package lists must be read again for the new architecture
  fi
done

for arch in $KEL_ARM_ARCHS; do
  triple=$(triple_of "$arch")
  dir=$KEL_ROOT/build-$arch
  mkdir -p "$dir"
  echo "== $triple"
  start=$SECONDS
  kel_need_packages "g++-$triple" "libcurl4-openssl-dev:$arch" "libasound2-dev:$arch" \
    "zlib1g-dev:$arch" nlohmann-json3-dev

  options=()
  if [ -z "${KEL_ARM_GTEST_FROM_SOURCE:-}" ] &&
    { installed "libgtest-dev:$arch" || apt-cache show "libgtest-dev:$arch" >/dev/null 2>&1; }; then
    kel_need_packages "libgtest-dev:$arch" "libgmock-dev:$arch"
  else
    echo "== GoogleTest for $arch from Debian's source"
    kel_need_packages googletest
    build_googletest "$triple" "$dir"
    options+=("-DCMAKE_PREFIX_PATH=$dir/googletest")
  fi

  quietly "$dir/build.log" cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$KEL_ROOT/cmake/toolchains/$triple.cmake" "${options[@]}"
  quietly "$dir/build.log" cmake --build "$dir" -j "$KEL_JOBS"
  built=$SECONDS
  echo "== $triple: installed and built in $((built - start)) s"

  # The lines of starting and passing tests are left out; failures, their output and the summary
  # are shown. The whole output stays in ctest.log.
  status=0
  ctest --test-dir "$dir" --output-on-failure -j "$KEL_JOBS" --timeout 300 >"$dir/ctest.log" 2>&1 ||
    status=$?
  grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' \
    "$dir/ctest.log" || true
  echo "== $triple: suite ran under qemu in $((SECONDS - built)) s"
  [ "$status" -eq 0 ] || exit "$status"
done
