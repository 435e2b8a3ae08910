#!/usr/bin/env python3
"""How soon kel listen prints an utterance once its speaker has stopped, beside the limit: a bare
client of the same live session that sends the same audio straight from memory at real-time
pace, in 100 ms pieces, with nothing between it and the socket (what the service itself takes).
With --transcribe KEL (a kel whose library sends to 127.0.0.1:--builtin-port), kel transcribe
is set beside them too: it records the same phrases and is ended by a signal the moment the last
one has been spoken, and prints them all with its job's result.

Each round runs the programs one after the other (alternating, the same phrases each time). The
microphone is ALSA's file plugin on a FIFO fed at real-time pace (tests/tools/kel_harness.py).
An utterance's delay runs from the moment its last spoken sample went to the microphone (or to
the socket) to the moment its text was printed (its completed event came). Printed: the median
and the worst delay of each program, the service's CPU seconds per second of audio heard, and
how far the microphone's feeder fell behind real time (the rig is not the bottleneck).

  bench/kel_listen_bench.py --kel build/rel/tools/kel/kel \\
      --service build/rel/service/kel-speech-service [--rounds 4] [--transcribe KEL --builtin-port N]
"""
import argparse, base64, json, os, re, signal, socket, statistics, subprocess, sys, tempfile
import threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import kel_harness as h  # noqa: E402
from wsproto import WSConnection, ConnectionType  # noqa: E402
from wsproto.events import AcceptConnection, CloseConnection, Request, TextMessage  # noqa: E402

PHRASES = ["turn on the kitchen light", "open the front door", "what time is it",
           "turn off the radio", "close the window"]
KEY = "bench-key-0123456789"
PAUSE = 1.5  # seconds of silence after each phrase: longer than the session's 500 ms pause
LOUD = 300  # a sample above this is speech


def spoken(folder, phrase, rate):
    said, path = os.path.join(folder, "said.wav"), os.path.join(folder, "phrase.wav")
    subprocess.run(["espeak-ng", "-w", said, phrase], check=True)
    subprocess.run(["sox", said, "-r", str(rate), path], check=True)
    samples, _ = h.read_wave(path)
    return samples


def script(folder, rate):
    """All the phrases with their pauses, and where each one's speech ends (in samples)."""
    samples, ends = [], []
    for phrase in PHRASES:
        said = spoken(folder, phrase, rate)
        ends.append(len(samples) + max(i for i, x in enumerate(said) if abs(x) > LOUD) + 1)
        samples += said + [0] * int(PAUSE * rate)
    return samples, ends


