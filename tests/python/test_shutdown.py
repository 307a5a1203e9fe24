"""The interpreter ending, and forking, while the module has work under way:
each case runs in a fresh interpreter that must end on its own, with exit
status 0 and no fatal error, well within the time-out."""

import subprocess
import sys
import textwrap

import pytest

from conftest import native_module

native_module()

PRELUDE = textwrap.dedent(
    """
    import asyncio, atexit, os, socket, sys
    import tolvek._tolvek_postgres as native
    from tolvek._api import View
    from tolvek import errors

    TOY, SCRIPTED = sys.argv[1], sys.argv[2]
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # never accepted: a connect to it never completes
    SILENT = "http://127.0.0.1:%d" % silent.getsockname()[1]
    keep = []
    """
)

CASES = {
    # Connects that can never finish, left pending when the loop ends.
    "pending_connects": """
        async def main():
            keep.append(native.connect_remote(SILENT, database="d"))
            keep.append(native.connect_local([SILENT], database="d"))
            keep.append(native.connect_local([SILENT], database="d", direct_storage=True))
            await asyncio.sleep(0.2)
        asyncio.run(main())
    """,
    # An open local peer and its database, never closed.
    "open_local_peer": """
        async def main():
            peer = await native.connect_local([TOY], database="people", direct_storage=True)
            keep.append(peer)
            keep.append(await peer.sync())
        asyncio.run(main())
    """,
    # Calls in flight on a remote peer (the server never answers them).
    "calls_in_flight": """
        async def main():
            peer = await native.connect_remote(SCRIPTED, database="people")
            db = await peer.db()
            keep.extend([peer, db] + [db.stats(View.current()) for _ in range(20)])
            await asyncio.sleep(0.2)
        asyncio.run(main())
    """,
    # Answers arriving while the interpreter is finalising.
    "answers_during_exit": """
        async def main():
            peer = await native.connect_local([TOY], database="people", direct_storage=True)
            db = await peer.sync()
            keep.extend([peer, db] + [db.stats(View.current()) for _ in range(300)])
        asyncio.run(main())
    """,
    # sys.exit from inside the running loop, the peer still open.
    "exit_inside_the_loop": """
        async def main():
            peer = await native.connect_local([TOY], database="people")
            db = await peer.db()
            db.stats(View.current())
            sys.exit(0)
        asyncio.run(main())
    """,
    # An atexit hook registered after the import closes the peer; atexit
    # hooks run last-registered first, so the module is still usable.
    "close_in_atexit": """
        loop = asyncio.new_event_loop()
        async def connect():
            return await native.connect_local([TOY], database="people")
        peer = loop.run_until_complete(connect())
        def close():
            async def close_peer():
                await peer.close()
            loop.run_until_complete(close_peer())
            print("closed", flush=True)
        atexit.register(close)
    """,
}


@pytest.fixture
def servers(toy_fs, server):  # noqa: F811
    server.command("standing DbStats hang")
    return toy_fs.endpoint, server.endpoint


def run(script: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=60)


def assert_clean(r: subprocess.CompletedProcess) -> None:
    assert r.returncode == 0, r.stderr
    for bad in ("Fatal Python error", "terminate called", "Segmentation", "Aborted", "Traceback"):
        assert bad not in r.stderr, r.stderr


@pytest.mark.parametrize("case", CASES)
def test_the_interpreter_exits_cleanly_with_work_under_way(servers, case):
    r = run(PRELUDE + textwrap.dedent(CASES[case]), *servers)
    assert_clean(r)
    if case == "close_in_atexit":
        assert r.stdout.strip() == "closed"


def test_operations_started_after_the_module_shut_down_raise(servers):
    # A hook registered before the import runs after the module's own: the
    # runtime no longer answers, so a call must fail rather than wait.
    script = textwrap.dedent(
        """
        import asyncio, atexit, sys

        def late():
            async def go():
                try:
                    await native.connect_local([sys.argv[1]], database="people")
                except RuntimeError as e:
                    print("refused:", e, flush=True)
            asyncio.run(go())
        atexit.register(late)
        import tolvek._tolvek_postgres as native
        """
    )
    r = run(script, *servers)
    assert_clean(r)
    assert r.stdout.startswith("refused: "), r.stdout


