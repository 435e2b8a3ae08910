#!/usr/bin/env bash
# The library as its users get it, with no path into a build tree:
#  1. installed into a prefix that is then moved; programs of other projects built against it
#     with find_package, with pkg-config, and with add_subdirectory of the sources; kel started
#     from the moved prefix;
#  2. the Debian packages built with Debian's build flags, their contents checked, lintian run
#     (errors fail), then installed, used and purged in a throwaway Debian root;
#  3. the Python module installed into a fresh virtual environment and its tests run against
#     the installed library.
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_service_packages
kel_need_packages dpkg-dev file lintian python3-venv python3-pytest python3-mypy debootstrap

work=$KEL_ROOT/build/install
rm -rf "$work/build" "$work/stage" "$work/prefix" "$work/consumers" "$work/root" "$work/venv"
mkdir -p "$work"
version=$(sed -n 's/^project(TavrixKelDedivArer VERSION \([0-9.]*\).*/\1/p' "$KEL_ROOT/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in CMakeLists.txt"; exit 1; }

quietly() { # quietly LOG command...: the command's output goes to LOG, shown when it fails.
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "failed: $*"
    return 1
  fi
}
fail() {
  echo "FAILED: $*"
  exit 1
}

# The throwaway Debian root grows in the background while the builds run. It is kept as a
# tarball between runs of the same tree.
root=$work/root
root_tarball=$work/debian-root.tar
make_root() {
  if [ ! -f "$root_tarball" ]; then
    rm -rf "$work/root-new"
    debootstrap --variant=minbase bookworm "$work/root-new" http://deb.debian.org/debian &&
      tar -C "$work/root-new" -cf "$root_tarball.new" . && mv "$root_tarball.new" "$root_tarball" &&
      rm -rf "$work/root-new"
  fi
  mkdir -p "$root" && tar -C "$root" -xf "$root_tarball"
}
use_root=
if [ "$(id -u)" -eq 0 ]; then
  use_root=1
  # In a process group of its own, so that leaving the leg early ends debootstrap too.
  export work root root_tarball
  setsid bash -c "set -e; $(declare -f make_root); make_root" >"$work/root.log" 2>&1 &
  root_job=$!
  trap 'kill -- "-$root_job" 2>/dev/null || true' EXIT
else
  echo "== not root: the packages are checked but not installed into a throwaway root"
fi

# A free loopback port for the library the Python tests upload through.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

echo "== build with the default prefix, install into a prefix, move it"
quietly "$work/build.log" cmake -S "$KEL_ROOT" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF -DKEL_BUILD_SERVICE=OFF -DKEL_BUILD_TOOL=ON \
  -DKEL_SERVICE_HOST=127.0.0.1 -DKEL_SERVICE_PORT="$port"
quietly "$work/build.log" cmake --build "$work/build" -j "$KEL_JOBS"
quietly "$work/install.log" cmake --install "$work/build" --prefix "$work/stage"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
(cd "$prefix" && find . -not -type d | sort) >"$work/prefix.files"
cat >"$work/prefix.expected" <<EOF
./bin/kel
./include/TavrixKelDedivArer/kel.h
./lib/cmake/TavrixKelDedivArer/TavrixKelDedivArerConfig.cmake
./lib/cmake/TavrixKelDedivArer/TavrixKelDedivArerConfigVersion.cmake
./lib/cmake/TavrixKelDedivArer/TavrixKelDedivArerTargets-release.cmake
./lib/cmake/TavrixKelDedivArer/TavrixKelDedivArerTargets.cmake
./lib/libTavrixKelDedivArer.a
./lib/libTavrixKelDedivArer.so
./lib/libTavrixKelDedivArer.so.1
./lib/libTavrixKelDedivArer.so.$version
./lib/pkgconfig/TavrixKelDedivArer.pc
EOF
# The library's files exactly; the programs' manual pages and completions may join them.
grep -vE '^\./share/(man|bash-completion)/' "$work/prefix.files" | diff -u "$work/prefix.expected" - ||
  fail "the installed files differ"
