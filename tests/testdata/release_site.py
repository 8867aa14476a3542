"""A release site stand-in for the update tests: serves a directory over HTTP or HTTPS on
127.0.0.1 and a free port, which it prints on one line. A file "redirects" in the directory
holds lines "PATH LOCATION": a GET of PATH answers 302 to LOCATION. A file "stalls" holds
paths whose answer stops after half the file's bytes until the client goes away. Every
request's path and User-Agent are appended to the file "requests" in the directory."""
import http.server
import os
import ssl
import sys
import threading


def main():
    root = sys.argv[1]
    cert = sys.argv[2] if len(sys.argv) > 2 else ""
    key = sys.argv[3] if len(sys.argv) > 3 else ""

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            with open(os.path.join(root, "requests"), "a") as f:
                f.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
            try:
                with open(os.path.join(root, "redirects")) as f:
                    for line in f:
                        parts = line.split()
                        if len(parts) == 2 and parts[0] == self.path:
                            self.send_response(302)
                            self.send_header("Location", parts[1])
                            self.send_header("Content-Length", "0")
                            self.end_headers()
                            return
            except FileNotFoundError:
                pass
            try:
                with open(os.path.join(root, "stalls")) as f:
                    stalls = f.read().split()
            except FileNotFoundError:
                stalls = []
            if self.path in stalls:
                with open(os.path.join(root, self.path.lstrip("/")), "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.rfile.read()  # until the client closes
                self.close_connection = True
                return
            super().do_GET()

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    # The test holds our input open while it lives; a crashed one must not leave us serving.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    srv.serve_forever()


main()
