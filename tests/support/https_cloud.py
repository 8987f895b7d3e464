#!/usr/bin/python3
"""A local HTTPS stand-in for the cloud API, driven by a test over stdin/stdout.

Start: https_cloud.py <dir> <valid|wrong_host> [port]. It makes a throw-away
CA and a server certificate in <dir> with the openssl command line (the
certificate names 127.0.0.1 and localhost, or only wrong.example) unless
<dir> already holds them, listens on the loopback port (ephemeral when none
is given) and prints "READY <port>".

Then one JSON command per stdin line, one JSON answer per stdout line:
  {"op": "route", "method": M, "path": P, "replies": [reply...]}
      requests to M P take the replies in turn, the last one repeating;
      reply = {"status", "headers": [[k, v]...], "body", "delay", "hang",
               "drop", "body_size", "chunked"}; "drop" closes the
      connection without an answer; "body_size" sends that many bytes of
      "x" in place of "body"; "chunked" sends the body in chunks without
      a Content-Length; each request records how many body bytes went out
  {"op": "idle_close", "seconds": S, "seen": B}  closes connections idle
                         longer than S seconds (none: never, the default).
                         Seen: the server closes them at S, as servers with
                         a keep-alive time do. Unseen: the client is not
                         told; its next request on such a connection is
                         dropped unread and the connection closed (a close
                         that crosses the request, or a middlebox that
                         forgot the connection)
  {"op": "requests"}     every request so far, in arrival order, with
                         method, path, headers (in order, as sent), body
                         and raw (the exact request bytes), both base64,
                         and the id of its connection
  {"op": "connections"}  every TLS connection so far: id, and whether its
                         handshake resumed an earlier session
  {"op": "drop_connections"}  closes every open connection (an idle
                         time-out of the server)
  {"op": "counts"}       the number of requests per "METHOD path" and of
                         connections, without the requests themselves, and
                         the requests dropped by an unseen idle close
  {"op": "clear"}        forget routes and requests
  {"op": "silent_port"}  a port that accepts TCP and never says a word
  {"op": "quit"}
A request without a route is answered 404 with an empty body.
"""

