#!/usr/bin/env python3
"""A management server's ingest endpoint for the delivery tests, on 127.0.0.1 only.

Takes NDJSON POSTs and records every line of each batch it accepts (--record), and one JSON line per
request (--requests: the mode, the line count, the connection number, whether the token came). How it
answers is read from --mode-file before each request (one word, changeable while it runs):

  200            accept (the default)
  503            refuse for now
  429:N          refuse with Retry-After: N
  400            refuse for good, with a short body
  401            refuse the credentials ("token expired")
  strict400      a strict store: 400 for a batch with a line that is not an envelope (not a JSON object
                 with a text seq_id), else accept
  strict500      the same, answered as ClickHouse does: 500 with "Code: 27, e.displayText() = ..."
  ch500          a store in trouble: 500 with a long ClickHouse body of several lines that echoes the
                 request's path (its query may hold a password), never taking the batch
  slow:N         read the body at N bytes a second, then accept
  stall:N        read the batch, then answer nothing for N seconds (past the client's timeout)
  drop           read part of the body, then drop the connection
  taken-drop     record the batch, then drop the connection before answering
  flap:SEED      per request at random: mostly 200, else 503, 429:0, drop or taken-drop
  throttle:N     read the batch at N bytes a second (a slow link), then accept it; with --rcvbuf the
                 socket's receive buffer is that small, so the client feels the pace

With --cert/--key it speaks https; with --ca it also wants a client certificate signed by that CA. With
--token it answers 401 to requests without "Authorization: Bearer TOKEN"; with --basic USER:PASSWORD it
answers 401 (with a Basic challenge) to requests without that HTTP basic authentication.
"""

