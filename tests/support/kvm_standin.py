# A PiKVM and JetKVM stand-in for the tests, built from the exchanges the relay relies on:
# sign-in with its auth_token cookie, /api/atx, the snapshot with X-UStreamer-Online, the ATX
# press and /metrics; and a JetKVM's /auth/login-local and the upgrade of its signalling
# WebSocket (accepted with 101 and then held until the client closes). Answers are switched through a JSON control file read on every request;
# every request is appended to a log file as one JSON line.
# Usage: kvm_standin.py CONTROL LOG [CERT KEY]; prints the port it listens on.
import base64, hashlib, json, os, sys, ssl, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

control_path, log_path = sys.argv[1], sys.argv[2]
lock = threading.Lock()
tokens = {}  # token -> generation it was issued in
counter = [0]

JPEG = b"\xff\xd8\xff\xe0" + b"standin-jpeg" + b"\xff\xd9"
PNG = b"\x89PNG\r\n\x1a\n" + b"standin-png"

def control():
    try:
        with open(control_path) as f:
            return json.load(f)
    except Exception:
        return {}

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("latin-1")}
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def token_ok(self, c):
        if c.get("deny_tokens"):
            return False
        cookie = self.headers.get("Cookie", "")
        if not cookie.startswith("auth_token="):
            return False
        t = cookie[len("auth_token="):]
        with lock:
            return t in tokens and tokens[t] >= c.get("generation", 0)

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n) if n else b""
        self.record(body)
        c = control()
        p = self.path
        if p == "/api/auth/login" and self.command == "POST":
            st = c.get("login_status", 200)
            if st != 200:
                return self.answer(st)
            want = "user=%s&passwd=%s" % (c.get("user", ""), c.get("passwd", ""))
            if body.decode("latin-1") != want:
                return self.answer(403)
            if "cookie" in c:
                return self.answer(200, b"{}", [("Set-Cookie", c["cookie"])])
            with lock:
                counter[0] += 1
                t = "tok%d" % counter[0]
                tokens[t] = c.get("generation", 0)
            return self.answer(200, b"{}", [("Set-Cookie", "other=1; Path=/"),
                                            ("Set-Cookie", "auth_token=%s; Path=/; HttpOnly" % t)])
        if p == "/auth/login-local" and self.command == "POST":
            st = c.get("local_status", 200)
            hdrs = []
            if st == 429 and "retry_after" in c:
                hdrs.append(("Retry-After", c["retry_after"]))
            if st != 200:
                return self.answer(st, b"", hdrs)
            want = json.dumps({"password": c.get("password", "")}, separators=(",", ":"), ensure_ascii=False)
            if body.decode("utf-8") != want:
                return self.answer(401)
            if "local_cookie" in c:
                return self.answer(200, b"{}", [("Set-Cookie", c["local_cookie"])])
            with lock:
                counter[0] += 1
                t = "jet%d" % counter[0]
                tokens[t] = c.get("generation", 0)
            return self.answer(200, b"{}", [("Set-Cookie", "authToken=%s; Path=/; HttpOnly" % t)])
        if p == "/webrtc/signaling/client":
            st = c.get("signal_status", 101)
            cookie = self.headers.get("Cookie", "")
            if c.get("signal_needs_cookie") and not cookie.startswith("authToken="):
                st = 401
            if st != 101:
                return self.answer(st)
            key = self.headers.get("Sec-WebSocket-Key", "")
            accept = base64.b64encode(hashlib.sha1(
                (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            self.wfile.flush()
            try:
                while self.rfile.read(1):
                    pass
            except Exception:
                pass
            self.close_connection = True
            return
        if p == "/metrics":
            st = c.get("metrics_status", 200)
            body = c.get("metrics_body", "").encode()
            if c.get("metrics_size"):
                body = b"#" * c["metrics_size"]
            return self.answer(st, body)
        if p.startswith("/api/"):
            if not self.token_ok(c):
                return self.answer(401)
        if p == "/api/atx":
            st = c.get("atx_status", 200)
            hdrs = [("Location", "/elsewhere")] if st in (301, 302) else []
            if "atx_size" in c:
                return self.answer(st, b" " * c["atx_size"], hdrs)
            return self.answer(st, c.get("atx_body", '{"ok":true,"result":{"enabled":true,"busy":false,"leds":{"power":true,"hdd":false}}}').encode(), hdrs)
        if p.startswith("/api/streamer/snapshot"):
            st = c.get("snapshot_status", 200)
            kind = c.get("snapshot", "jpeg")
            body = {"jpeg": JPEG, "png": PNG}.get(kind, b"\xff\xd8" + b"x" * 600000)
            hdrs = [("Content-Type", "image/jpeg")]
            if "online" in c:
                hdrs.append(("X-UStreamer-Online", c["online"]))
            return self.answer(st, body, hdrs)
        if p.startswith("/api/atx/power") and self.command == "POST":
            return self.answer(c.get("press_status", 200), c.get("press_body", '{"ok":true}').encode())
        return self.answer(404)

    do_GET = handle_any
    do_POST = handle_any

srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
