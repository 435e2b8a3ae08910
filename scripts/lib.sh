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
    libssl-dev nlohmann-json3-dev zlib1g-dev libpq-dev
}

# The PostgreSQL server that the service's tests start for themselves (in a temporary folder,
# as an unprivileged user).
kel_need_postgres_server() {
  kel_need_packages postgresql
}

# kel_build DIR [cmake options...]: configures and builds the tree into DIR.
kel_build() {
  local dir=$1
  shift
  cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$KEL_JOBS" >/dev/null
}