[ "$(readlink "$prefix/lib/libTavrixKelDedivArer.so.1")" = "libTavrixKelDedivArer.so.$version" ] ||
  fail "libTavrixKelDedivArer.so.1 does not link to the versioned file"
answer=$(env -u LD_LIBRARY_PATH KEL_API_KEY=key "$prefix/bin/kel" upload /nonexistent/in.wav "$work/reply" 2>&1 || true)
echo "$answer" | grep -q "KEL_SPEECH_WAVE_OPEN_FAILED (1)" || fail "kel from the moved prefix: $answer"
echo "kel starts from the moved prefix: $answer"

echo "== other projects: find_package, pkg-config, add_subdirectory"
consumers=$work/consumers
mkdir -p "$consumers"
quietly "$consumers/package.log" cmake -S "$KEL_ROOT/tests/install/cmake_project" \
  -B "$consumers/package" -DCMAKE_PREFIX_PATH="$prefix" -DKEL_CONSUMER_VERSION="${version%%.*}.0"
quietly "$consumers/package.log" cmake --build "$consumers/package"
"$consumers/package/consumer" "$version"
# The package refuses a request for another major version.
if cmake -S "$KEL_ROOT/tests/install/cmake_project" -B "$consumers/wrong-major" \
  -DCMAKE_PREFIX_PATH="$prefix" -DKEL_CONSUMER_VERSION="$((${version%%.*} + 1))" \
  >"$consumers/wrong-major.log" 2>&1; then
  fail "find_package accepted major version $((${version%%.*} + 1))"
fi
grep -q "compatible with requested version" "$consumers/wrong-major.log" ||
  fail "find_package of another major version failed for another reason"

# The static library through the package's own target: the program runs without the shared one.
quietly "$consumers/static.log" cmake -S "$KEL_ROOT/tests/install/cmake_project" \
  -B "$consumers/static" -DCMAKE_PREFIX_PATH="$prefix" -DKEL_CONSUMER_TARGET=TavrixKelDedivArer_static
quietly "$consumers/static.log" cmake --build "$consumers/static"
if ldd "$consumers/static/consumer" | grep -q libTavrixKelDedivArer; then
  fail "the static consumer links the shared library"
fi
"$consumers/static/consumer" "$version"

# The .pc names the prefix it was installed to; pkgconf's --define-prefix finds a moved one.
grep -qx "prefix=$work/stage" "$prefix/lib/pkgconfig/TavrixKelDedivArer.pc" ||
  fail "the .pc file does not name its installation's prefix"
mkdir -p "$consumers/pkg-config"
moved_pkg_config="pkg-config --define-prefix"
quietly "$consumers/pkg-config.log" env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
  make -C "$consumers/pkg-config" -f "$KEL_ROOT/tests/install/Makefile" SRC="$KEL_ROOT/tests/install" \
  PKG_CONFIG="$moved_pkg_config"
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion TavrixKelDedivArer)" = "$version" ] ||
  fail "pkg-config gives another version"
LD_LIBRARY_PATH="$prefix/lib" "$consumers/pkg-config/consumer" "$version"

quietly "$consumers/subdirectory.log" cmake -S "$KEL_ROOT/tests/install/cmake_project" \
  -B "$consumers/subdirectory" -DKEL_CONSUMER_FROM=source -DKEL_SOURCE_DIR="$KEL_ROOT"
quietly "$consumers/subdirectory.log" cmake --build "$consumers/subdirectory" -j "$KEL_JOBS"
"$consumers/subdirectory/consumer" "$version"

