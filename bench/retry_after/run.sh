#!/usr/bin/env bash
# Retried uploads at the cap of one address, through the npm openai package: 32 transcriptions at
# once from one client, of which the address's 8 body slots take 8 and refuse the rest with 503
# and Retry-After, which the SDK waits out before it sends again. Measured side by side,
# alternating rounds, on two services: PEER (another build, e.g. an earlier release) and THIS;
# and on THIS with the cap out of reach (--max-per-address 1024), which no upload waits on: the
# limit the decoders set. Prints each round's wall time and median upload, then the medians.
# Usage: run.sh PEER_BINARY THIS_BINARY [ROUNDS]
set -euo pipefail
peer=$1
this=$2
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

npm install --prefix "$work" --no-audit --no-fund --silent openai >/dev/null
cp "$here/uploads.mjs" "$work/"
key=bench-key-0123456789abcdef
echo "$key" > "$work/keys"
chmod 600 "$work/keys"
printf 'turn on the kitchen light\nwhat time is it\nopen the front door\n' > "$work/phrases"
espeak-ng -w "$work/speech.wav" "open the front door"

# start NAME BINARY FLAGS...: the service's URL in the variable url_NAME.
start() {
  local name=$1 binary=$2
  shift 2
  "$binary" --key-file "$work/keys" --listen 127.0.0.1:0 --data-dir "$work/data-$name" \
    --phrases "$work/phrases" --workers 2 "$@" 2> "$work/log-$name" &
  pids+=($!)
  local port=
  for _ in $(seq 1 400); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/log-$name" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/log-$name" >&2; exit 1; }
  printf -v "url_$name" 'http://127.0.0.1:%s/v1' "$port"
}
start peer "$peer"
start this "$this"
start limit "$this" --max-per-address 1024 --max-bodies 1024

node "$work/uploads.mjs" "$key" "$work/speech.wav" "$rounds" "peer=$url_peer" "this=$url_this" "limit=$url_limit"
