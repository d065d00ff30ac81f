"""A small scripted HTTP server inside a test's network namespace, standing in for the daemon
when a test needs to see exactly what a client sends or to answer something odd."""

import http.server
import threading

from conftest import _in_netns


class FakeServer:
    def __init__(self, netns, handler, host="127.0.0.1", port=8641):
        """handler(method, path, headers, body) -> (status, content_type, body_bytes), or the
        same with a fourth item: a dict of further answer headers."""
        self.calls = []
        self._handler = handler
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                call = (self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                outer.calls.append(call)
                status, ctype, out, *more = outer._handler(*call)
                self.send_response(status)
                if ctype:
                    self.send_header("content-type", ctype)
                for name, value in (more[0] if more else {}).items():
                    self.send_header(name, value)
                self.send_header("content-length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            do_GET = do_POST = _serve

            def log_message(self, *args):
                pass

        self.server = _in_netns(netns.path, lambda: http.server.ThreadingHTTPServer(
            (host, port), Handler))
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
