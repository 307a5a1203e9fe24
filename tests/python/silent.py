"""A loopback listener that accepts connections and never says a word, so a
gRPC connect to it never completes; it records which of its connections the
other side has closed."""

from __future__ import annotations

import select
import socket
import threading
import time


class SilentListener:
    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._lock = threading.Lock()
        self._open: list[socket.socket] = []
        self.accepted = 0
        self.closed_by_peer = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop:
            with self._lock:
                watched = [self.sock, *self._open]
            ready, _, _ = select.select(watched, [], [], 0.05)
            for s in ready:
                if s is self.sock:
                    conn, _ = self.sock.accept()
                    with self._lock:
                        self._open.append(conn)
                        self.accepted += 1
                    continue
                try:
                    data = s.recv(65536)  # the client's preface is read and ignored
                except OSError:
                    data = b""
                if not data:
                    with self._lock:
                        self._open.remove(s)
                        self.closed_by_peer += 1
                    s.close()

    def open_connections(self) -> int:
        with self._lock:
            return len(self._open)

    def wait_for(self, condition, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition(self):
                return True
            time.sleep(0.02)
        return condition(self)

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        for s in self._open:
            s.close()
        self.sock.close()
