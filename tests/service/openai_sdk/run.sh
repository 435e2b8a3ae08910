#!/usr/bin/env bash
# Runs the npm openai package's client (installed here, in a temporary folder) against
# kel-speech-service on loopback. Usage: run.sh SERVICE_BINARY
set -euo pipefail
service=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
tls_pid=
cleanup() {
  for one in $pid $tls_pid; do kill "$one" 2>/dev/null || true; wait "$one" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# listening_port LOG PID SCHEME: the port the service started as PID says in LOG it listens on;
# ends the script with the log when it says none.
listening_port() {
  local port=
  for _ in $(seq 1 200); do
    port=$(sed -n "s|.*listening on $3://127.0.0.1:\\([0-9]*\\).*|\\1|p" "$1" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    cat "$1" >&2
    exit 1
  fi
  echo "$port"
}

# ws: the Realtime client's WebSocket under Node.
(cd "$work" && npm install --no-audit --no-fund --silent openai ws >/dev/null)
echo "== the npm openai package $(node -p "require('$work/node_modules/openai/package.json').version")"
cp "$here/client.mjs" "$here/realtime.mjs" "$work/"
# The Vercel AI SDK in its two majors in use, each in a folder of its own.
for pair in "7 4" "6 3"; do
  set -- $pair
  npm install --prefix "$work/ai$1" --no-audit --no-fund --silent "ai@$1" "@ai-sdk/openai@$2" >/dev/null
  cp "$here/ai_sdk.mjs" "$work/ai$1/"
done

key=sdk-test-key-0123456789
echo "$key" > "$work/keys"
chmod 600 "$work/keys"
printf 'turn on the kitchen light\nwhat time is it\nopen the front door\n' > "$work/phrases"
espeak-ng -w "$work/speech.wav" "open the front door"
ffmpeg -nostdin -loglevel error -y -i "$work/speech.wav" "$work/speech.flac"
head -c 2000000 /dev/urandom > "$work/big.mp3"

# The AI SDK sends no phrases of its own: the service hears the list's.
"$service" --key-file "$work/keys" --listen 127.0.0.1:0 --data-dir "$work/data" \
  --phrases "$work/phrases" \
  --max-body 1M --workers 1 2> "$work/log" &
pid=$!
port=$(listening_port "$work/log" "$pid" http)
node "$work/client.mjs" "http://127.0.0.1:$port/v1" "$key" "$work/speech.flac" "$work/big.mp3" \
  "$work/phrases"
for major in 7 6; do
  echo "== ai $(node -p "require('$work/ai$major/node_modules/ai/package.json').version")" \
    "with @ai-sdk/openai $(node -p "require('$work/ai$major/node_modules/@ai-sdk/openai/package.json').version")"
  node --no-deprecation "$work/ai$major/ai_sdk.mjs" "http://127.0.0.1:$port/v1" "$key" "$work/speech.flac"
done

# The Realtime client turns the base URL into a wss: one: a second service serves TLS, with a
# certificate of its own the client is told to trust.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.crt" -days 2 \
  -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
for phrase in "first:open the front door" "second:what time is it"; do
  espeak-ng -w "$work/${phrase%%:*}.wav" "${phrase#*:}"
  sox "$work/${phrase%%:*}.wav" -r 24000 -c 1 -b 16 -e signed-integer -t raw "$work/${phrase%%:*}.raw"
done
"$service" --key-file "$work/keys" --listen 127.0.0.1:0 --data-dir "$work/tls-data" \
  --tls-cert "$work/tls.crt" --tls-key "$work/tls.key" --workers 1 2> "$work/tls-log" &
tls_pid=$!
tls_port=$(listening_port "$work/tls-log" "$tls_pid" https)
echo "== the Realtime client over wss:"
NODE_EXTRA_CA_CERTS="$work/tls.crt" node "$work/realtime.mjs" "https://127.0.0.1:$tls_port/v1" \
  "$key" "$work/first.raw" "$work/second.raw" "$work/phrases"