import argparse
import base64
import http.server
import json
import os
import random
import socket
import ssl
import sys
import threading
import time


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.connections = 0
        self.rng = None
        self.rng_seed = None
        self.record = open(args.record, "ab") if args.record else None
        self.requests = open(args.requests, "a", encoding="utf-8") if args.requests else None

    def mode(self):
        if not self.args.mode_file:
            return "200"
        try:
            with open(self.args.mode_file, encoding="utf-8") as f:
                return f.read().strip() or "200"
        except FileNotFoundError:
            return "200"

    def pick(self, mode):
        if not mode.startswith("flap:"):
            return mode
        with self.lock:
            seed = mode[5:]
            if self.rng is None or self.rng_seed != seed:
                self.rng = random.Random(seed)
                self.rng_seed = seed
            r = self.rng.random()
        if r < 0.55:
            return "200"
        if r < 0.70:
            return "503"
        if r < 0.80:
            return "429:0"
        if r < 0.90:
            return "drop"
        return "taken-drop"

    def store(self, body):
        if self.record is None:
            return
        with self.lock:
            self.record.write(body)
            self.record.flush()  # the receiver outlives every agent it serves: no fsync needed

    def log(self, entry):
        if self.requests is None:
            return
        with self.lock:
            self.requests.write(json.dumps(entry) + "\n")
            self.requests.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: the client's connection reuse shows in the log

    def setup(self):
        super().setup()
        with self.server.state.lock:
            self.server.state.connections += 1
            self.conn_no = self.server.state.connections

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drop(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def do_POST(self):
        st = self.server.state
        mode = st.pick(st.mode())
        length = int(self.headers.get("Content-Length", "0"))
        auth = self.headers.get("Authorization", "")
        entry = {"mode": mode, "conn": self.conn_no, "path": self.path, "time": time.monotonic(),
                 "content_type": self.headers.get("Content-Type", ""),
                 "token_ok": st.args.token is not None and auth == "Bearer " + st.args.token,
                 "auth_sent": bool(auth), "bytes": length}
        if st.args.basic is not None:
            entry["basic_ok"] = basic_ok(auth, st.args.basic)
        if mode.startswith("throttle:"):
            throttled(self, st, entry, length, float(mode[9:]))
            return
        if mode.startswith("slow:"):
            rate = max(1, int(mode[5:]))
            got = bytearray()
            step = max(1, rate // 8)
            try:
                while len(got) < length:
                    chunk = self.rfile.read(min(step, length - len(got)))
                    if not chunk:
                        break
                    got += chunk
                    time.sleep(len(chunk) / rate)
            except OSError:
                pass
            entry["lines"] = got.count(b"\n")
            entry["complete"] = len(got) == length
            st.log(entry)
            if len(got) == length:
                st.store(bytes(got))
                try:
                    self.answer(200, b"ok\n")
                except OSError:
                    pass
            return
        if mode == "drop":
            self.rfile.read(min(length, max(1, length // 2)))
            entry["lines"] = 0
            st.log(entry)
            self.drop()
            return
        body = self.rfile.read(length)
        entry["lines"] = body.count(b"\n")
        st.log(entry)
        if st.args.token is not None and not entry["token_ok"]:
            self.answer(401, b"no valid token\n")
            return
        if st.args.basic is not None and not entry["basic_ok"]:
            self.answer(401, b"no valid user and password\n", [("WWW-Authenticate", 'Basic realm="ingest"')])
            return
        if mode == "200":
            st.store(body)
            self.answer(200, b"ok\n")
        elif mode == "ch500":
            self.answer(500, ch500_body(self.path))
        elif mode == "taken-drop":
            st.store(body)
            self.drop()
        elif mode == "503":
            self.answer(503, b"busy\n")
        elif mode.startswith("429:"):
            self.answer(429, b"slow down\n", [("Retry-After", mode[4:])])
        elif mode == "400":
            self.answer(400, b"bad batch: line 1 is not an envelope\n")
        elif mode == "401":
            self.answer(401, b"token expired\n")
        elif mode in ("strict400", "strict500"):
            bad = None
            for n, line in enumerate(body.split(b"\n")[:-1], 1):
                try:
                    e = json.loads(line.decode("utf-8"))
                    ok = isinstance(e, dict) and isinstance(e.get("seq_id"), str)
                except (ValueError, UnicodeDecodeError):
                    ok = False
                if not ok:
                    bad = n
                    break
            if bad is None:
                st.store(body)
                self.answer(200, b"ok\n")
            elif mode == "strict400":
                self.answer(400, ("line %d is not an envelope\n" % bad).encode())
            else:
                self.answer(500, ("Code: 27, e.displayText() = DB::Exception: Cannot parse input: expected { "
                                  "before: x (at row %d)\n" % bad).encode())
        elif mode.startswith("stall:"):
            time.sleep(float(mode[6:]))
            self.drop()
        else:
            self.answer(500, ("unknown mode %s\n" % mode).encode())


def ch500_body(path):
    """What ClickHouse answers when it cannot take a batch for its own trouble (not the batch's)."""
    return ("Code: 252, e.displayText() = DB::Exception: Too many parts (300). Merges are processing "
            "significantly slower than inserts\n(for %s), e.what() = DB::Exception\n" % path +
            "\u00e9" * 300).encode("utf-8")


def basic_ok(auth, user_password):
    """Whether the Authorization header carries exactly USER:PASSWORD as HTTP basic authentication."""
    if not auth.startswith("Basic "):
        return False
    try:
        return base64.b64decode(auth[6:], validate=True).decode("utf-8") == user_password
    except (ValueError, UnicodeDecodeError):
        return False


def throttled(handler, st, entry, length, rate):
    """Reads the body at `rate` bytes a second in quarter-second steps, records it and answers 200; the
    request's entry gets the seconds the body took (read_seconds)."""
    step = max(1, int(rate / 4))
    body = b""
    start = time.monotonic()
    while len(body) < length:
        chunk = handler.rfile.read(min(step, length - len(body)))
        if not chunk:
            break
        body += chunk
        due = start + len(body) / rate
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    entry["read_seconds"] = round(time.monotonic() - start, 3)
    entry["lines"] = body.count(b"\n")
    st.log(entry)
    if len(body) < length:
        return
    if st.args.basic is not None and not entry["basic_ok"]:
        handler.answer(401, b"no valid user and password\n", [("WWW-Authenticate", 'Basic realm="ingest"')])
        return
    st.store(body)
    handler.answer(200, b"ok\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--record")
    p.add_argument("--requests")
    p.add_argument("--mode-file")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--token")
    p.add_argument("--basic")
    p.add_argument("--rcvbuf", type=int)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.rcvbuf:
        # Inherited by every accepted connection: the client's data waits in its own buffers, not here.
        server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    server.daemon_threads = True
    server.state = State(args)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.ca:
            ctx.load_verify_locations(args.ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
