#!/usr/bin/python3
"""A FastCGI responder for the end-to-end tests, standard library only.

Run in the foreground:

    fastcgi_fixture.py --port PORT --log FILE

It listens on 127.0.0.1 at PORT (0: the kernel picks one) and prints "listening
127.0.0.1:PORT" on standard output once it accepts connections. It ends on SIGTERM or SIGINT.

Each connection carries one request. The fixture reads it first (BEGIN_REQUEST, the PARAMS
records up to the empty one, then the body), then answers as the request's "case" asks: the
value of "case=" in its QUERY_STRING parameter, "ok" when there is none. The body is what a
real application reads of STDIN: exactly CONTENT_LENGTH bytes, none when that parameter is
absent or empty, fewer only when the STDIN stream ends first; what follows is left unread.

    ok              a CGI head and a body that tells what arrived:
                    "stdin LENGTH MD5\\n" and one line "NAME=VALUE" per parameter
    status          "Status: N Fixture" with N the value of "status=" in the query, a
                    text/plain content type and the body "from fastcgi"
    location        only a Location line: the status is the server's to choose
    status_location a Status line of 200 and a Location line
    dup_status      Status 404, then Status 500, then a body
    headers         the lines of the "h=" values of the query (repeatable, percent-encoded,
                    kept in order), then the body "headers"
    one_record      head and body in one STDOUT record, then END_REQUEST
    records         head in one record, the body in three more, then the empty STDOUT record;
                    no END_REQUEST: the connection is held until the peer closes it
    padding         every record padded with a few bytes, an empty STDOUT record with padding
    big             a body of "size=" bytes (byte I is I % 251) in STDOUT records of 32 KiB,
                    each written once the previous one has gone out
    pause           a head and one body record, a pause of 2.5 s, one more body record
    start_held      a head and one body record "the start"; then no more of the answer: the
                    connection is held until the peer closes it
    stderr_body     a head, a STDERR record "late\\r\\n\\r\\n", then the body "after stderr"
    type11_body     a head, the body record "partial", then a record of type 11
    close_body      a head, the body record "partial", then the connection closes
    framing         Transfer-Encoding, Connection and Keep-Alive lines with a plain body
    length_match    Content-Length 5 with a body of 5 bytes
    length_short    Content-Length 10 with a body of 5 bytes, then END_REQUEST
    length_long     Content-Length 5 with a body of 10 bytes, then END_REQUEST
    length_short_streamed   a head with Content-Length 10, a pause, a body record of 5 bytes,
                    the empty STDOUT record and END_REQUEST
    length_long_streamed    a head with Content-Length 5, a pause, body records of 4 and 6
                    bytes; then the connection is held until the peer closes it
    announced       a head with the "status=" value (default 200) and Content-Length 10, a
                    pause of "pause=" seconds when given, the "body=" value repeated "times="
                    times (default 1) in records of 32 KiB, the empty STDOUT record and
                    END_REQUEST; then the connection is held until the peer closes it
    stderr_only     a STDERR record "stderr only\\n", then END_REQUEST
    crlf_close      one header line ending in CR LF, then the connection closes
    invalid_status  "Status: abc"
    cl_te           Content-Length and Transfer-Encoding together
    big_head        header lines of more than 64 KiB in all, never a blank line
    version2        a record of protocol version 2
    request_id0     a record with request id 0
    type11          a record of type 11
    close           the connection closes before any byte of an answer
    reset           the connection is reset before any byte of an answer
    hold            no answer: the connection is held until the peer closes it

The log file gets one line per event, each written at once:

    accept PORT           a connection from peer port PORT
    stdin PORT            the first STDIN record with content arrived on it
    request PORT JSON     a whole request read on it: {"case", "params" (an object),
                          "stdin_bytes", "stdin_md5", "stdin_records", "largest_stdin_record"}
    peer-closed PORT      the peer closed the connection; "peer-closed PORT reset" when it
                          reset it
    closed PORT           the fixture closed the connection itself
"""

import argparse
import asyncio
import hashlib
import json
import signal
import socket
import struct
import sys
import urllib.parse

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, line):
        self.file.write(line + "\n")
        self.file.flush()


