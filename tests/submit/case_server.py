#!/usr/bin/env python3
"""A stand-in for the case service on 127.0.0.1, for tests only.

Every request is logged as one JSON line (method, path, headers in order, body as hex). The
answer depends on the case identifier in the posted payload: its last three characters, when
they are digits, are the status to answer (a 302 also names another location); "EAD" (as in
...DEAD) means accept and never answer. Anything else answers 201.

--tls11 offers TLS 1.1 only. Stops on SIGTERM."""

import argparse
import http.server
import json
import signal
import socketserver
import ssl
import sys
import threading
import time
import warnings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True, help="file written once the server listens")
    parser.add_argument("--tls11", action="store_true")
    options = parser.parse_args()
    log_lock = threading.Lock()
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.answer()

        def do_GET(self):
            self.answer()

        def answer(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            with log_lock, open(options.log, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "version": self.request_version,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body.hex()}) + "\n")
            case_id = ""
            try:
                case_id = json.loads(body)["case_id"]
            except (ValueError, KeyError, TypeError):
                pass
            if case_id.endswith("EAD"):
                # Never answers; the connection is dropped after 20 s so that a client that
                # does not give up by itself cannot hold the test forever.
                stop.wait(20)
                self.close_connection = True
                return
            status = int(case_id[-3:]) if case_id[-3:].isdigit() else 201
            self.send_response(status)
            if status in (301, 302, 303, 307, 308):
                self.send_header("Location", f"https://127.0.0.1:{options.port}/elsewhere")
            reply = b'{"accepted":false}' if status != 201 else b'{"accepted":true}'
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    if options.tls11:
        warnings.simplefilter("ignore", DeprecationWarning)
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    server = Server(("127.0.0.1", options.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def shut_down(*_):
        stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, shut_down)
    signal.signal(signal.SIGINT, shut_down)
    with open(options.ready, "w") as ready:
        ready.write("ready\n")
    # Bounded: a forgotten server ends by itself.
    timer = threading.Timer(900, shut_down)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
