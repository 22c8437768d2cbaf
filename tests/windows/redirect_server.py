"""An HTTPS server for the Windows tests that redirects, or trickles:
  /printers                        -> 302 to ORIGIN/printers
  /printer-url?printerName=Loop... -> 302 to /loop, and /loop to itself
  /printer-url?printerName=Slow... -> 200 with a body trickled a byte a second
  /printer-url?...                 -> 302 to the same path and query on ORIGIN
usage: redirect_server.py PORT CERT KEY ORIGIN"""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print(self.requestline, flush=True)
        origin = sys.argv[4]
        if "printerName=Slow" in self.path:
            self.send_response(200)
            self.send_header("Content-Length", "120")
            self.end_headers()
            for _ in range(120):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(1)
            return
        if self.path.startswith("/loop") or "printerName=Loop" in self.path:
            target = "/loop"
        else:
            target = origin + self.path
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("serving", flush=True)
server.serve_forever()
