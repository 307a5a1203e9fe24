"""Operations that need no network answer while thousands of calls wait on
servers that never answer, and the pending calls hold no threads."""

import asyncio
import os
import resource
import socket
import time

import pytest

from conftest import conversion_available, native_module
from server_support import ServerProcess, toy_fs  # noqa: F401  (fixture)
from silent import SilentListener

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import DbStats, View  # noqa: E402
from tolvek.values import Keyword as K, Symbol  # noqa: E402

PENDING = 10_000
# Far below what a queue behind the pending calls takes (seconds), far above
# what an unqueued call takes (well under a millisecond).
BOUND_S = 2.0


@needs_conversion
async def test_local_work_answers_while_remote_calls_hang(server, toy_fs):  # noqa: F811
    remote = await native.connect_remote(server.endpoint, database="people", token="t0k")
    local = await native.connect_local([toy_fs.endpoint], database="people")
    await local.transact([{K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
                           K("db/cardinality"): K("db.cardinality/one")}])
    await local.transact([{K("person/name"): "Ann"}])
    server.command("standing DbStats hang")
    remote_db = await remote.db()
    pending = [remote_db.stats(View.current()) for _ in range(PENDING)]
    await asyncio.sleep(0.5)
    assert not any(f.done() for f in pending)

    # None of these waits on the network: none waits behind the pending calls.
    assert (await asyncio.wait_for(remote.db(), BOUND_S)).database_name == "people"
    local_db = await asyncio.wait_for(local.db(), BOUND_S)
    query = [K("find"), Symbol("?n"), K("where"), [Symbol("?e"), K("person/name"), Symbol("?n")]]
    assert await asyncio.wait_for(local_db.query(View.current(), query, ()), BOUND_S) == [["Ann"]]
    stats = await asyncio.wait_for(local_db.stats(View.current()), BOUND_S)
    assert stats.basis_t > 0

    # Cancelling the pending calls ends them, and the peer answers again.
    for f in pending:
        f.cancel()
    outcomes = await asyncio.wait_for(asyncio.gather(*pending, return_exceptions=True), BOUND_S)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    server.command("standing DbStats stats 1 2 3 4")
    assert await asyncio.wait_for(remote_db.stats(View.current()), 10) == DbStats(1, 2, 3, 4)
    await remote.close()
    await local.close()


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


# A bound on the process's threads that no number of pending calls may
# pass: the runtime's workers (one a core) and blocking pool (16), the gRPC
# library's own threads, the module's relay and release threads, the
# interpreter's and the silent listener's. A thread per pending call would
# pass it many times.
THREADS_AT_MOST = 100 + 2 * (os.cpu_count() or 1)
# An answer that is queued behind none of the pending calls takes a
# millisecond or less on a quiet machine; one queued behind them took
# seconds (9 s for 600 pending on the old thread-per-call runtime). The
# bound sits between the two, with room for a loaded CI machine, where a
# prompt call once took 0.52 s.
PROMPT_S = 1.0
# Each of connect_remote, connect_local and storage discovery to a listener
# that never speaks; every other pending call waits on a server that never
# answers.
SILENT_CONNECTS = 100


async def prompt(awaitable):
    """The awaited value, which must arrive within PROMPT_S."""
    started = time.monotonic()
    value = await asyncio.wait_for(awaitable, 10)
    assert time.monotonic() - started < PROMPT_S
    return value


