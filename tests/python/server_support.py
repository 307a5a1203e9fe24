"""The standalone test server (tests/support, `tolvek_test_server`) driven
through its control line protocol: one command a line on stdin, one answer
line on stdout."""

from __future__ import annotations

import os
import subprocess

import pytest


class ServerProcess:
    def __init__(self, *args: str) -> None:
        path = os.environ.get("TOLVEK_TEST_SERVER")
        if not path:
            pytest.skip("TOLVEK_TEST_SERVER is not set")
        self.proc = subprocess.Popen(
            [path, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "listening", first
        self.address = first[1]
        # What a client connects to: a URI (the server prints host:port).
        self.endpoint = self.address if "://" in self.address or self.address.startswith("unix:") else (
            "http://" + self.address
        )

    def command(self, line: str) -> str:
        """Runs one command; the answer after "ok" (fails on "error")."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        assert answer.startswith("ok"), f"{line!r} -> {answer!r}"
        return answer[3:]

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.terminate()
                self.proc.wait(timeout=10)


@pytest.fixture
def server():
    s = ServerProcess()
    yield s
    s.close()


@pytest.fixture
def toy_fs(tmp_path):
    s = ServerProcess("--toy", "--database", "people", "--data-dir", str(tmp_path / "data"))
    yield s
    s.close()
