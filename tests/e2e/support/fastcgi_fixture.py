#!/usr/bin/python3
"""A FastCGI responder for the end-to-end tests, standard library only.

Run in the foreground:

    fastcgi_fixture.py --socket PATH --log FILE

It listens on the Unix-domain socket PATH (removed first when it exists) and prints
"listening PATH" on standard output once it accepts connections. It ends on SIGTERM or SIGINT.

Each connection carries one request: BEGIN_REQUEST, the PARAMS stream and the STDIN stream,
both read to their empty record. The answer's status comes from the parameter QUERY_STRING:
"status=N" in it gives status N (default 200). The answer is "Status: N Fixture", a text/plain
content type and the body "from fastcgi", then END_REQUEST; the connection is closed after it.

The log file gets one line per request, written at once:

    request METHOD QUERY STDIN    REQUEST_METHOD, QUERY_STRING and the number of STDIN bytes
"""

import argparse
import asyncio
import os
import signal
import struct
import sys
import urllib.parse

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6


def record(kind, request_id, content):
    padding = (8 - len(content) % 8) % 8
    return (struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content +
            b"\0" * padding)


def name_values(data):
    pairs = {}
    i = 0

    def length():
        nonlocal i
        if data[i] < 128:
            i += 1
            return data[i - 1]
        value = struct.unpack(">I", data[i:i + 4])[0] & 0x7FFFFFFF
        i += 4
        return value

    while i < len(data):
        name_length = length()
        value_length = length()
        name = data[i:i + name_length]
        i += name_length
        pairs[name.decode("latin-1")] = data[i:i + value_length].decode("latin-1")
        i += value_length
    return pairs


async def serve_connection(reader, writer, log):
    params = b""
    stdin = 0
    request_id = 1
    try:
        while True:
            head = await reader.readexactly(8)
            _, kind, rid, length, padding, _ = struct.unpack(">BBHHBB", head)
            content = await reader.readexactly(length)
            await reader.readexactly(padding)
            if kind == BEGIN_REQUEST:
                request_id = rid
            elif kind == PARAMS:
                params += content
            elif kind == STDIN:
                if length == 0:
                    break
                stdin += length
        pairs = name_values(params)
        query = pairs.get("QUERY_STRING", "")
        status = 200
        for name, value in urllib.parse.parse_qsl(query):
            if name == "status":
                status = int(value)
        log.write("request %s %s %d" % (pairs.get("REQUEST_METHOD", "-"), query or "-", stdin))
        body = b"Status: %d Fixture\r\nContent-Type: text/plain\r\n\r\nfrom fastcgi" % status
        writer.write(record(STDOUT, request_id, body) + record(STDOUT, request_id, b"") +
                     record(END_REQUEST, request_id, struct.pack(">IB3x", 0, 0)))
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, line):
        self.file.write(line + "\n")
        self.file.flush()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = Log(args.log)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = await asyncio.start_unix_server(lambda r, w: serve_connection(r, w, log),
                                             args.socket)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    print("listening %s" % args.socket, flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
