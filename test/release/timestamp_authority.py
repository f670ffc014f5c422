#!/usr/bin/env python3
"""An RFC 3161 timestamp authority on 127.0.0.1 for the release check: `openssl ts -reply` behind
a small HTTP server, as a signing tool reaches a public one.

    timestamp_authority.py CONFIG PORT_FILE

CONFIG is an openssl configuration whose [tsa] section names the authority's certificate and key.
The server takes a free port, writes its number to PORT_FILE once it listens, and answers every
POST of a timestamp query (application/timestamp-query) with the reply that openssl makes for it,
until it is ended (SIGTERM or SIGINT). Each query and its answer is one line on standard error.
"""
import http.server
import os
import signal
import subprocess
import sys
import tempfile


class TimestampHandler(http.server.BaseHTTPRequestHandler):
    config = None

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_path = os.path.join(work, "query.tsq")
            reply_path = os.path.join(work, "reply.tsr")
            with open(query_path, "wb") as file:
                file.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", self.config, "-queryfile", query_path,
                 "-out", reply_path],
                capture_output=True)
            if made.returncode != 0:
                self.send_error(500, "openssl ts -reply failed: " + made.stderr.decode(errors="replace")[:200])
                return
            with open(reply_path, "rb") as file:
                reply = file.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        sys.stderr.write("timestamp authority: %s\n" % (format % args))


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: timestamp_authority.py CONFIG PORT_FILE\n")
        return 2
    TimestampHandler.config = os.path.abspath(sys.argv[1])
    server = http.server.HTTPServer(("127.0.0.1", 0), TimestampHandler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(sys.argv[2] + ".part", "w") as file:
        file.write("%d\n" % server.server_address[1])
    os.replace(sys.argv[2] + ".part", sys.argv[2])
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