def record(kind, content=b"", version=1, request_id=1, padding=0):
    return struct.pack(">BBHHBB", version, kind, request_id, len(content), padding, 0) + \
        content + b"\0" * padding


def stdout(content):
    """STDOUT records carrying `content`, none over 65535 bytes (no empty one)."""
    return b"".join(record(STDOUT, content[i:i + 65535]) for i in range(0, len(content), 65535))


def end_request():
    return record(END_REQUEST, struct.pack(">IB3x", 0, 0))


async def read_record(reader):
    header = await reader.readexactly(8)
    version, kind, request_id, length, padding, _ = struct.unpack(">BBHHBB", header)
    content = await reader.readexactly(length) if length else b""
    if padding:
        await reader.readexactly(padding)
    return kind, content


def parse_params(stream):
    params = {}
    at = 0

    def length():
        nonlocal at
        if stream[at] < 128:
            at += 1
            return stream[at - 1]
        value = struct.unpack(">I", stream[at:at + 4])[0] & 0x7FFFFFFF
        at += 4
        return value

    while at < len(stream):
        name_len = length()
        value_len = length()
        name = stream[at:at + name_len].decode("latin-1")
        at += name_len
        params[name] = stream[at:at + value_len].decode("latin-1")
        at += value_len
    return params


class Received:
    def __init__(self):
        self.params = {}
        self.stdin_bytes = 0
        self.stdin_md5 = hashlib.md5()
        self.stdin_records = 0
        self.largest_stdin_record = 0

    def query(self):
        return urllib.parse.parse_qsl(self.params.get("QUERY_STRING", ""),
                                      keep_blank_values=True)

    def case(self):
        for name, value in self.query():
            if name == "case":
                return value
        return "ok"


async def read_request(reader, on_first_stdin):
    got = Received()
    stream = bytearray()
    while True:
        kind, content = await read_record(reader)
        if kind == PARAMS:
            if not content:
                break
            stream += content
    got.params = parse_params(bytes(stream))
    try:
        wanted = int(got.params.get("CONTENT_LENGTH") or "0")
    except ValueError:
        wanted = 0
    while got.stdin_bytes < wanted:
        kind, content = await read_record(reader)
        if kind != STDIN:
            continue
        if not content:
            break
        if not got.stdin_records:
            on_first_stdin()
        content = content[:wanted - got.stdin_bytes]
        got.stdin_bytes += len(content)
        got.stdin_md5.update(content)
        got.stdin_records += 1
        got.largest_stdin_record = max(got.largest_stdin_record, len(content))
    return got


