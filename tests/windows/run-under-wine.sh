#!/usr/bin/env bash
# Runs a Windows test program under Wine (wine64), headless and bounded in time:
#   run-under-wine.sh DEFAULT_PREFIX program.exe [arguments...]
# WINEPREFIX, when set, wins over DEFAULT_PREFIX. A missing prefix is created first, once, under
# a lock. KEL_WINE_TIMEOUT bounds one run (seconds, default 120). KEL_WINE_AUDIO chooses the
# audio input: "none" (default: Wine's audio drivers off, so there is no device) or
# "alsa:CONFIG" (Wine's ALSA driver over the ALSA configuration file CONFIG).
set -euo pipefail
prefix=${WINEPREFIX:-$1}
shift
wine=${KEL_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer, no window: the tests need neither.
overrides=mscoree,mshtml
audio=${KEL_WINE_AUDIO:-none}
case $audio in
  none) overrides+=,winealsa.drv,winepulse.drv ;;
  alsa:*)
    overrides+=,winepulse.drv
    export ALSA_CONFIG_PATH=${audio#alsa:}
    ;;
  *) echo "KEL_WINE_AUDIO: none or alsa:CONFIG, not '$audio'" >&2; exit 2 ;;
esac
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-$overrides=}
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      timeout -k 5 120 "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
      timeout -k 5 60 /usr/lib/wine/wineserver64 -w </dev/null >/dev/null 2>&1 || true
    fi
  ) 9>"$prefix.lock"
fi
run() { timeout -k 5 "${KEL_WINE_TIMEOUT:-120}" "$wine" "$@" </dev/null; }
# Now and then, with many programs starting at once, wine ends at once with a failure and
# without a word, before the program has run at all (no program here runs and fails in under a
# second). Such a start is made once more; a program that did run keeps its status.
started=$(date +%s%N)
status=0
run "$@" || status=$?
if [ "$status" -ne 0 ] && [ $((($(date +%s%N) - started) / 1000000)) -lt 1000 ]; then
  echo "run-under-wine: wine ended with status $status at once; starting the program once more" >&2
  status=0
  run "$@" || status=$?
fi
exit "$status"
