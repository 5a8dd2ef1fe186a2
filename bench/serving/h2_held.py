#!/usr/bin/env python3
"""What one HTTP/2 connection makes kivd hold, per stream, measured as the growth of the serving
process's resident memory (the release build; bench/README.md).

    bench/serving/h2_held.py uploads [--trickle] [--length]
                                     128 proxied POST streams, 1 MiB each, one stream after
                                     another, never more than the connection's 1 MiB window
                                     outstanding; the streams stay open
    bench/serving/h2_held.py gzip    128 gzip answers of a text file to a client that keeps
                                     every stream's window at 0

Uploads go in bursts (each stream's 1 MiB sent at once, as the windows allow) or, with
--trickle, in 64 KiB steps a few milliseconds apart; the next stream begins once a stream's
bytes are sent. Without --length the bodies have no length and the daemon collects them (in
a temporary file past 64 KiB); with it they are streamed to the upstream, which accepts and
never reads (the kernel's buffers take what is sent). The client is a frame-level one over
TLS (ALPN "h2"), written here so that it does exactly what the measurement says and nothing
else. Prints the resident memory before and after and the growth per stream.

Environment: KIVD (build/release/kivd/kivd), PORT (18700; the upstream listens on PORT+1).
"""

import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KIVD = os.environ.get("KIVD", os.path.join(ROOT, "build/release/kivd/kivd"))
PORT = int(os.environ.get("PORT", "18700"))
STREAMS = 128
BODY = 1 << 20
FRAME = 16384
STEP = 65536

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1

CONF = """worker_processes 1;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_timeout 600s;
    send_timeout 600s;
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {dir}/cert.pem;
        ssl_certificate_key {dir}/key.pem;
        client_max_body_size 0;
        location /up/ {{ proxy_pass http://127.0.0.1:{upstream}; }}
        location /gz/ {{
            root {dir}/root;
            default_type text/plain;
            gzip on;
            gzip_types text/plain;
            gzip_min_length 1;
        }}
    }}
}}
"""


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix, first=0):
    limit = (1 << prefix) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def block(fields):
    """Literals without indexing and without Huffman coding: no compression state."""
    out = b""
    for name, value in fields:
        out += b"\x00" + hpack_int(len(name), 7) + name.encode() + hpack_int(len(value), 7) + value.encode()
    return out


class Client:
    """One TLS connection speaking HTTP/2 frame by frame, on the calling thread only: while it
    waits it reads, answers SETTINGS and PING, and keeps count of the windows the server
    opens."""

    def __init__(self, initial_window):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", PORT))
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        assert self.sock.selected_alpn_protocol() == "h2", "no h2"
        self.buffer = b""
        self.connection_window = 65535
        self.windows = {}  # stream -> the send window the server gave it
        self.initial = 65535
        self.ended = False
        self.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, initial_window)))
        self.until(lambda: self.connection_window > 65535)

    def send(self, data):
        self.sock.settimeout(30)
        self.sock.sendall(data)

    def pump(self, timeout):
        """Reads what arrives within `timeout` and handles its frames."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.ended = True
            return
        self.buffer += chunk
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[0:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            self.on_frame(kind, flags, stream, payload)

    def until(self, done, limit=30):
        deadline = time.monotonic() + limit
        while not done():
            if self.ended or time.monotonic() > deadline:
                raise SystemExit(f"the server stopped answering (ended {self.ended}, window {self.connection_window})")
            self.pump(0.1)

    def on_frame(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[at:at + 6])
                if key == 4:
                    self.initial = value
            self.send(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            self.send(frame(PING, ACK, 0, payload))
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if stream == 0:
                self.connection_window += increment
            else:
                self.windows[stream] = self.windows.get(stream, self.initial) + increment
        elif kind == GOAWAY:
            print("GOAWAY", int.from_bytes(payload[4:8], "big"), payload[8:], file=sys.stderr)
        elif kind == RST_STREAM:
            print("RST_STREAM", stream, int.from_bytes(payload, "big"), file=sys.stderr)

    def request(self, stream, method, path, end_stream, extra=()):
        fields = [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path)]
        flags = END_HEADERS | (END_STREAM if end_stream else 0)
        self.send(frame(HEADERS, flags, stream, block(fields + list(extra))))

    def window(self, stream):
        return min(self.connection_window, self.windows.get(stream, self.initial))

    def upload(self, stream, size):
        """Sends `size` bytes on `stream` as fast as both windows allow."""
        left = size
        while left > 0:
            self.until(lambda: self.window(stream) > 0)
            room = min(self.window(stream), left)
            self.connection_window -= room
            self.windows[stream] = self.windows.get(stream, self.initial) - room
            out = b""
            while room > 0:
                n = min(room, FRAME)
                out += frame(DATA, 0, stream, b"u" * n)
                room -= n
                left -= n
            self.send(out)


def rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def silent_upstream(port):
    """Accepts connections and never reads them: no request reaches it before its body ends."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(256)
    held = []

    def accept():
        while True:
            held.append(listener.accept()[0])

    threading.Thread(target=accept, daemon=True).start()
    return listener