FORK_SCRIPT = PRELUDE + textwrap.dedent(
    """
    async def parent():
        peer = await native.connect_local([TOY], database="people", direct_storage=True)
        return peer, await peer.sync()

    peer, db = asyncio.run(parent())
    pid = os.fork()
    if pid == 0:
        async def child():
            for call in (lambda: db.stats(View.current()), lambda: db.query(View.current(), [], ()),
                         peer.db, peer.sync, peer.close, lambda: peer.transact([]),
                         lambda: native.connect_remote(SCRIPTED, database="d")):
                try:
                    call()
                except RuntimeError as e:
                    assert "forked child" in str(e), e
                else:
                    raise AssertionError("no RuntimeError")
        asyncio.run(child())
        # A normal exit: the peer and database objects the child inherited
        # are released during its shutdown.
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    # The parent's peer still works after the fork.
    async def after():
        return await db.stats(View.current())
    stats = asyncio.run(after())
    print(os.waitstatus_to_exitcode(status), stats.basis_t >= 0)
    """
)


def test_a_forked_child_raises_and_exits_while_the_parent_goes_on(servers):
    r = run(FORK_SCRIPT, *servers)
    assert_clean(r)
    assert r.stdout.split() == ["0", "True"]


# The parent opens the peers `OPEN` names, then forks; the child ends with
# sys.exit (its interpreter releasing the inherited objects) and must be gone
# well within the deadline, while the parent's peers go on answering.
FORK_EXIT_SCRIPT = PRELUDE + textwrap.dedent(
    """
    import signal, time
    OPEN = sys.argv[3].split("+")

    async def open_peers():
        dbs = []
        if "remote" in OPEN:
            remote = await native.connect_remote(SCRIPTED, database="people")
            keep.append(remote)
            dbs.append(await remote.db())
        if "local" in OPEN:
            local = await native.connect_local([TOY], database="people", direct_storage=True)
            keep.append(local)
            dbs.append(await local.sync())
        return dbs

    def wait_for_child(pid):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    async def stats(dbs):
        return [(await db.stats(View.current())).basis_t >= 0 for db in dbs]

    dbs = asyncio.run(open_peers())
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    code = wait_for_child(pid)
    answers = asyncio.run(stats(dbs))
    print(code, *answers)
    """
)

FORK_EXIT_CASES = {
    "remote": ["0", "True"],
    "remote+local": ["0", "True", "True"],
}


@pytest.mark.parametrize("opened", FORK_EXIT_CASES)
def test_a_forked_child_exits_whatever_its_parent_has_open(toy_fs, server, opened):  # noqa: F811
    server.command("standing DbStats stats 7 100 20 5")
    r = run(FORK_EXIT_SCRIPT, toy_fs.endpoint, server.endpoint, opened)
    assert_clean(r)
    assert r.stdout.split() == FORK_EXIT_CASES[opened]


# A child forked while the parent's calls are in flight inherits their
# futures. However it ends, the child must be gone within the deadline, and
# every call of the parent must answer as if no fork had happened: a future
# the child cancels (asyncio's clean-up after sys.exit cancels the tasks
# awaiting them) belongs to the parent's operation.
FORK_IN_FLIGHT_SCRIPT = PRELUDE + textwrap.dedent(
    """
    import signal, time
    EXIT = sys.argv[3]

    async def child_exit_code(pid):
        # Polled on the loop's timers: the child closing its copy of the loop
        # unregisters the loop's self-pipe from the epoll instance they
        # share, so nothing here may rely on call_soon_threadsafe.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            await asyncio.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    async def main():
        peer = await native.connect_remote(SCRIPTED, database="people")
        db = await peer.db()

        async def basis():
            return (await db.stats(View.current())).basis_t

        outcomes = []
        for _ in range(3):
            calls = [asyncio.create_task(basis()) for _ in range(20)]
            await asyncio.sleep(0.05)  # the calls are on the wire
            pid = os.fork()
            if pid == 0:
                if EXIT == "sys.exit":
                    sys.exit(0)
                if EXIT == "cancel+_exit":
                    for call in calls:
                        call.cancel()
                    await asyncio.sleep(0)
                    await asyncio.sleep(0)
                os._exit(0)
            code = await child_exit_code(pid)
            answers = await asyncio.gather(*calls, return_exceptions=True)
            outcomes.append((code, sorted(set(map(repr, answers)))))
        print(outcomes)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("exit_by", ["sys.exit", "cancel+_exit", "_exit"])
def test_a_child_forked_with_calls_in_flight_leaves_them_to_the_parent(server, exit_by):
    server.command("standing DbStats pause 300; stats 7 100 20 5")
    r = run(FORK_IN_FLIGHT_SCRIPT, "unused", server.endpoint, exit_by)
    assert_clean(r)
    assert r.stdout.strip() == repr([(0, ["7"])] * 3)
