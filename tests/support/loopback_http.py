#!/usr/bin/env python3
"""A loopback HTTP(S) server for tests.

Answers from a routes file (JSON, read again for every request, so a test may change it while the server
runs) and appends one JSON line per request to a log file. Prints its port on the first line of stdout.

Route: {"status": 200, "body": text | "body_file": path, "headers": {...}, "no_length": bool,
        "length": n (announced Content-Length), "redirect": url, "stall_ms": n (before the body),
        "piece": n and "every_ms": m (the body sent n bytes at a time, m ms apart),
        "stall_after": n (n bytes of the body, then nothing more until the client goes),
        "endless": true (the body repeated without end until the client goes; no length unless "length")}
Paths are matched with their query first, then without it.
"""
import argparse, json, os, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--routes", required=True)
ap.add_argument("--log", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body_in = self.rfile.read(length) if length else b""
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body_in.decode("utf-8", "replace")}) + "\n")
        try:
            with open(args.routes) as f:
                routes = json.load(f)
        except Exception:
            routes = {}
        route = routes.get(self.path) or routes.get(self.path.split("?")[0])
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        if "redirect" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        if not route.get("no_length") and (not route.get("endless") or "length" in route):
            self.send_header("Content-Length", str(route.get("length", len(body))))
        self.end_headers()
        if route.get("stall_ms"):
            self.wfile.flush()
            time.sleep(route["stall_ms"] / 1000.0)
        try:
            self.send_body(route, body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_body(self, route, body):
        if route.get("endless"):
            block = body or b"x"
            while len(block) < 65536:
                block += block
            while True:
                self.wfile.write(block)
            return
        if "stall_after" in route:
            self.wfile.write(body[:route["stall_after"]])
            self.wfile.flush()
            self.wait_for_close()
            return
        piece = route.get("piece")
        if piece:
            for at in range(0, len(body), piece):
                self.wfile.write(body[at:at + piece])
                self.wfile.flush()
                time.sleep(route.get("every_ms", 0) / 1000.0)
            return
        self.wfile.write(body)

    def wait_for_close(self):
        # Holds the connection without sending until the client closes it.
        self.connection.settimeout(None)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