async def answer(writer, reader, got):
    """Sends what the case asks for; returns False when the connection is to be reset, None
    when it is held until the peer closes it, True otherwise."""
    case = got.case()

    async def send(data):
        writer.write(data)
        await writer.drain()

    if case == "ok":
        body = "stdin %d %s\n" % (got.stdin_bytes, got.stdin_md5.hexdigest())
        body += "".join("%s=%s\n" % kv for kv in got.params.items())
        await send(stdout(b"Content-Type: text/plain\r\n\r\n" + body.encode("latin-1")) +
                   record(STDOUT) + end_request())
    elif case == "status":
        code = next((value for name, value in got.query() if name == "status"), "200")
        await send(stdout(b"Status: " + code.encode("latin-1") +
                          b" Fixture\r\nContent-Type: text/plain\r\n\r\nfrom fastcgi") +
                   record(STDOUT) + end_request())
    elif case == "location":
        await send(stdout(b"Location: /elsewhere\r\n\r\n") + record(STDOUT) + end_request())
    elif case == "status_location":
        await send(stdout(b"Status: 200\r\nLocation: /elsewhere\r\n\r\nstays") + record(STDOUT) +
                   end_request())
    elif case == "dup_status":
        await send(stdout(b"Status: 404\r\nStatus: 500\r\n\r\nfirst wins") + record(STDOUT) +
                   end_request())
    elif case == "headers":
        lines = b"".join(value.encode("latin-1") + b"\r\n"
                         for name, value in got.query() if name == "h")
        await send(stdout(lines + b"\r\nheaders") + record(STDOUT) + end_request())
    elif case == "one_record":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\nhead and body") +
                   end_request())
    elif case == "records":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n"))
        for part in (b"first ", b"second ", b"third"):
            await asyncio.sleep(0.05)
            await send(record(STDOUT, part))
        await send(record(STDOUT))
        return None
    elif case == "padding":
        await send(record(STDOUT, b"X-Padded: yes\r\n\r\n", padding=5) +
                   record(STDOUT, b"padded", padding=2) + record(STDOUT, padding=7) +
                   end_request())
    elif case == "big":
        size = int(dict(got.query()).get("size", "0"))
        await send(record(STDOUT, b"Content-Type: application/octet-stream\r\n\r\n"))
        # Long enough for a piece of 32 KiB from any offset within the period.
        pattern = bytes(i % 251 for i in range(251)) * 133
        for at in range(0, size, 32768):
            offset = at % 251
            await send(record(STDOUT, pattern[offset:offset + min(32768, size - at)]))
        await send(record(STDOUT) + end_request())
    elif case == "straddling":
        # Records of many sizes, padded, with STDERR records among them, written in slices
        # that start and end anywhere in a record: the daemon's reads cut headers, contents and
        # padding at every kind of place. The content is byte k % 251 at offset k of the body.
        await send(record(STDOUT, b"Content-Type: application/octet-stream\r\n\r\n"))
        sizes = [1, 2, 65535, 3, 8, 40000, 7, 65535, 65535, 1, 1024, 9, 30000, 5]
        out = b""
        at = 0
        for i, size in enumerate(sizes):
            out += record(STDOUT, bytes((at + k) % 251 for k in range(size)), padding=i % 8)
            at += size
            if i % 4 == 3:
                out += record(STDERR, b"note %d" % i, padding=3)
        out += record(STDOUT) + end_request()
        for start in range(0, len(out), 4093):
            await send(out[start:start + 4093])
    elif case == "pause":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n") +
                   record(STDOUT, b"before the pause"))
        await asyncio.sleep(2.5)
        await send(record(STDOUT, b"after the pause") + record(STDOUT) + end_request())
    elif case == "start_held":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n") +
                   record(STDOUT, b"the start"))
        return None
    elif case == "stderr_body":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n") +
                   record(STDERR, b"late\r\n\r\n") + record(STDOUT, b"after stderr") +
                   record(STDOUT) + end_request())
    elif case == "type11_body":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n") +
                   record(STDOUT, b"partial"))
        await asyncio.sleep(0.2)
        await send(record(11, b"unknown"))
    elif case == "close_body":
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n") +
                   record(STDOUT, b"partial"))
        await asyncio.sleep(0.2)
    elif case == "framing":
        await send(stdout(b"Transfer-Encoding: chunked\r\nConnection: close\r\n"
                          b"Keep-Alive: timeout=5\r\nX-Kept: yes\r\n\r\nplain body") +
                   record(STDOUT) + end_request())
    elif case == "length_match":
        await send(stdout(b"Content-Length: 5\r\n\r\nfives") + record(STDOUT) + end_request())
    elif case == "length_short":
        await send(stdout(b"Content-Length: 10\r\n\r\nshort") + record(STDOUT) + end_request())
    elif case == "length_long":
        await send(stdout(b"Content-Length: 5\r\n\r\nfivesextra") + record(STDOUT) +
                   end_request())
    elif case == "length_short_streamed":
        await send(record(STDOUT, b"Content-Length: 10\r\n\r\n"))
        await asyncio.sleep(0.2)
        await send(record(STDOUT, b"short") + record(STDOUT) + end_request())
    elif case == "length_long_streamed":
        await send(record(STDOUT, b"Content-Length: 5\r\n\r\n"))
        await asyncio.sleep(0.2)
        await send(record(STDOUT, b"five"))
        await asyncio.sleep(0.05)
        await send(record(STDOUT, b"sextra"))
        return None
    elif case == "announced":
        query = dict(got.query())
        head = record(STDOUT, b"Status: " + query.get("status", "200").encode("latin-1") +
                      b"\r\nContent-Length: 10\r\n\r\n")
        if "pause" in query:
            await send(head)
            await asyncio.sleep(float(query["pause"]))
            head = b""
        body = query.get("body", "").encode("latin-1") * int(query.get("times", "1"))
        records = b"".join(record(STDOUT, body[i:i + 32768]) for i in range(0, len(body), 32768))
        await send(head + records + record(STDOUT) + end_request())
        return None
    elif case == "dribble":
        # The output after the head in writes of a few bytes each: record headers, contents
        # and padding split everywhere, STDERR records among the STDOUT ones, and one record
        # longer than any read buffer of the daemon.
        await send(record(STDOUT, b"Content-Type: text/plain\r\n\r\n"))
        await asyncio.sleep(0.1)
        # (bytes, whether they are dribbled)
        parts = []
        for i in range(120):
            parts.append((record(STDOUT, (b"%04d-" % i) * (i % 7 + 1), padding=i % 8), True))
            if i % 5 == 0:
                parts.append((record(STDERR, b"err %d" % i, padding=3), True))
            if i == 60:
                big = record(STDOUT, bytes(97 + j % 26 for j in range(65535)), padding=1)
                # Its header dribbled, its content and padding in one write.
                parts.append((big[:8], True))
                parts.append((big[8:], False))
        parts.append((record(STDOUT) + end_request(), True))
        step = 0
        for data, dribbled in parts:
            at = 0
            while at < len(data):
                size = 1 + step % 13 if dribbled else len(data)
                await send(data[at:at + size])
                at += size
                step += 1
                await asyncio.sleep(0.001)
    elif case == "stderr_only":
        await send(record(STDERR, b"stderr only\n") + end_request())
    elif case == "crlf_close":
        await send(record(STDOUT, b"X-Only: line\r\n"))
    elif case == "invalid_status":
        await send(stdout(b"Status: abc\r\n\r\n") + record(STDOUT) + end_request())
    elif case == "cl_te":
        await send(stdout(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello") +
                   record(STDOUT) + end_request())
    elif case == "big_head":
        line = b"X-Fill: " + b"f" * 1000 + b"\r\n"
        await send(stdout(line * 70) + record(STDOUT) + end_request())
    elif case == "version2":
        await send(record(STDOUT, b"Status: 200\r\n\r\n", version=2))
    elif case == "request_id0":
        await send(record(STDOUT, b"Status: 200\r\n\r\n", request_id=0))
    elif case == "type11":
        await send(record(11, b"unknown"))
    elif case == "close":
        pass
    elif case == "reset":
        return False
    elif case == "hold":
        return None
    else:
        await send(stdout(b"Status: 500\r\n\r\nunknown case " + case.encode("latin-1")) +
                   record(STDOUT) + end_request())
    return True


async def serve_connection(reader, writer, log):
    peer_port = writer.get_extra_info("peername")[1]
    log.write("accept %d" % peer_port)
    by_peer = False
    by_reset = False
    reset = False
    try:
        got = await read_request(reader, lambda: log.write("stdin %d" % peer_port))
        log.write("request %d %s" % (peer_port, json.dumps({
            "case": got.case(),
            "params": got.params,
            "stdin_bytes": got.stdin_bytes,
            "stdin_md5": got.stdin_md5.hexdigest(),
            "stdin_records": got.stdin_records,
            "largest_stdin_record": got.largest_stdin_record,
        }, sort_keys=True)))
        outcome = await answer(writer, reader, got)
        if outcome is None:
            # Held: only the peer's end matters now.
            while await reader.read(65536):
                pass
            by_peer = True
        elif outcome is False:
            reset = True
    except ConnectionResetError:
        by_peer = by_reset = True
    except (ConnectionError, asyncio.IncompleteReadError):
        by_peer = True
    finally:
        if reset:
            # A linger time of zero: close() sends RST instead of FIN.
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
        else:
            writer.close()
        try:
            await writer.wait_closed()
        except ConnectionError:
            pass
        # Only once the socket is closed: a test that waits for this line may count on the
        # daemon's side of the connection having seen the end.
        if by_reset:
            log.write("peer-closed %d reset" % peer_port)
        else:
            log.write(("peer-closed %d" if by_peer else "closed %d") % peer_port)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = Log(args.log)
    server = await asyncio.start_server(
        lambda r, w: serve_connection(r, w, log), "127.0.0.1", args.port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    port = server.sockets[0].getsockname()[1]
    print("listening 127.0.0.1:%d" % port, flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
