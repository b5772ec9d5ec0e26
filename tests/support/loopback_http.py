#!/usr/bin/env python3
"""A loopback HTTP(S) server for tests.

Answers from a routes file (JSON, read again for every request, so a test may change it while the server
runs) and appends one JSON line per request to a log file. Prints its port on the first line of stdout.

Route: {"status": 200, "body": text | "body_file": path, "headers": {...}, "no_length": bool,
        "length": n (announced Content-Length), "redirect": url, "stall_ms": n (before the body)}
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
        if not route.get("no_length"):
            self.send_header("Content-Length", str(route.get("length", len(body))))
        self.end_headers()
        if route.get("stall_ms"):
            self.wfile.flush()
            time.sleep(route["stall_ms"] / 1000.0)
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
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