def uploads(client, streams, trickle, length, first=1):
    for i in range(streams):
        stream = first + 2 * i
        client.request(stream, "POST", f"/up/{stream}", False, [("content-length", str(BODY))] if length else [])
        if trickle:
            # The server opens the window again only half of it at a time: each step is given
            # a moment to be read before the next.
            for _ in range(BODY // STEP):
                client.upload(stream, STEP)
                client.pump(0.01)
        else:
            client.upload(stream, BODY)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "uploads"
    trickle = "--trickle" in sys.argv
    length = "--length" in sys.argv
    if not os.access(KIVD, os.X_OK):
        raise SystemExit(f"no {KIVD}: run make build first")
    work = tempfile.mkdtemp()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=localhost", "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                   check=True, capture_output=True)
    os.makedirs(f"{work}/root/gz")
    text = os.urandom(2 << 20).hex()  # 4 MiB of hexadecimal digits: compresses to about half
    with open(f"{work}/root/gz/big.txt", "w") as out:
        out.write(text)
    with open(f"{work}/kiv.conf", "w") as out:
        out.write(CONF.format(dir=work, port=PORT, upstream=PORT + 1))
    upstream = silent_upstream(PORT + 1)
    env = dict(os.environ, KIV_NO_BROKER="1", NO_COLOR="1")
    kivd = subprocess.Popen([KIVD, "-c", f"{work}/kiv.conf"], env=env)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PORT)).close()
                break
            except OSError:
                time.sleep(0.05)
        # Warm-up: what the first connection and the first answers set up is in the baseline.
        warm = Client(1 << 20)
        if mode == "gzip":
            warm.request(1, "GET", "/gz/big.txt", True, [("accept-encoding", "gzip")])
            time.sleep(0.5)
        else:
            uploads(warm, 2, trickle, length)
        warm.sock.close()
        time.sleep(1)
        before = rss(kivd.pid)
        if mode == "gzip":
            client = Client(0)
            client.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i,
                                       block([(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                              (":path", "/gz/big.txt"), ("accept-encoding", "gzip")]))
                                 for i in range(STREAMS)))
        else:
            client = Client(1 << 20)
            uploads(client, STREAMS, trickle, length)
        time.sleep(2)
        after = rss(kivd.pid)
        what = "gzip, windows at 0" if mode == "gzip" else ("uploads in 64 KiB steps" if trickle else "uploads in bursts")
        if length:
            what += ", with a length"
        print(f"{what}: {STREAMS} streams, resident {before / 1e6:.1f} MB -> {after / 1e6:.1f} MB, "
              f"{(after - before) / STREAMS / 1e3:.0f} kB per stream")
        client.sock.close()
    finally:
        kivd.send_signal(signal.SIGTERM)
        try:
            kivd.wait(timeout=10)
        except subprocess.TimeoutExpired:
            kivd.kill()
        upstream.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
