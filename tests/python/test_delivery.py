"""Answers reach the loop that asked for them: through the loop's own
channel, or woken by the relay thread when the loop cannot watch a file
descriptor; loops in several threads at once each get their own answers,
and a closed loop leaves nothing open behind it; an answer for a loop
that has closed meanwhile is reported with the loop's own error."""

import asyncio
import os
import queue
import sys
import threading

import pytest

from conftest import conversion_available, native_module
from server_support import server, toy_fs  # noqa: F401  (fixtures)

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek import errors  # noqa: E402
from tolvek._api import View  # noqa: E402
from tolvek.values import Keyword  # noqa: E402

K = Keyword
SCHEMA = [{K("db/ident"): K("p/name"), K("db/valueType"): K("db.type/string"),
           K("db/cardinality"): K("db.cardinality/one")}]


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that watches no descriptor for others, as a proactor loop."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


LOOPS = {"selector": asyncio.SelectorEventLoop, "without_add_reader": NoReaderLoop}


def run_in(loop_class, coro):
    loop = loop_class()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


async def open_peer(toy):
    peer = await native.connect_local([toy.endpoint], database="people", direct_storage=True)
    report = await peer.transact(SCHEMA)
    return peer, report.basis_t


async def close(peer):
    await peer.close()


async def answers_of_every_kind(peer, basis_t):
    db = await peer.sync()
    # Many at once: their answers come in batches, each to its own future.
    stats = await asyncio.gather(*[db.stats(View.current()) for _ in range(300)])
    assert {s.basis_t for s in stats} == {basis_t}
    # An error raised by the body.
    with pytest.raises(errors.DecodeError) as e:
        await peer.transact({"a": 1})
    assert str(e.value) == "transaction data must be a vector of forms"
    # A cancelled call leaves its future cancelled; the next ones answer.
    cancelled = db.stats(View.current())
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    report = await peer.transact([{K("p/name"): "Ann"}])
    assert (await report.db_after.stats(View.current())).basis_t == report.basis_t
    return report.basis_t


@needs_conversion
@pytest.mark.parametrize("loop_class", LOOPS.values(), ids=LOOPS.keys())
def test_every_kind_of_answer_reaches_its_future(toy_fs, loop_class):  # noqa: F811
    peer, basis_t = run_in(loop_class, open_peer(toy_fs))
    # A second loop after the first has closed, with the same peer.
    basis_t = run_in(loop_class, answers_of_every_kind(peer, basis_t))
    run_in(loop_class, answers_of_every_kind(peer, basis_t))
    run_in(loop_class, close(peer))


@needs_conversion
def test_loops_in_several_threads_get_their_own_answers(toy_fs):  # noqa: F811
    peer, basis_t = run_in(asyncio.SelectorEventLoop, open_peer(toy_fs))

    async def reads(n):
        db = await peer.sync()
        out = []
        for _ in range(n):
            out.append((await db.stats(View.current())).basis_t)
        return out

    results = {}

    def thread(i, loop_class):
        results[i] = run_in(loop_class, reads(300))

    threads = [threading.Thread(target=thread, args=(i, c)) for i, c in enumerate(list(LOOPS.values()) * 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {i: [basis_t] * 300 for i in range(len(threads))}
    run_in(asyncio.SelectorEventLoop, close(peer))


def eventfds():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except OSError:
            pass
    return n


@needs_conversion
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_closed_loops_leave_no_descriptor_open(toy_fs):  # noqa: F811
    peer, _ = run_in(asyncio.SelectorEventLoop, open_peer(toy_fs))

    async def read():
        db = await peer.sync()
        return await db.stats(View.current())

    run_in(asyncio.SelectorEventLoop, read())
    before = eventfds()
    for _ in range(20):
        run_in(asyncio.SelectorEventLoop, read())
    # One left open per loop would be 20 more; the libraries' own threads
    # may open a few meanwhile.
    assert eventfds() < before + 10, (before, eventfds())
    run_in(asyncio.SelectorEventLoop, close(peer))


def test_an_answer_for_a_closed_loop_reports_the_loops_own_error(server, monkeypatch):  # noqa: F811
    server.command("standing DbStats pause 200; stats 7 100 20 5")
    reported = queue.Queue()
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.put(u.exc_value))

    async def connect():
        peer = await native.connect_remote(server.endpoint, database="people")
        return peer, await peer.db()

    peer, db = asyncio.run(connect())

    async def leave_calls_pending():
        return [db.stats(View.current()) for _ in range(5)]

    # asyncio.run closes its loop while the calls are still on the wire.
    pending = asyncio.run(leave_calls_pending())
    failures = [reported.get(timeout=10) for _ in pending]
    assert [(type(e), str(e)) for e in failures] == [(RuntimeError, "Event loop is closed")] * len(pending)
    assert not any(f.done() for f in pending)
    asyncio.run(close(peer))
