"""The standalone test server (tests/support, `tolvek_test_server`) driven
through its control line protocol: one command a line on stdin, one answer
line on stdout."""

from __future__ import annotations

import os
import subprocess
import uuid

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


def pg_conninfo() -> str:
    """The libpq connection string of the throwaway PostgreSQL server that
    scripts/pg-cluster started (TOLVEK_TEST_PG_ENV names its env file), or
    TOLVEK_TEST_PG itself; a skip without one (a failure when
    TOLVEK_REQUIRE_PG=1)."""
    direct = os.environ.get("TOLVEK_TEST_PG")
    if direct:
        return direct
    env = os.environ.get("TOLVEK_TEST_PG_ENV")
    if env and os.path.exists(env):
        prefix = "export TOLVEK_TEST_PG='"
        with open(env) as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith(prefix) and line.endswith("'"):
                    return line[len(prefix):-1]
    if os.environ.get("TOLVEK_REQUIRE_PG") == "1":
        pytest.fail("no PostgreSQL server (TOLVEK_TEST_PG_ENV)")
    pytest.skip("no PostgreSQL server (TOLVEK_TEST_PG_ENV)")


@pytest.fixture
def toy_pg():
    """A toy transactor publishing to PostgreSQL; its database has a name of
    its own (`database` attribute) so tests never share a root."""
    database = "people-" + uuid.uuid4().hex[:12]
    s = ServerProcess("--toy", "--database", database, "--postgres", pg_conninfo())
    s.database = database
    yield s
    s.close()