@needs_conversion
async def test_pending_calls_of_every_kind_hold_no_threads(server, toy_fs):  # noqa: F811
    healthy = ServerProcess()
    listener = SilentListener()
    pending = []
    try:
        healthy.command("standing DbStats stats 1 2 3 4")
        remote = await native.connect_remote(server.endpoint, database="people", token="t0k")
        remote_db = await remote.db()
        local = await native.connect_local([toy_fs.endpoint], database="people")
        await local.transact([{K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
                               K("db/cardinality"): K("db.cardinality/one")}])
        await local.transact([{K("person/name"): "Ann"}])
        for path in ("DbStats", "Query", "Pull", "Datoms", "PeerTransact"):
            server.command(f"standing {path} hang")
        for path in ("Transact", "Sync"):
            toy_fs.command(f"standing {path} hang")

        name_query = [K("find"), Symbol("?n"), K("where"), [Symbol("?e"), K("person/name"), Symbol("?n")]]
        silent = listener.endpoint
        connects = {
            "connect_remote": lambda: native.connect_remote(silent, database="people"),
            "connect_local": lambda: native.connect_local([silent], database="people"),
            "discovery": lambda: native._discover_storage_backend([silent], database="people"),
        }
        waits = {
            "remote stats": lambda: remote_db.stats(View.current()),
            "remote query": lambda: remote_db.query(View.current(), name_query, ()),
            "remote pull": lambda: remote_db.pull(View.current(), [K("person/name")], 1),
            "remote datoms": lambda: remote_db.datoms(View.current(), "eavt", (), 0),
            "remote transact": lambda: remote.transact([{K("person/name"): "Bo"}]),
            "local transact": lambda: local.transact([{K("person/name"): "Cy"}]),
            "local sync": lambda: local.sync(),
        }
        each = (PENDING - SILENT_CONNECTS * len(connects)) // len(waits)
        started = time.monotonic()
        for make in waits.values():
            pending.extend(make() for _ in range(each))
        for make in connects.values():
            pending.extend(make() for _ in range(SILENT_CONNECTS))
        # Starting the calls is work of its own for the runtime's workers
        # (each opens its gRPC call or connect); a first answer shows it
        # done, however loaded the machine.
        await asyncio.wait_for(local.db(), 30)
        await asyncio.sleep(0.2)
        started_s = time.monotonic() - started
        assert not [f for f in pending if f.done()]
        assert thread_count() < THREADS_AT_MOST

        # None of these waits behind the pending calls.
        local_db = await prompt(local.db())
        assert await prompt(local_db.query(View.current(), name_query, ())) == [["Ann"]]
        assert (await prompt(local_db.stats(View.current()))).basis_t > 0
        assert (await prompt(remote.db())).database_name == "people"
        fresh = await prompt(native.connect_remote(healthy.endpoint, database="people"))
        assert await prompt((await prompt(fresh.db())).stats(View.current())) == DbStats(1, 2, 3, 4)
        await prompt(fresh.close())
        fresh_local = await prompt(native.connect_local([toy_fs.endpoint], database="people"))
        await prompt(fresh_local.close())
        # Closing a peer does not wait for the calls pending on it.
        await prompt(remote.close())
        assert not [f for f in pending if f.done()]
        assert thread_count() < THREADS_AT_MOST

        # Cancelling ends every pending call at once.
        for f in pending:
            f.cancel()
        outcomes = await asyncio.wait_for(asyncio.gather(*pending, return_exceptions=True), BOUND_S)
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
        pending.clear()
        # The transactor's calls were cancelled, not wedged: it answers again.
        toy_fs.command("standing Transact")
        toy_fs.command("standing Sync")
        report = await asyncio.wait_for(local.transact([{K("person/name"): "Di"}]), 10)
        synced = await asyncio.wait_for(local.sync(), 10)
        assert (await synced.stats(View.current())).basis_t >= report.basis_t
        await local.close()
        print(f"{PENDING} calls pending {started_s:.2f} s after the first; threads {thread_count()}")
    finally:
        for f in pending:
            f.cancel()
        listener.close()
        healthy.close()


# Connects to a listener that accepts and never speaks, started at once:
# each one's start builds a gRPC channel and opens its socket, some hundreds
# of microseconds of the library's work apiece.
BURST = 2000
# A call queued behind the start of the whole burst took 0.6 to 1.9 s; one
# that is not answers in a millisecond or less on a quiet machine, and took
# 50 ms at most on one whose load average was six times its cores.
BURST_BOUND_S = 0.2


def never_accepting_listener() -> socket.socket:
    """A loopback socket whose backlog takes every connection of the burst;
    nothing ever accepts or answers them."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(BURST)
    return sock


@pytest.mark.parametrize("kind", ["connect_remote", "connect_local", "discovery"])
async def test_a_burst_of_connects_holds_up_no_unrelated_call(toy_fs, kind):  # noqa: F811
    # Every connect of the burst holds a socket.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = BURST + 1024
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"{BURST} sockets need more open files than the limit of {hard}")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    listener = never_accepting_listener()
    silent = f"http://127.0.0.1:{listener.getsockname()[1]}"
    connects = {
        "connect_remote": lambda: native.connect_remote(silent, database="people"),
        "connect_local": lambda: native.connect_local([silent], database="people"),
        "discovery": lambda: native._discover_storage_backend([silent], database="people"),
    }
    pending = []
    try:
        local = await native.connect_local([toy_fs.endpoint], database="people")
        db = await local.db()
        await db.stats(View.current())  # the value's statistics are built once, here
        pending = [connects[kind]() for _ in range(BURST)]
        started = time.monotonic()
        stats = await asyncio.wait_for(db.stats(View.current()), 10)
        took = time.monotonic() - started
        assert not [f for f in pending if f.done()]
        assert stats.basis_t == 0
        assert took < BURST_BOUND_S, f"stats took {took * 1000:.0f} ms behind {BURST} starting connects"
        await local.close()
    finally:
        for f in pending:
            f.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        listener.close()
