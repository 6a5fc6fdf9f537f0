"""Servers on the loopback interface for the remote-file tests: a threaded HTTP server with byte
ranges that counts what it serves and can fail a request or drop a connection part way, and
moto's S3 server. Both bind 127.0.0.1 on a free port and stop when the context ends."""
import contextlib
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

_RANGE = re.compile(r"bytes=(\d*)-(\d*)$")


class RangeServer:
    """Serves the files of `root`; `requests` lists (method, path, range) of every request."""

    def __init__(self, root):
        self.root = Path(root)
        self.requests = []
        self._lock = threading.Lock()
        self._faults = []  # ("fail", status) or ("drop", None), one per coming GET
        self.delay = 0.0  # seconds each GET waits before answering, to let requests overlap
        self.in_flight = 0
        self.most_in_flight = 0
        handler = _handler_for(self)
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def port(self):
        return self._server.server_address[1]

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def reset(self):
        with self._lock:
            self.requests.clear()
            self.most_in_flight = 0

    def gets(self):
        """The Range headers of the GET requests since the last reset."""
        with self._lock:
            return [r[2] for r in self.requests if r[0] == "GET"]

    @contextlib.contextmanager
    def _serving(self):
        with self._lock:
            self.in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self.in_flight)
        try:
            yield
        finally:
            with self._lock:
                self.in_flight -= 1

    def count(self, method=None):
        with self._lock:
            return sum(1 for r in self.requests if method is None or r[0] == method)

    def fail_next(self, status=503):
        with self._lock:
            self._faults.append(("fail", status))

    def drop_next(self):
        with self._lock:
            self._faults.append(("drop", None))

    def _record(self, method, path, byte_range):
        with self._lock:
            self.requests.append((method, path, byte_range))
            return self._faults.pop(0) if method == "GET" and self._faults else None

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


def _handler_for(owner):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 10  # an idle kept-alive connection ends instead of holding its thread

        def log_message(self, *args):
            pass

        def _file(self):
            path = (owner.root / self.path.split("?")[0].lstrip("/")).resolve()
            if owner.root.resolve() not in path.parents or not path.is_file():
                return None
            return path

        def _empty(self, status):
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_HEAD(self):
            owner._record("HEAD", self.path, None)
            path = self._file()
            if path is None:
                return self._empty(404)
            self.send_response(200)
            self.send_header("Content-Length", str(path.stat().st_size))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()

        def do_GET(self):
            with owner._serving():
                self._get()

        def _get(self):
            byte_range = self.headers.get("Range")
            fault = owner._record("GET", self.path, byte_range)
            if owner.delay:
                time.sleep(owner.delay)
            if fault and fault[0] == "fail":
                return self._empty(fault[1])
            path = self._file()
            if path is None:
                return self._empty(404)
            size = path.stat().st_size
            start, end, status = 0, size, 200
            match = _RANGE.match(byte_range or "")
            if match:
                first, last = match.groups()
                if first:
                    start, end = int(first), min(size, int(last) + 1 if last else size)
                else:
                    start = max(0, size - int(last))
                status = 206
            with open(path, "rb") as stream:
                stream.seek(start)
                body = stream.read(max(0, end - start))
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
            self.end_headers()
            if fault and fault[0] == "drop":
                # Half the body, then the connection goes.
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                with contextlib.suppress(OSError):
                    self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(body)

    return Handler


@contextlib.contextmanager
def s3_server():
    """moto's S3 server on a free loopback port; yields its endpoint URL."""
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()
