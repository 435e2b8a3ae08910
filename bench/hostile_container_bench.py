#!/usr/bin/env python3
"""Hostile containers against kel-speech-service, and against a peer build side by side.

Each row starts the service afresh (two workers, free dictation, its working folder holding
another recording), sends a file it reads, then the hostile file on /v1/audio/transcriptions,
and prints the answer, the process's peak memory before and after, the CPU the request took,
its descriptors, and /healthz afterwards. The documents naming files or sockets run under
strace -f -e trace=openat,socket,bind and print what the request opened, bound or connected.
With --opus, the Ogg Opus file that declares 1 s and holds 53 minutes is set beside a file
that declares its 15 minutes truly: what any upload under --max-audio costs.

  bench/hostile_container_bench.py --service build/rel/service/kel-speech-service \\
      [--peer OTHER-BUILD/service/kel-speech-service] [--opus]
"""
import argparse, os, re, shutil, socket, struct, subprocess, sys, tempfile, threading, time

KEY = "bench-key-0123456789"


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# -- the files

def be32(b, at):
    return struct.unpack(">I", b[at:at + 4])[0]


def put32(b, at, value):
    b[at:at + 4] = struct.pack(">I", value)


def box_at(f, path):
    begin, end, found = 0, len(f), None
    for kind in path:
        at, found = begin, None
        while at + 8 <= end and be32(f, at) >= 8:
            if f[at + 4:at + 8] == kind.encode():
                found = at
                break
            at += be32(f, at)
        begin, end = found + 8, found + be32(f, found)
    return found


def one_byte_samples(m4a, samples):
    """The track's sample tables declare samples one-byte samples, all in its first chunk."""
    f = bytearray(m4a)
    table = lambda kind: box_at(f, ["moov", "trak", "mdia", "minf", "stbl", kind]) + 8
    put32(f, table("stsz") + 4, 1)
    put32(f, table("stsz") + 8, samples)
    for kind, entry in (("stts", (samples, 1024)), ("stsc", (1, samples, 1))):
        at = table(kind) + 4
        put32(f, at, 1)
        for value in entry:
            at += 4
            put32(f, at, value)
    return bytes(f)


def tracks(m4a, count):
    f = bytearray(m4a)
    movie, track = box_at(f, ["moov"]), box_at(f, ["moov", "trak"])
    copy = f[track:track + be32(f, track)]
    for _ in range(count - 1):
        f[track:track] = copy
    put32(f, movie, be32(f, movie) + len(copy) * (count - 1))
    return bytes(f)


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def declaring_one_second(opus):
    """The last page's granule position says 1 s past the pre-skip."""
    o = bytearray(opus)
    last, head = o.rfind(b"OggS"), o.find(b"OpusHead")
    preskip = struct.unpack("<H", o[head + 10:head + 12])[0]
    o[last + 6:last + 14] = struct.pack("<q", preskip + 48000)
    o[last + 22:last + 26] = b"\0\0\0\0"
    o[last + 22:last + 26] = struct.pack("<I", ogg_crc(bytes(o[last:])))
    return bytes(o)


ID3 = b"ID3\x04" + b"\0" * 6


