# Shared shell helpers for the project's scripts. Source it: . "$(dirname "$0")/lib.sh"
set -euo pipefail

KEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KEL_JOBS=${KEL_JOBS:-$(nproc)}

kel_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet.
kel_need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing ${missing[*]}"
  # Another apt-get may hold the package lock on a busy machine: wait for it rather than fail.
  if [ -z "${KEL_APT_UPDATED:-}" ]; then
    kel_sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    export KEL_APT_UPDATED=1
  fi
  kel_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages every Linux build needs.
kel_need_build_packages() {
  kel_need_packages build-essential cmake pkg-config libcurl4-openssl-dev libasound2-dev \
    libgtest-dev libgmock-dev
}

# The packages of kel-speech-service and the kel tool.
kel_need_service_packages() {
  kel_need_packages libboost-dev libpocketsphinx-dev pocketsphinx-en-us libsoxr-dev \
    libssl-dev nlohmann-json3-dev zlib1g-dev libpq-dev libsqlite3-dev libavformat-dev libavcodec-dev \
    libswresample-dev libavutil-dev
}

# The PostgreSQL server that the service's tests start for themselves (in a temporary folder,
# as an unprivileged user).
kel_need_postgres_server() {
  kel_need_packages postgresql
}

# kel_build DIR [cmake options...]: configures and builds the tree into DIR (RelWithDebInfo unless
# the options name another build type), with warnings as errors, as every leg builds.
# The tests' Python is the system's, which sees the python3-* packages the legs install (an
# interpreter of the user's own earlier on PATH would not).
kel_build() {
  local dir=$1
  shift
  local python=()
  [ -x /usr/bin/python3 ] && python=(-DPython3_EXECUTABLE=/usr/bin/python3)
  cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WARNINGS_AS_ERRORS=ON \
    "${python[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$KEL_JOBS" >/dev/null
}

# The native build of legs 10, 50 and 60: one configuration, built once in a run by whichever
# comes first. A Release build, as the README builds by hand, so that what a user's compiler says
# at -O3 is seen; the library is built for a service on a loopback port, so that the demo and the
# tests that need the built-in address run against it. KEL_E2E_PORT picks another port when two
# runs share a machine. The test programs themselves are compiled at -O1, in half the time -O3
# takes them: what they test is built at -O3.
KEL_NATIVE_BUILD=$KEL_ROOT/build/linux
kel_native_build() {
  kel_build "$KEL_NATIVE_BUILD" -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_SERVICE=ON -DKEL_BUILD_TOOL=ON \
    -DKEL_SERVICE_HOST=127.0.0.1 -DKEL_SERVICE_PORT="${KEL_E2E_PORT:-18931}" \
    -DKEL_TEST_COMPILE_OPTIONS=-O1 "$@"
}

# Every process a script starts carries this mark in its environment (unless started with a
# clean one, as a chroot's may be), so that the script can tell at its end that none is left.
KEL_PROCESS_MARK="kel-$$-$RANDOM"
export KEL_PROCESS_MARK

# The processes still running that carry this script's mark, one "pid command" a line; the
# script itself and the shells it runs this in excepted. Reads /proc only with bash itself, so
# that it starts no marked process of its own.
kel_marked_processes() {
  local folder pid entry marked command
  for folder in /proc/[0-9]*; do
    pid=${folder#/proc/}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    marked=
    while IFS= read -r -d '' entry; do
      [ "$entry" = "KEL_PROCESS_MARK=$KEL_PROCESS_MARK" ] && { marked=1; break; }
    done 2>/dev/null <"$folder/environ" || true
    [ -n "$marked" ] || continue
    command=
    while IFS= read -r -d '' entry; do command+="$entry "; done 2>/dev/null <"$folder/cmdline" || true
    # A zombie or a process that ended meanwhile has no command line any more.
    [ -n "$command" ] && echo "$pid $command"
  done
}

# Fails (exit 1) when a process this script started is still running: names it and ends it.
kel_no_processes_left() {
  local left
  left=$(kel_marked_processes)
  [ -z "$left" ] && return 0
  echo "FAILED: processes left running:"
  echo "$left"
  echo "$left" | while read -r pid _; do kill "$pid" 2>/dev/null || true; done
  exit 1
}