class Service:
    def __init__(self, folder, binary, port=0):
        keys, phrases = os.path.join(folder, "keys"), os.path.join(folder, "phrases")
        with open(keys, "w") as out:
            out.write(KEY + "\n")
        with open(phrases, "w") as out:
            out.write("\n".join(PHRASES) + "\n")
        self.log = open(os.path.join(folder, "service.log"), "w+")
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:%d" % port, "--key-file", keys, "--phrases", phrases,
             "--data-dir", os.path.join(folder, "data"), "--workers", "1"], stderr=self.log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.log.seek(0)
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.log.read())
            if found:
                self.port = int(found.group(1))
                return
            time.sleep(0.05)
        raise SystemExit("the service did not start")

    def cpu(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.process.terminate()
        self.process.wait(30)


def watch_fed(mic, ends, times):
    """The moment the microphone's feeder has written each end, and its worst lag."""
    start = None
    lag = 0.0
    while len(times) < len(ends):
        # Once the recorder reads: the feeder runs LEAD writes ahead of it from then on.
        if start is None and mic.fed > (h.LEAD + 1) * h.CHUNK_FRAMES:
            start = time.monotonic() - mic.fed / h.RATE
        if mic.fed >= ends[len(times)]:
            times.append(time.monotonic())
        if start is not None:
            lag = max(lag, time.monotonic() - start - mic.fed / h.RATE)
        time.sleep(0.002)
    return lag


def kel_listen(folder, kel, url, samples, ends):
    mic = h.Microphone(tempfile.mkdtemp(dir=folder), lambda i: samples[i] if i < len(samples) else 0)
    env = dict(os.environ, **mic.env(), KEL_API_KEY=KEY)
    process = subprocess.Popen([kel, "listen", "-q", "--service", url], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    fed = []
    lag = []
    watcher = threading.Thread(target=lambda: lag.append(watch_fed(mic, ends, fed)))
    watcher.start()
    printed = []
    for line in process.stdout:
        printed.append((time.monotonic(), line.decode().strip()))
        if len(printed) == len(ends):
            break
    watcher.join()
    process.send_signal(signal.SIGINT)
    process.wait(60)
    mic.close()
    return printed, fed, lag[0]


def bare_client(port, samples, ends):
    """The session straight from memory: 24 kHz PCM sent at real-time pace in 100 ms pieces."""
    sock = socket.create_connection(("127.0.0.1", port))
    ws = WSConnection(ConnectionType.CLIENT)
    sock.sendall(ws.send(Request(host="127.0.0.1", target="/v1/realtime?intent=transcription",
                                 extra_headers=[("Authorization", "Bearer " + KEY)])))
    events, opened, lock = [], threading.Event(), threading.Lock()

    def receive():
        text = ""
        while True:
            data = sock.recv(65536)
            if not data:
                return
            ws.receive_data(data)
            for event in ws.events():
                if isinstance(event, AcceptConnection):
                    opened.set()
                elif isinstance(event, TextMessage):
                    text += event.data
                    if event.message_finished:
                        events.append((time.monotonic(), json.loads(text)))
                        text = ""
                elif isinstance(event, CloseConnection):
                    return

    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    opened.wait(30)
    update = {"type": "session.update", "session": {"type": "transcription", "audio": {"input": {
        "format": {"type": "audio/pcm", "rate": 24000},
        "turn_detection": {"type": "server_vad"}}}}}
    with lock:
        sock.sendall(ws.send(TextMessage(data=json.dumps(update))))
    while not any(e["type"] == "session.updated" for _, e in list(events)):
        time.sleep(0.01)
    piece = 2400
    sent_at, start = [], time.monotonic()
    pcm = b"".join(int(x).to_bytes(2, "little", signed=True) for x in samples)
    for k in range(0, len(samples), piece):
        due = start + k / 24000
        time.sleep(max(0.0, due - time.monotonic()))
        message = {"type": "input_audio_buffer.append",
                   "audio": base64.b64encode(pcm[2 * k:2 * (k + piece)]).decode()}
        with lock:
            sock.sendall(ws.send(TextMessage(data=json.dumps(message))))
        while len(sent_at) < len(ends) and ends[len(sent_at)] <= k + piece:
            sent_at.append(time.monotonic())
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done = [(t, e["transcript"]) for t, e in list(events)
                if e["type"] == "conversation.item.input_audio_transcription.completed" and
                e["transcript"]]
        if len(done) >= len(ends):
            break
        time.sleep(0.01)
    with lock:
        sock.sendall(ws.send(CloseConnection(code=1000)))
    sock.close()
    return done, sent_at


def kel_transcribe(folder, kel, service_url, samples, ends):
    """The same phrases recorded whole, the recording ended by a signal the moment the last one
    has been spoken: every phrase's text comes with the job's."""
    mic = h.Microphone(tempfile.mkdtemp(dir=folder),
                       lambda i: samples[i] if i < len(samples) else 0)
    env = dict(os.environ, **mic.env(), KEL_API_KEY=KEY)
    process = subprocess.Popen([kel, "transcribe", "-q", "--service", service_url], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    fed = []
    watch_fed(mic, ends, fed)
    process.send_signal(signal.SIGINT)
    line = process.stdout.readline().decode().strip()
    printed_at = time.monotonic()
    process.wait(60)
    mic.close()
    return line, [printed_at - at for at in fed]


def delays(printed, ends_at, wrong):
    for (at, text), phrase, end in zip(printed, PHRASES, ends_at):
        if text != phrase:
            wrong.append((phrase, text))
        yield at - end


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kel", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--transcribe")
    parser.add_argument("--builtin-port", type=int)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kel-listen-bench-")
    service = Service(folder, args.service, args.builtin_port or 0)
    url = "http://127.0.0.1:%d" % service.port
    recorded, recorded_ends = script(folder, h.RATE)
    direct, direct_ends = script(folder, 24000)
    results = {"kel listen": [], "bare client (limit)": [], "kel transcribe": []}
    wrong, lags, cpu, audio = [], [], 0.0, 0.0
    for _ in range(args.rounds):
        before = service.cpu()
        printed, fed, lag = kel_listen(folder, args.kel, url, recorded, recorded_ends)
        cpu += service.cpu() - before
        audio += len(recorded) / h.RATE
        lags.append(lag)
        results["kel listen"] += delays(printed, fed, wrong)
        printed, sent = bare_client(service.port, direct, direct_ends)
        results["bare client (limit)"] += delays(printed, sent, wrong)
        if args.transcribe:
            text, waited = kel_transcribe(folder, args.transcribe, url, recorded, recorded_ends)
            results["kel transcribe"] += waited
            if text != " ".join(PHRASES):
                wrong.append((" ".join(PHRASES), text))
    service.close()
    subprocess.run(["rm", "-rf", folder])
    print("delay from the end of an utterance's speech to its text (%d rounds of %d phrases)"
          % (args.rounds, len(PHRASES)))
    print("%-22s %8s %8s %8s" % ("program", "count", "median", "worst"))
    for name, values in results.items():
        if values:
            print("%-22s %8d %7.3fs %7.3fs" % (name, len(values), statistics.median(values),
                                               max(values)))
    print("service CPU while kel listened: %.3f s per second of audio" % (cpu / audio))
    print("microphone feeder's worst lag behind real time: %.3f s" % max(lags))
    print("transcripts not as spoken: %d %s" % (len(wrong), wrong[:3]))
    print("load: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