import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OPENSSL = "/usr/bin/openssl"
STOP = threading.Event()
LOCK = threading.Lock()
ROUTES = {}
REQUESTS = []
SILENT = []
CONNECTIONS = []  # [{"id", "resumed", "socket"}]
COUNTS = {}
IDLE_CLOSE = {"seconds": None, "seen": True}
DROPPED = [0]
CHUNK = 64 * 1024


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory, names):
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    if os.path.exists(pem) and os.path.exists(key) and os.path.exists(ca_pem):
        return pem, key
    run(OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Zelmorant Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run(OPENSSL, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=Zelmorant Test Cloud")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + names + "\n")
    run(OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "2", "-sha256", "-extfile", ext, "-out", pem)
    return pem, key


class Tee:
    """Reads from a file and keeps a copy of every byte in handler.capture."""

    def __init__(self, handler, inner):
        self.handler = handler
        self.inner = inner

    def readline(self, *args):
        data = self.inner.readline(*args)
        self.handler.capture += data
        return data

    def read(self, *args):
        data = self.inner.read(*args)
        self.handler.capture += data
        return data

    def __getattr__(self, name):
        return getattr(self.inner, name)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(30)
        self.request.do_handshake()
        self.last_active = time.monotonic()
        with LOCK:
            self.connection_id = len(CONNECTIONS) + 1
            CONNECTIONS.append({"id": self.connection_id, "resumed": self.request.session_reused,
                                "socket": self.request})
        super().setup()
        self.rfile = Tee(self, self.rfile)

    def finish(self):
        with LOCK:
            CONNECTIONS[self.connection_id - 1]["socket"] = None
        super().finish()

    def handle_one_request(self):
        self.capture = bytearray()
        with LOCK:
            seconds, seen = IDLE_CLOSE["seconds"], IDLE_CLOSE["seen"]
        # A seen idle close: the wait for the next request times out.
        timeout = seconds if seconds is not None and seen else 30
        if self.request.gettimeout() != timeout:
            self.request.settimeout(timeout)
        super().handle_one_request()
        self.last_active = time.monotonic()

    def parse_request(self):
        with LOCK:
            seconds, seen = IDLE_CLOSE["seconds"], IDLE_CLOSE["seen"]
        if seconds is not None and not seen and time.monotonic() - self.last_active > seconds:
            with LOCK:
                DROPPED[0] += 1
            close_socket(self.request)
            self.close_connection = True
            return False
        return super().parse_request()

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.answer
        raise AttributeError(name)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
            "raw": base64.b64encode(bytes(self.capture)).decode(),
            "connection": self.connection_id,
            "sent": 0,
        }
        with LOCK:
            REQUESTS.append(record)
            key = self.command + " " + self.path
            COUNTS[key] = COUNTS.get(key, 0) + 1
            replies = ROUTES.get((self.command, self.path))
            if replies:
                reply = replies.pop(0) if len(replies) > 1 else replies[0]
            else:
                reply = {"status": 404}
        if reply.get("hang"):
            STOP.wait()
            self.close_connection = True
            return
        if reply.get("drop"):
            close_socket(self.request)
            self.close_connection = True
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        status = reply.get("status", 200)
        payload = reply.get("body", "").encode()
        size = reply.get("body_size")
        size = len(payload) if size is None else size
        chunked = reply.get("chunked", False)
        has_body = status >= 200 and status not in (204, 304)
        self.send_response(status)
        for k, v in reply.get("headers", []):
            self.send_header(k, v)
        if has_body:
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(size))
        self.end_headers()
        if not has_body:
            return
        try:
            self.wfile.flush()
            sent = 0
            while sent < size:
                n = min(CHUNK, size - sent)
                data = payload[sent:sent + n] if reply.get("body_size") is None else b"x" * n
                self.wfile.write(b"%x\r\n%s\r\n" % (n, data) if chunked else data)
                sent += n
                with LOCK:
                    record["sent"] = sent
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client stopped reading and closed
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    allow_reuse_address = True

    def __init__(self, context, port):
        super().__init__(("127.0.0.1", port), Handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are part of the tests


def close_socket(sock):
    """Ends the TCP connection under a TLS socket (no close_notify), as a
    server that drops idle connections does; its handler thread sees EOF."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


def control(command):
    op = command["op"]
    if op == "route":
        with LOCK:
            ROUTES[(command["method"], command["path"])] = list(command["replies"])
        return {}
    if op == "requests":
        with LOCK:
            return {"requests": list(REQUESTS)}
    if op == "clear":
        with LOCK:
            ROUTES.clear()
            REQUESTS.clear()
            COUNTS.clear()
            IDLE_CLOSE.update({"seconds": None, "seen": True})
            DROPPED[0] = 0
        return {}
    if op == "connections":
        with LOCK:
            return {"connections": [{"id": c["id"], "resumed": c["resumed"]} for c in CONNECTIONS]}
    if op == "idle_close":
        with LOCK:
            IDLE_CLOSE["seconds"] = command.get("seconds")
            IDLE_CLOSE["seen"] = command.get("seen", True)
        return {}
    if op == "drop_connections":
        with LOCK:
            sockets = [c["socket"] for c in CONNECTIONS if c["socket"] is not None]
        for sock in sockets:
            close_socket(sock)
        return {}
    if op == "counts":
        with LOCK:
            return {"requests": dict(COUNTS), "connections": len(CONNECTIONS),
                    "resumed": sum(1 for c in CONNECTIONS if c["resumed"]), "dropped": DROPPED[0]}
    if op == "silent_port":
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        SILENT.append(s)
        return {"port": s.getsockname()[1]}
    raise ValueError("unknown op " + op)


def main():
    directory, kind = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    names = "IP:127.0.0.1,DNS:localhost" if kind == "valid" else "DNS:wrong.example"
    pem, key = make_certificates(directory, names)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(pem, key)
    server = Server(context, port)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print("READY", server.server_address[1], flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        if command["op"] == "quit":
            break
        try:
            answer = control(command)
        except Exception as e:  # report to the test instead of dying
            answer = {"error": str(e)}
        print(json.dumps(answer), flush=True)
    STOP.set()
    server.shutdown()


if __name__ == "__main__":
    main()
