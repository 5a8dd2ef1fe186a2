#!/usr/bin/env python3
"""Resident memory per idle keep-alive connection, for each protocol kivd serves.

For each of HTTP/1.1, HTTPS/1.1 (TLS 1.3) and HTTP/2 over TLS, a fresh kivd (release build,
2 serving threads) serves a 6-byte file. The script warms it with a few connections, reads the
serving process's VmRSS, opens COUNT connections that each get one answer and then stay open
and silent, reads VmRSS again, and prints the growth divided by COUNT.

    bench/serving/idle_memory.py [--kivd build/release/kivd/kivd] [--port 18720]
                                 [--plain 8000] [--tls 1000] [--h2 1000] [--only h1,tls,h2]

The figures count everything the serving process holds for a connection in user space (its
state, buffers, coroutine frames, the TLS library's objects), not the kernel's socket memory.
"""

import argparse
import asyncio
import os
import resource
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

CONF = """worker_processes 2;
error_log off;
events {{ worker_connections 20000; }}
http {{
    keepalive_timeout 600;
    keepalive_requests 0;
    server {{
        listen 127.0.0.1:{port} {listen};
        {tls}
        root {root};
    }}
}}
"""


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def serving_pid(pid):
    """The process that holds the connections: kivd's child when it has one, else itself."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        children = []
    return children[-1] if children else pid


# An HTTP/2 request for /6.txt: :method GET, :scheme https, :path and :authority as literals
# without indexing, with the static table's names.
def h2_request():
    def literal(index, value):
        return bytes([index]) + bytes([len(value)]) + value

    block = b"\x82\x87" + literal(4, b"/6.txt") + literal(1, b"localhost")
    return frame(1, 0x5, 1, block)  # HEADERS, END_STREAM | END_HEADERS, stream 1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


async def h1_client(reader, writer):
    writer.write(b"GET /6.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await reader.readexactly(length)


async def h2_client(reader, writer):
    writer.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + h2_request())
    while True:
        head = await reader.readexactly(9)
        length = int.from_bytes(head[:3], "big")
        kind, flags = head[3], head[4]
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        await reader.readexactly(length)
        if kind == 4 and not flags & 1:
            writer.write(frame(4, 1, 0))  # SETTINGS ACK
        if stream == 1 and kind in (0, 1) and flags & 1:
            return


async def open_idle(port, count, kind, held):
    context = None
    if kind != "h1":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.set_alpn_protocols(["h2"] if kind == "h2" else ["http/1.1"])
    limit = asyncio.Semaphore(int(os.environ.get("IDLE_MEMORY_CONCURRENCY", "100")))

    async def one():
        async with limit:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, ssl=context, server_hostname="localhost" if context else None)
            if kind == "h2":
                await h2_client(reader, writer)
            else:
                await h1_client(reader, writer)
            await writer.drain()
            held.append(writer)

    await asyncio.gather(*(one() for _ in range(count)))


def measure(args, kind, count, work):
    port = args.port
    listen = {"h1": "", "tls": "ssl", "h2": "ssl http2"}[kind]
    tls = ""
    if kind != "h1":
        tls = f"ssl_certificate {work}/cert.pem;\n        ssl_certificate_key {work}/key.pem;"
    conf = os.path.join(work, f"{kind}.conf")
    with open(conf, "w") as f:
        f.write(CONF.format(port=port, listen=listen, tls=tls, root=f"{work}/files"))
    env = dict(os.environ, KIV_NO_BROKER="1")
    log = open(os.path.join(work, f"{kind}.log"), "w")
    server = subprocess.Popen([args.kivd, "-c", conf], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        for _ in range(400):
            try:
                import socket
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError(f"kivd does not listen on {port}: see {log.name}")
        pid = serving_pid(server.pid)

        async def run():
            warm = []
            await open_idle(port, 64, kind, warm)
            for w in warm:
                w.close()
            await asyncio.sleep(1.0)
            before = rss_kb(pid)
            held = []
            await open_idle(port, count, kind, held)
            await asyncio.sleep(1.5)
            after = rss_kb(pid)
            for w in held:
                w.close()
            return before, after

        before, after = asyncio.run(run())
        per = (after - before) * 1024 / count / 1000
        names = {"h1": "HTTP/1.1, plain", "tls": "HTTPS/1.1, TLS 1.3", "h2": "HTTP/2 over TLS"}
        print(f"{names[kind]:20} {count:6} connections: {before} kB -> {after} kB, "
              f"{per:.2f} kB per idle connection")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--kivd", default=os.path.join(ROOT, "build/release/kivd/kivd"))
    p.add_argument("--port", type=int, default=18720)
    p.add_argument("--plain", type=int, default=8000)
    p.add_argument("--tls", type=int, default=1000)
    p.add_argument("--h2", type=int, default=1000)
    p.add_argument("--only", default="h1,tls,h2")
    args = p.parse_args()
    if not os.access(args.kivd, os.X_OK):
        sys.exit(f"no {args.kivd}: run make build first")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(f"{work}/files")
        with open(f"{work}/files/6.txt", "w") as f:
            f.write("hello\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                       check=True, capture_output=True)
        counts = {"h1": args.plain, "tls": args.tls, "h2": args.h2}
        for kind in args.only.split(","):
            measure(args, kind, counts[kind], work)


if __name__ == "__main__":
    main()
