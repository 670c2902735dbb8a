"""A small HTTPS server on 127.0.0.1 for the tests of the upload.

    https_server.py FOLDER

Makes a throw-away certificate authority and a server certificate for
IP:127.0.0.1 in FOLDER (ca.pem is what the client trusts), listens on a free
port of 127.0.0.1 and prints "port N" once it accepts connections.

Every request is appended to FOLDER/requests.jsonl as one JSON object (method,
path, headers, base64 body) before it is answered. How the n-th request is
answered (counting from 0) comes from line n of FOLDER/plan, read again for each
request; past its end, and without the file, the last line or "200" holds:
  a status number  answers with that status and a short body (a redirection
                   status points at /elsewhere);
  hang             answers nothing and keeps the connection open;
  slowbody         answers 200 with a body of 3600 bytes sent one a second;
  hugebody         answers 200 with a body of 1 GiB sent as fast as it goes.
For the last two, FOLDER/body-N (N the request's index) holds the number of
body bytes handed to the connection before it ended, once it has ended.
"""

import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Nivra test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *curve, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counter = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def plan_for(self, index):
        try:
            with open(os.path.join(self.server.folder, "plan")) as f:
                lines = [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            lines = []
        if not lines:
            return "200"
        return lines[min(index, len(lines) - 1)]

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        with Handler.lock:
            index = Handler.counter
            Handler.counter += 1
            record = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": base64.b64encode(body).decode("ascii"),
            }
            with open(os.path.join(self.server.folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        plan = self.plan_for(index)
        if plan == "hang":
            time.sleep(3600)
            return
        if plan in ("slowbody", "hugebody"):
            self.send_body(index, plan)
            return
        status = int(plan)
        reply = b"answered by the test server\n"
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if 300 <= status < 400:
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def send_body(self, index, plan):
        slow = plan == "slowbody"
        length = 3600 if slow else 1 << 30
        chunk = b"x" if slow else bytes(64 << 10)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        sent = 0
        try:
            self.wfile.flush()
            while sent < length:
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                if slow:
                    time.sleep(1)
        except OSError:
            pass  # the client went away
        finally:
            self.close_connection = True
            path = os.path.join(self.server.folder, "body-%d" % index)
            with open(path + ".tmp", "w") as f:
                f.write(str(sent))
            os.rename(path + ".tmp", path)

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