echo "== Python module in a fresh virtual environment, against the installed library"
venv=$work/venv
export PYTHONDONTWRITEBYTECODE=1 # the source tree stays as it was
/usr/bin/python3 -m venv --system-site-packages "$venv"
quietly "$work/pip.log" "$venv/bin/pip" install --no-index "$KEL_ROOT/python"
# The module's type hints hold, and are shipped (py.typed).
quietly "$work/mypy.log" /usr/bin/python3 -m mypy --strict --cache-dir=/dev/null "$KEL_ROOT/python/kel"
[ -f "$(dirname "$("$venv/bin/python" -c 'import kel; print(kel.__file__)')")/py.typed" ] ||
  fail "the installed module has no py.typed"
module=$(cd "$work" && "$venv/bin/python" -c 'import kel; print(kel.__file__)')
case $module in "$venv"/*) ;; *) fail "kel was imported from $module, not from the environment" ;; esac
(cd "$work" && KEL_LIBRARY="$prefix/lib/libTavrixKelDedivArer.so.1" KEL_HEADER="$prefix/include/TavrixKelDedivArer/kel.h" \
  KEL_TEST_SERVICE_PORT="$port" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$KEL_ROOT/python/tests")

echo "== Debian packages"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
deb=$work/deb
rm -rf "$deb"
quietly "$work/deb.log" env CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$KEL_ROOT" -B "$deb" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF -DKEL_BUILD_SERVICE=ON -DKEL_BUILD_TOOL=ON
quietly "$work/deb.log" cmake --build "$deb" -j "$KEL_JOBS"
(cd "$deb" && quietly "$work/cpack.log" cpack -G DEB)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=libtavrixkeldedivarer${version%%.*}
declare -A expected=(
  [$lib]="./usr/lib/$multiarch/libTavrixKelDedivArer.so.${version%%.*}
./usr/lib/$multiarch/libTavrixKelDedivArer.so.$version"
  [libtavrixkeldedivarer-dev]="./usr/include/TavrixKelDedivArer/kel.h
./usr/lib/$multiarch/libTavrixKelDedivArer.a
./usr/share/man/man3/KelSpeech.3.gz
./usr/share/man/man3/KelSpeechFileDownload.3.gz
./usr/share/man/man3/KelSoundRecorderStart.3.gz
./usr/share/man/man3/KelSoundRecorderStop.3.gz
./usr/share/man/man3/TavrixKelDedivArer.3.gz
./usr/lib/$multiarch/cmake/TavrixKelDedivArer/TavrixKelDedivArerConfig.cmake
./usr/lib/$multiarch/cmake/TavrixKelDedivArer/TavrixKelDedivArerConfigVersion.cmake
./usr/lib/$multiarch/cmake/TavrixKelDedivArer/TavrixKelDedivArerTargets-none.cmake
./usr/lib/$multiarch/cmake/TavrixKelDedivArer/TavrixKelDedivArerTargets.cmake
./usr/lib/$multiarch/libTavrixKelDedivArer.so
./usr/lib/$multiarch/pkgconfig/TavrixKelDedivArer.pc"
  [kel]="./usr/bin/kel"
  [python3-kel]="./usr/lib/python3/dist-packages/kel/__init__.py
./usr/lib/python3/dist-packages/kel/_status.py
./usr/lib/python3/dist-packages/kel/py.typed"
  [kel-speech-service]="./etc/default/kel-speech-service
./usr/bin/kel-speech-service
./usr/lib/systemd/system/kel-speech-service.service"
)
debs=()
for package in "${!expected[@]}"; do
  file=$deb/${package}_${version}-1_$arch.deb
  [ "$package" != python3-kel ] || file=$deb/${package}_${version}-1_all.deb
  [ -f "$file" ] || fail "no package $package"
  debs+=("$file")
  # Files of colleagues' components (man pages, completions, documents) may join: the listed
  # files must be there, with nothing outside the package's own folders.
  dpkg-deb --fsys-tarfile "$file" | tar -t | grep -v '/$' | sort >"$deb/$package.files"
  while read -r path; do
    grep -qxF "$path" "$deb/$package.files" || fail "$package lacks $path"
  done <<<"${expected[$package]}"
  for doc in copyright changelog.gz changelog.Debian.gz; do
    grep -qxF "./usr/share/doc/$package/$doc" "$deb/$package.files" || fail "$package has no $doc"
  done
  # Binaries are stripped as Debian strips them, their symbols in the -dbgsym package.
  case $package in
    "$lib" | kel | kel-speech-service)
      [ -f "$deb/${package}-dbgsym_${version}-1_$arch.ddeb" ] || fail "no package ${package}-dbgsym"
      ;;
  esac
  if grep -vE "^\./(usr/(bin|include|lib/$multiarch|lib/python3/dist-packages/kel|lib/systemd/system|share/(doc|man|bash-completion)/)|etc/)" \
    "$deb/$package.files"; then
    fail "$package holds files outside its folders"
  fi
  echo "$package: $(dpkg-deb -f "$file" Depends)"
done
dpkg-deb -f "$deb/kel_${version}-1_$arch.deb" Depends | grep -q "$lib (= $version-1)" ||
  fail "kel does not depend on $lib"
dpkg-deb -f "$deb/kel-speech-service_${version}-1_$arch.deb" Depends | grep -q "pocketsphinx-en-us" ||
  fail "kel-speech-service does not depend on the model"
# The ABI is the upstream version's: no Debian revision in shlibs; symbols with their version.
dpkg-deb --ctrl-tarfile "$deb/${lib}_${version}-1_$arch.deb" | tar -xO ./shlibs |
  grep -qx "libTavrixKelDedivArer ${version%%.*} $lib (>= $version)" || fail "$lib has no shlibs entry"
dpkg-deb --ctrl-tarfile "$deb/${lib}_${version}-1_$arch.deb" | tar -xO ./symbols |
  grep -qx " KelSpeech@TAVRIXKELDEDIVARER_${version%%.*} $version" || fail "$lib has no symbols file"
# No maintainer script: the ldconfig trigger updates the loader's cache.
if dpkg-deb --ctrl-tarfile "$deb/${lib}_${version}-1_$arch.deb" | tar -t | grep -qE 'post(inst|rm)|pre(inst|rm)'; then
  fail "$lib has maintainer scripts"
fi
for package in "$lib" libtavrixkeldedivarer-dev; do
  [ "$(dpkg-deb -f "$deb/${package}_${version}-1_$arch.deb" Multi-Arch)" = same ] ||
    fail "$package is not Multi-Arch: same"
done
[ "$(dpkg-deb -f "$deb/python3-kel_${version}-1_all.deb" Architecture)" = all ] || fail "python3-kel is not Architecture: all"
dpkg-deb -f "$deb/python3-kel_${version}-1_all.deb" Depends | grep -q "$lib" ||
  fail "python3-kel does not depend on $lib"
# No .comment or .note sections are left in a binary (lintian: binary-has-unneeded-section).
for file in "${debs[@]}"; do
  rm -rf "$deb/contents" && dpkg-deb -x "$file" "$deb/contents"
  while read -r elf; do
    if readelf -S "$elf" | grep -qE ' \.(comment|note) '; then fail "$(basename "$file"): $elf keeps .comment"; fi
  done < <(find "$deb/contents" -type f -exec sh -c 'file -b "$1" | grep -q ^ELF && echo "$1"' _ {} \;)
done
# Installed in the system's folders, the programs need no run path.
for file in "${debs[@]}"; do
  rm -rf "$deb/contents" && dpkg-deb -x "$file" "$deb/contents"
  while read -r elf; do
    if readelf -d "$elf" | grep -qE "RPATH|RUNPATH"; then fail "$(basename "$file"): $elf has a run path"; fi
  done < <(find "$deb/contents" -type f -exec sh -c 'file -b "$1" | grep -q ^ELF && echo "$1"' _ {} \;)
done

echo "== lintian (errors fail; the warnings are shown)"
if ! lintian --fail-on error "${debs[@]}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
grep -v "running with root privileges" "$work/lintian.log" || true
# Warnings these packages once had, and must not have again.
for tag in maintainer-script-empty maintscript-calls-ldconfig binary-has-unneeded-section \
  copyright-without-copyright-notice no-upstream-changelog unstripped-binary-or-object; do
  if grep -q "$tag" "$work/lintian.log"; then fail "lintian: $tag"; fi
done

if [ -n "$use_root" ]; then
  echo "== install, use and purge the packages in a throwaway Debian root"
  wait "$root_job" || { tail -n 20 "$work/root.log"; fail "no Debian root (debootstrap)"; }
  cp "${debs[@]}" "$root/tmp/"
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
  quietly "$work/root-apt.log" in_root apt-get update -qq
  quietly "$work/root-apt.log" in_root apt-get install -y -qq --no-install-recommends python3 \
    g++ pkgconf dpkg-dev $(for f in "${debs[@]}"; do echo "/tmp/$(basename "$f")"; done)
  in_root getent passwd kel-speech-service >/dev/null || fail "no system user kel-speech-service"
  [ "$(in_root stat -c '%U:%G %a' /etc/kel-speech-service/keys)" = "root:kel-speech-service 640" ] ||
    fail "the key file is not root:kel-speech-service 640"
  [ "$(in_root stat -c '%U:%G %a' /var/lib/kel-speech-service)" = "kel-speech-service:kel-speech-service 750" ] ||
    fail "the state folder is not the service's"
  answer=$(in_root env KEL_API_KEY=key kel upload /nonexistent/in.wav /tmp/reply 2>&1 || true)
  echo "$answer" | grep -q "KEL_SPEECH_WAVE_OPEN_FAILED (1)" || fail "installed kel: $answer"
  # A consumer of the packages: pkg-config names the header's folder and, for the library in a
  # system folder, nothing more; dpkg-shlibdeps makes its dependency the upstream version's.
  # (libcurl's own .pc adds its multiarch include folder, through Requires.private.)
  cflags=$(in_root pkg-config --cflags --libs TavrixKelDedivArer)
  curl_cflags=$(in_root pkg-config --cflags libcurl)
  [ "$(echo $cflags)" = "$(echo -I/usr/include/TavrixKelDedivArer $curl_cflags -lTavrixKelDedivArer)" ] ||
    fail "pkg-config --cflags --libs of the packages: $cflags"
  echo "pkg-config --cflags --libs TavrixKelDedivArer: $cflags"
  cp "$KEL_ROOT/tests/install/consumer.cpp" "$root/tmp/consumer.cpp"
  in_root sh -c "cd /tmp && g++ -std=c++20 -o consumer consumer.cpp $cflags && ./consumer $version" ||
    fail "a consumer of the packages"
  mkdir -p "$root/tmp/debian" && : >"$root/tmp/debian/control"
  depends=$(in_root sh -c 'cd /tmp && dpkg-shlibdeps -O consumer' | sed -n 's/^shlibs:Depends=//p')
  echo "$depends" | grep -qE "(^|, )$lib \(>= $version\)(,|$)" ||
    fail "dpkg-shlibdeps on a consumer: $depends"
  echo "dpkg-shlibdeps on a consumer: $depends"
  # The Python package's module finds the packaged library through the system's search alone:
  # the loader's cache, brought up to date by the library package's ldconfig trigger.
  answer=$(in_root python3 -B -c 'import kel
print(kel.load().path)
try:
    kel.download("ftp://127.0.0.1/none", "/tmp/none")
except kel.KelError as error:
    print(error.name)' 2>&1 || true)
  [ "$answer" = "$(printf 'libTavrixKelDedivArer.so.%s\nKEL_DOWNLOAD_URL_FAILED' "${version%%.*}")" ] ||
    fail "the Python module and the packaged library: $answer"
  echo "Python finds the packaged library: $(echo $answer)"
  # The unit's command line, as the service's user: it reads the generated key file, writes its
  # state folder and loads the model. The unit is checked by systemd's own verifier.
  exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/kel-speech-service.service")
  exec_start=${exec_start//\$KEL_SPEECH_SERVICE_OPTIONS/--listen 127.0.0.1:0}
  # exec all the way down: the PID waited for and ended is the service's own.
  (exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setpriv --reuid=kel-speech-service \
    --regid=kel-speech-service --init-groups $exec_start) >"$work/root-service.log" 2>&1 &
  service=$!
  for _ in $(seq 100); do
    grep -qi "listen" "$work/root-service.log" && break
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$service" 2>/dev/null || { cat "$work/root-service.log"; fail "the service did not start as its user"; }
  [ "$(readlink "/proc/$service/exe")" = "$root/usr/bin/kel-speech-service" ] ||
    fail "the PID started is not the service's: $(readlink "/proc/$service/exe")"
  kill "$service"
  wait "$service" 2>/dev/null || true
  echo "service as its user: $(head -n 1 "$work/root-service.log")"

  # An admin's owner and mode of the state folder, registered with dpkg-statoverride, outlive an
  # upgrade (the same package installed again).
  in_root dpkg-statoverride --update --add kel-speech-service kel-speech-service 0700 /var/lib/kel-speech-service
  quietly "$work/root-apt.log" in_root dpkg -i "/tmp/kel-speech-service_${version}-1_$arch.deb"
  [ "$(in_root stat -c '%U:%G %a' /var/lib/kel-speech-service)" = "kel-speech-service:kel-speech-service 700" ] ||
    fail "the upgrade reset the state folder: $(in_root stat -c '%U:%G %a' /var/lib/kel-speech-service)"
  in_root dpkg-statoverride --remove /var/lib/kel-speech-service
  echo "dpkg-statoverride: the state folder keeps the admin's 0700 through an upgrade"

  # Removed, the library leaves nothing behind: no config-files state.
  quietly "$work/root-apt.log" in_root dpkg -r python3-kel kel libtavrixkeldedivarer-dev "$lib"
  state=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$lib" 2>/dev/null || echo "not known")
  case $state in rc*) fail "dpkg -r left $lib in state rc" ;; esac
  echo "dpkg -r $lib, then dpkg -l: '${state:-gone}'"
  quietly "$work/root-apt.log" in_root apt-get install -y -qq --no-install-recommends \
    $(for f in "${debs[@]}"; do echo "/tmp/$(basename "$f")"; done)
  # systemd's verifier reads every directive of the unit (an unknown or misspelt one is named);
  # the copy runs the built program, which the machine has.
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit"
    sed "s|^ExecStart=/usr/bin/kel-speech-service|ExecStart=$deb/service/kel-speech-service|" \
      "$root/usr/lib/systemd/system/kel-speech-service.service" >"$work/unit/kel-speech-service.service"
    verify=$(systemd-analyze verify --man=no "$work/unit/kel-speech-service.service" 2>&1) ||
      verify="$verify (exit $?)"
    [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
    echo "systemd-analyze verify: the unit is clean"
  fi
  quietly "$work/root-apt.log" in_root apt-get purge -y -qq kel-speech-service kel python3-kel \
    libtavrixkeldedivarer-dev "$lib"
  for gone in /usr/bin/kel /usr/bin/kel-speech-service /usr/include/TavrixKelDedivArer \
    "/usr/lib/$multiarch/libTavrixKelDedivArer.so.${version%%.*}" /etc/kel-speech-service \
    /var/lib/kel-speech-service /etc/default/kel-speech-service; do
    [ ! -e "$root$gone" ] || fail "$gone is left after purge"
  done
  echo "installed, used and purged in a throwaway Debian root"
  # Nothing runs from the root any more (processes started there carry no mark of the leg).
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
      fail "left running in the throwaway root: ${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline")"
    fi
  done
  rm -rf "$root"
fi
# Nothing this leg started may outlive it.
kel_no_processes_left
echo "== install leg passed"
