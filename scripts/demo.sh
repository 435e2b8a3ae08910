#!/usr/bin/env bash
# The whole road in one command: builds the library for a recognition service on this machine,
# starts kel-speech-service on loopback with a fresh key and a small phrase grammar, speaks a
# phrase with espeak-ng, records it through the library's recorder and ALSA, uploads it, fetches
# the result and prints the transcript beside the phrase. Exits non-zero when they differ.
#
#   scripts/demo.sh [--mic] [PHRASE]
#
# Without a sound card the spoken phrase is the microphone: ALSA's file plugin captures from a
# FIFO that is fed at real-time pace. With --mic the default capture device records whatever is
# said (say the phrase when asked). PHRASE defaults to the first one of the grammar below.
# KEL_DEMO_PORT (default 8931) and KEL_DEMO_BUILD (default build/demo) choose the service's port
# and the build folder.
. "$(dirname "$0")/lib.sh"

phrases=("turn on the kitchen light" "what time is it" "open the front door" "play some music"
  "call my sister" "switch off the radio")
mic=0
phrase=
for argument in "$@"; do
  case $argument in
    --mic) mic=1 ;;
    -h | --help)
      sed -n '2,13s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    -*) echo "demo: unknown option $argument" >&2; exit 2 ;;
    *) phrase=$argument ;;
  esac
done
phrase=${phrase:-${phrases[0]}}
port=${KEL_DEMO_PORT:-8931}
build=${KEL_DEMO_BUILD:-$KEL_ROOT/build/demo}

kel_need_build_packages
kel_need_service_packages
kel_need_packages espeak-ng sox python3

echo "== building the library for the service at http://127.0.0.1:$port"
# The demo's own build leaves tests and benchmarks out; a build folder given to it keeps them,
# and keeps its build type, so that it is not built again whole under another one.
only_demo=()
[ -n "${KEL_DEMO_BUILD:-}" ] || only_demo=(-DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF)
given_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -z "${KEL_DEMO_BUILD:-}" ] || [ -z "$given_type" ] || only_demo+=(-DCMAKE_BUILD_TYPE="$given_type")
kel_build "$build" -DKEL_SERVICE_HOST=127.0.0.1 -DKEL_SERVICE_PORT="$port" \
  -DKEL_BUILD_SERVICE=ON -DKEL_BUILD_TOOL=ON "${only_demo[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-demo-XXXXXX")
service_pid=
feeder_pid=
stop_all() {
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# A key made for this run only, in a file only we can read.
(umask 077 && od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$work/keys" && echo >>"$work/keys")
printf '%s\n' "${phrases[@]}" >"$work/phrases"
grep -qxF "$phrase" "$work/phrases" || printf '%s\n' "$phrase" >>"$work/phrases"

echo "== starting kel-speech-service on 127.0.0.1:$port"
"$build/service/kel-speech-service" --listen "127.0.0.1:$port" --key-file "$work/keys" \
  --phrases "$work/phrases" --data-dir "$work/data" --workers 1 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/service.log" && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$work/service.log" >&2
    echo "demo: the service did not start" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "listening on" "$work/service.log" || { echo "demo: the service did not start in time" >&2; exit 1; }

espeak-ng -w "$work/spoken.wav" "$phrase"
length=$(soxi -D "$work/spoken.wav")
# Half a second of lead-in, the phrase, then silence; the recording stops a second after it.
seconds=$(awk -v d="$length" 'BEGIN { printf "%.1f", d + 1.5 }')

# Feeds FILE into FIFO at real-time pace, 100 ms a write: one of the recorder's 4410-frame reads.
# ALSA's file plugin reads the FIFO once per read and fills a short read with zeros, so every read
# must find a whole write; a write goes into the pipe whole when the pipe has room for all of it.
# The pipe is made large (1 MiB) and kept half a second ahead of the reader, never more, so no
# write is ever split, and a feeder that a busy machine holds back catches up.
feed_fifo() {
  exec python3 - "$1" "$2" <<'PY'
import fcntl, os, struct, sys, termios, time
fifo, path = sys.argv[1], sys.argv[2]
chunk_bytes, step, lead = 8820, 0.1, 5
fd = os.open(fifo, os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
with open(path, "rb") as source:
    audio = source.read()
pending = lambda: struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
at, due = 0, time.monotonic()
while at < len(audio):
    if pending() <= lead * chunk_bytes:
        os.write(fd, audio[at:at + chunk_bytes])
        at += chunk_bytes
    due += step
    time.sleep(max(0.0, due - time.monotonic()))
PY
}

recorder_env=()
if [ "$mic" -eq 1 ]; then
  echo "== say: \"$phrase\" (recording $seconds s from the default capture device)"
else
  sox -n -r 44100 -c 1 -b 16 -e signed-integer -t raw "$work/lead.raw" trim 0 0.5
  sox "$work/spoken.wav" -r 44100 -c 1 -b 16 -e signed-integer -t raw "$work/phrase.raw"
  sox -n -r 44100 -c 1 -b 16 -e signed-integer -t raw "$work/tail.raw" trim 0 30
  cat "$work/lead.raw" "$work/phrase.raw" "$work/tail.raw" >"$work/microphone.raw"
  mkfifo "$work/microphone.fifo"
  cat >"$work/asound.conf" <<CONF
pcm.default {
  type file
  slave.pcm { type null }
  file "/dev/null"
  infile "$work/microphone.fifo"
  format "raw"
}
CONF
  feed_fifo "$work/microphone.fifo" "$work/microphone.raw" &
  feeder_pid=$!
  recorder_env=(ALSA_CONFIG_PATH="$work/asound.conf")
  echo "== speaking \"$phrase\" into the recorder through ALSA's file plugin ($seconds s)"
fi

heard=$(env "${recorder_env[@]}" "$build/tools/kel/kel" transcribe --seconds "$seconds" \
  --key-file "$work/keys") || {
  echo "demo: kel transcribe failed; the service said:" >&2
  tail -n 5 "$work/service.log" >&2
  exit 1
}

echo
echo "spoken: $phrase"
echo "heard:  $heard"
if [ "$heard" = "$phrase" ]; then
  echo "the transcript matches the phrase"
else
  echo "the transcript does NOT match the phrase"
  exit 1
fi
