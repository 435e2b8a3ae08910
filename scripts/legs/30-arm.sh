#!/usr/bin/env bash
# The ARM Linux builds, aarch64 and armhf: cross-built with Debian's cross compilers against the
# multiarch :arm64 / :armhf libraries, each with its whole suite run under qemu user emulation,
# then packaged: the library, -dev and kel packages of each architecture, installed beside the
# build machine's own library packages in a throwaway Debian root (when run as root).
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
kel_need_packages build-essential cmake pkg-config qemu-user curl ca-certificates openssl \
  dpkg-dev file lintian debootstrap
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
  # The target's own C++ runtime too: dpkg-shlibdeps reads the dependencies of the packages
  # from its multiarch packages.
  kel_need_packages "g++-$triple" "libcurl4-openssl-dev:$arch" "libasound2-dev:$arch" \
    "zlib1g-dev:$arch" nlohmann-json3-dev "libstdc++6:$arch" "libgcc-s1:$arch" \
    "libboost-dev:$arch" "libssl-dev:$arch" "libsoxr-dev:$arch"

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

  # The packages come from this tree, with their debugging symbols; the test programs need
  # neither those nor more than -O1.
  quietly "$dir/build.log" cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$KEL_ROOT/cmake/toolchains/$triple.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$triple" -DKEL_BUILD_TOOL=ON -DKEL_BUILD_BENCH=OFF \
    -DKEL_TEST_COMPILE_OPTIONS="-O1;-g0" "${options[@]}"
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

  # The packages of this architecture; dpkg-shlibdeps reads its binaries with the cross tools.
  rm -f "$dir"/*.deb "$dir"/*.ddeb
  (cd "$dir" && quietly "$dir/cpack.log" env DEB_HOST_ARCH="$arch" cpack -G DEB)
  for package in libtavrixkeldedivarer1 libtavrixkeldedivarer-dev kel; do
    file=$(ls "$dir/${package}_"*"_$arch.deb" 2>/dev/null) || { echo "== no $package for $arch"; exit 1; }
    [ "$(dpkg-deb -f "$file" Architecture)" = "$arch" ] || { echo "== $file is not for $arch"; exit 1; }
    echo "$(basename "$file"): $(dpkg-deb -f "$file" Depends)"
  done
  if ! lintian --fail-on error "$dir"/*.deb >"$dir/lintian.log" 2>&1; then
    cat "$dir/lintian.log"
    echo "== lintian reports errors in the $arch packages"
    exit 1
  fi
done

# Side by side with the build machine's own library packages, in a throwaway Debian root: the
# leg of the packages (20) leaves them and its root's tarball; without them they are made here.
if [ "$(id -u)" -ne 0 ]; then
  echo "== not root: the packages are not installed into a throwaway root"
  kel_no_processes_left
  exit 0
fi
native=$(dpkg --print-architecture)
version=$(sed -n 's/^project(TavrixKelDedivArer VERSION \([0-9.]*\).*/\1/p' "$KEL_ROOT/CMakeLists.txt")
work=$KEL_ROOT/build-arm-root
mkdir -p "$work"
debs=()
for package in libtavrixkeldedivarer1 libtavrixkeldedivarer-dev; do
  file=$KEL_ROOT/build/install/deb/${package}_${version}-1_$native.deb
  if [ ! -f "$file" ]; then
    echo "== the $native library packages"
    quietly "$work/native.log" cmake -S "$KEL_ROOT" -B "$work/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX=/usr -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF -DKEL_BUILD_SERVICE=OFF \
      -DKEL_BUILD_TOOL=OFF
    quietly "$work/native.log" cmake --build "$work/native" -j "$KEL_JOBS"
    (cd "$work/native" && quietly "$work/native-cpack.log" cpack -G DEB)
    file=$work/native/${package}_${version}-1_$native.deb
  fi
  debs+=("$file")
done
# The libraries of every architecture side by side (Multi-Arch: same); kel, a program, of one.
for arch in $KEL_ARM_ARCHS; do
  debs+=("$KEL_ROOT/build-$arch"/{libtavrixkeldedivarer1,libtavrixkeldedivarer-dev}_"${version}-1_$arch.deb")
done
kel_arch=${KEL_ARM_ARCHS%% *}
debs+=("$KEL_ROOT/build-$kel_arch/kel_${version}-1_$kel_arch.deb")
tarball=$KEL_ROOT/build/install/debian-root.tar
if [ ! -f "$tarball" ]; then
  tarball=$work/debian-root.tar
  if [ ! -f "$tarball" ]; then
    echo "== a Debian root (debootstrap)"
    rm -rf "$work/root-new"
    quietly "$work/debootstrap.log" debootstrap --variant=minbase bookworm "$work/root-new" \
      http://deb.debian.org/debian
    tar -C "$work/root-new" -cf "$tarball" . && rm -rf "$work/root-new"
  fi
fi
root=$work/root
rm -rf "$root" && mkdir -p "$root" && tar -C "$root" -xf "$tarball"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
for arch in $KEL_ARM_ARCHS; do in_root dpkg --add-architecture "$arch"; done
cp "${debs[@]}" "$root/tmp/"
echo "== installing $(printf '%s ' "${debs[@]##*/}")into a throwaway root"
quietly "$work/apt.log" in_root apt-get update -qq
quietly "$work/apt.log" in_root apt-get install -y -qq --no-install-recommends \
  $(for f in "${debs[@]}"; do echo "/tmp/$(basename "$f")"; done)
for arch in $native $KEL_ARM_ARCHS; do
  multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  for package in libtavrixkeldedivarer1 libtavrixkeldedivarer-dev; do
    in_root dpkg-query -W -f='${db:Status-Abbrev}' "$package:$arch" | grep -q '^ii' ||
      { echo "== $package:$arch is not installed"; exit 1; }
  done
  for path in "/usr/lib/$multiarch/libTavrixKelDedivArer.so.${version%%.*}" \
    "/usr/lib/$multiarch/libTavrixKelDedivArer.a" "/usr/lib/$multiarch/pkgconfig/TavrixKelDedivArer.pc"; do
    [ -e "$root$path" ] || { echo "== $path is missing"; exit 1; }
  done
done
in_root dpkg -l 'libtavrixkeldedivarer*' 'kel' | grep '^ii'
echo "== the library packages of $native and $KEL_ARM_ARCHS are installed side by side"
for proc in /proc/[0-9]*; do
  if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
    echo "== left running in the throwaway root: ${proc#/proc/}"
    exit 1
  fi
done
rm -rf "$root"
# Nothing this leg started may outlive it.
kel_no_processes_left