def make_files(folder, opus):
    speech = os.path.join(folder, "speech.wav")
    run("espeak-ng", "-w", speech, "what time is it")
    m4a = os.path.join(folder, "speech.m4a")
    run("ffmpeg", "-nostdin", "-y", "-i", speech, "-c:a", "aac", m4a)
    os.makedirs(os.path.join(folder, "work", "secret"))
    run("sox", speech, os.path.join(folder, "work", "secret", "speech.flac"))
    m4a = open(m4a, "rb").read()
    port = free_port(socket.SOCK_DGRAM)
    sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=a\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           f"m=audio {port} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n").encode()
    files = {
        "warm": m4a,
        "playlist": ID3 + b"ffconcat version 1.0\nfile 'secret/speech.flac'\n",
        "sdp": ID3 + sdp,
        "mp4-80m": one_byte_samples(m4a, 80_000_000),
        "mp4-80m-32": tracks(one_byte_samples(m4a, 80_000_000), 32),
    }
    if opus:
        long = os.path.join(folder, "long.wav")
        run("sox", speech, "-r", "16000", long, "pad", "0", "0.3", "repeat", "2249")
        for name, effect in (("opus-53m", []), ("opus-15m", ["trim", "0", "890"])):
            wav = os.path.join(folder, name + ".wav")
            run("sox", long, wav, *effect)
            out = os.path.join(folder, name + ".opus")
            run("ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "6k", out)
            files[name] = open(out, "rb").read()
        files["opus-53m"] = declaring_one_second(files["opus-53m"])
    return files


# -- the service

def transcription(data):
    b = "bench-boundary"
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--{b}\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{b}--\r\n".encode()
    return (f"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {KEY}\r\n"
            f"Content-Type: multipart/form-data; boundary={b}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def exchange(port, request):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(1800)
    s.sendall(request)
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    s.close()
    head, _, body = out.partition(b"\r\n\r\n")
    return head.split(b" ")[1].decode(), body.decode("utf-8", "replace")


def process_figures(pid):
    status = open(f"/proc/{pid}/status").read()
    peak = int(re.search(r"VmHWM:\s+(\d+)", status).group(1)) // 1024
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return peak, cpu, len(os.listdir(f"/proc/{pid}/fd"))


def command_line(pid):
    try:
        return open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:  # gone meanwhile
        return []


class Service:
    def __init__(self, binary, folder, trace=None):
        self.port = free_port()
        self.data = os.path.join(folder, f"data-{self.port}")
        keys = os.path.join(folder, "keys")
        open(keys, "w").write(KEY + "\n")
        command = [binary, "--listen", f"127.0.0.1:{self.port}", "--key-file", keys, "--data-dir",
                   self.data, "--workers", "2"]
        if trace:
            command = ["strace", "-f", "-e", "trace=openat,socket,bind,connect", "-o", trace] + command
        self.process = subprocess.Popen(command, cwd=os.path.join(folder, "work"),
                                        stderr=open(self.data + ".log", "w"))
        for _ in range(1200):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                time.sleep(0.05)
        self.pid = self.process.pid
        if trace:  # the service is strace's child
            self.pid = next(int(p) for p in os.listdir("/proc")
                            if p.isdigit() and command_line(p)[:1] == [binary.encode()]
                            and f"127.0.0.1:{self.port}".encode() in command_line(p))

    def stop(self):
        os.kill(self.pid, 15)
        self.process.wait()
        shutil.rmtree(self.data, ignore_errors=True)


def row(label, binary, folder, files, names, trace=False):
    log = os.path.join(folder, f"trace-{time.monotonic_ns()}") if trace else None
    service = Service(binary, folder, log)
    exchange(service.port, transcription(files["warm"]))
    time.sleep(0.3)
    before = len(open(log).readlines()) if trace else 0
    peak, cpu, fds = process_figures(service.pid)
    answers = [None] * len(names)

    def send(i, name):
        answers[i] = exchange(service.port, transcription(files[name]))
    threads = [threading.Thread(target=send, args=(i, name)) for i, name in enumerate(names)]
    started = time.monotonic()
    [t.start() for t in threads]
    [t.join() for t in threads]
    wall = time.monotonic() - started
    time.sleep(0.3)
    peak2, cpu2, fds2 = process_figures(service.pid)
    health = exchange(service.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")[0]
    print(f"  {label:16} {answers[0][0]}  peak {peak:5} -> {peak2:5} MB  cpu {cpu2 - cpu:7.2f} s  "
          f"wall {wall:6.1f} s  fds {fds} -> {fds2}  healthz {health}")
    print(f"  {'':16} {answers[0][1][:110]}")
    if trace:
        for line in open(log).readlines()[before:]:
            if re.search(r"(openat|socket|bind|connect)\(", line) and service.data not in line:
                print(f"  {'':16} {line.strip()[:120]}")
        print(f"  {'':16} (the data folder's own files aside)")
    service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--peer")
    parser.add_argument("--opus", action="store_true")
    args = parser.parse_args()
    builds = [("peer", args.peer)] * bool(args.peer) + [("this build", args.service)]
    folder = tempfile.mkdtemp(prefix="hostile-container-bench-")
    try:
        files = make_files(folder, args.opus)
        print(f"uptime: {open('/proc/loadavg').read().split()[:3]}")
        rows = [("ID3 + concatenation script naming secret/speech.flac", ["playlist"], True),
                ("ID3 + session description of a UDP port", ["sdp"], True),
                ("MP4 of 9 KiB declaring 80 million samples", ["mp4-80m"], False),
                ("the same, two at once", ["mp4-80m", "mp4-80m"], False),
                ("MP4 of 32 such tracks", ["mp4-80m-32"], False)]
        if args.opus:
            rows += [("Ogg Opus declaring 1 s, holding 53 min", ["opus-53m"], False),
                     ("Ogg Opus of 890 s, declared truly (under the --max-audio bound)", ["opus-15m"], False)]
        for title, names, trace in rows:
            print(title)
            for label, binary in builds:  # alternating, one row at a time
                row(label, binary, folder, files, names, trace)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
