"""A remote peer end to end against the test server's scripted peer server."""

import asyncio
import gc
import socket
from datetime import datetime, timezone

import pytest

from conftest import conversion_available, native_module

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek import errors  # noqa: E402
from tolvek._api import DbStats, View  # noqa: E402

DESCRIPTIONS = {
    1: "The operation was cancelled",
    2: "Unknown error",
    3: "Client specified an invalid argument",
    4: "Deadline expired before operation could complete",
    5: "Some requested entity was not found",
    6: "Some entity that we attempted to create already exists",
    7: "The caller does not have permission to execute the specified operation",
    8: "Some resource has been exhausted",
    9: "The system is not in a state required for the operation's execution",
    10: "The operation was aborted",
    11: "Operation was attempted past the valid range",
    12: "Operation is not implemented or not supported",
    13: "Internal error",
    14: "The service is currently unavailable",
    15: "Unrecoverable data loss or corruption",
    16: "The request does not have valid authentication credentials",
}

CLASSES = {
    1: errors.ProtocolError,
    2: errors.ProtocolError,
    3: errors.QueryError,
    4: errors.ConnectionFailedError,
    5: errors.ProtocolError,
    6: errors.ProtocolError,
    7: errors.PermissionDeniedError,
    8: errors.FuelExhaustedError,
    9: errors.TransactionError,
    10: errors.TransactionError,
    11: errors.ProtocolError,
    12: errors.ProtocolError,
    13: errors.ProtocolError,
    14: errors.ConnectionFailedError,
    15: errors.ProtocolError,
    16: errors.AuthenticationError,
}


async def connect(server):
    peer = await native.connect_remote(server.endpoint, database="people", token="t0k")
    assert isinstance(peer, native._PeerBackend)
    assert peer.database_name == "people"
    return peer


async def test_stats_through_the_peer_server(server):
    peer = await connect(server)
    server.command("script DbStats stats 7 100 20 5")
    db = await peer.db()
    assert isinstance(db, native._DbBackend)
    assert db.database_name == "people"
    stats = await db.stats(View.current())
    assert stats == DbStats(7, 100, 20, 5)
    assert type(stats) is DbStats
    await peer.close()


@pytest.mark.parametrize("code", range(1, 17))
async def test_status_codes_become_the_right_exception(server, code):
    peer = await connect(server)
    server.command(f"script DbStats finish {code} boom")
    db = await peer.db()
    with pytest.raises(errors.TolvekError) as e:
        await db.stats(View.current())
    assert type(e.value) is CLASSES[code]
    assert e.value.grpc_code == code
    assert str(e.value) == f"code: '{DESCRIPTIONS[code]}', message: \"boom\""
    await peer.close()


@needs_conversion
async def test_transact_report(server):
    peer = await connect(server)
    server.command("script PeerTransact transact 3 4 1700000000123 b=100 a=101 B=102")
    report = await peer.transact([[":db/add", "a", ":person/name", "Ann"]])
    assert report.basis_before == 3
    assert report.basis_t == 4
    assert list(report.tempids.items()) == [("B", 102), ("a", 101), ("b", 100)]
    assert report.tx_instant == datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc)
    assert report.tx_instant.utcoffset().total_seconds() == 0
    assert isinstance(report.db_after, native._DbBackend)
    await peer.close()


@needs_conversion
async def test_transact_needs_a_vector_even_on_a_closed_peer(server):
    peer = await connect(server)
    await peer.close()
    with pytest.raises(errors.DecodeError) as e:
        await peer.transact({"a": 1})
    assert str(e.value) == "transaction data must be a vector of forms"
    assert e.value.grpc_code is None
    assert server.command("calls PeerTransact") == "[]"


@needs_conversion
async def test_close_closes_every_database_handle(server):
    peer = await connect(server)
    db = await peer.db()
    assert await peer.close() is None
    assert await peer.close() is None
    for op in (peer.db, peer.sync):
        with pytest.raises(errors.ClosedError) as e:
            await op()
        assert str(e.value) == "peer is closed" and e.value.grpc_code is None
    with pytest.raises(errors.ClosedError):
        await peer.transact([])
    # "current" passes the call and fails on await ...
    fut = db.stats(View.current())
    with pytest.raises(errors.ClosedError):
        await fut
    # ... other views read the closed handle at the call.
    with pytest.raises(errors.ClosedError):
        db.stats(View.as_of(3))
    assert db.database_name == "people"
    assert peer.database_name == "people"


async def test_dropping_the_peer_closes_its_databases(server):
    peer = await connect(server)
    db = await peer.db()
    del peer
    gc.collect()
    with pytest.raises(errors.ClosedError):
        await db.stats(View.current())


async def test_a_close_future_never_awaited_still_closes(server):
    peer = await connect(server)
    db = await peer.db()
    peer.close()
    await asyncio.sleep(0.2)
    with pytest.raises(errors.ClosedError):
        await db.stats(View.current())


async def test_view_and_index_checks_at_call_time(server):
    peer = await connect(server)
    db = await peer.db()
    with pytest.raises(ValueError) as e:
        db.stats(View("as-of", 3))
    assert str(e.value) == "unknown database view: as-of"
    with pytest.raises(OverflowError):
        db.stats(View("as_of", -1))

    class NoValue:
        kind = "current"

    with pytest.raises(AttributeError):
        db.stats(NoValue())
    with pytest.raises(ValueError) as e:
        db.datoms(View.current(), "EAVT", (), 10)
    assert str(e.value) == "unknown datom index: EAVT"
    with pytest.raises(OverflowError) as e:
        db.datoms(View.current(), "eavt", (), -1)
    assert "while processing 'limit'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        db.query(View.current(), [], [])
    assert "while processing 'args'" in e.value.__notes__
    with pytest.raises(OverflowError):
        db.query(View.current(), [], (), fuel=-1)
    await peer.close()


class RaisingValue:
    """An index object whose `value` lookup raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def value(self):
        raise self.exc


@pytest.mark.parametrize(
    "exc, raised, text",
    [
        (RuntimeError("index broke"), RuntimeError, "index broke"),
        (KeyError("k"), KeyError, "'k'"),
        # Only a missing `value` falls back to the object itself, which is no str.
        (AttributeError("value"), TypeError, None),
    ],
)
async def test_an_index_value_lookup_error_reaches_the_caller(server, exc, raised, text):
    peer = await connect(server)
    db = await peer.db()
    with pytest.raises(raised) as e:
        db.datoms(View.current(), RaisingValue(exc), (), 10)
    if text is not None:
        assert str(e.value) == text
    await peer.close()


async def test_cancelling_an_operation_cancels_its_call(server):
    peer = await connect(server)
    server.command("script DbStats hang")
    db = await peer.db()
    fut = db.stats(View.current())
    await asyncio.sleep(0.3)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    # The peer answers the next call: the hung call was given up.
    server.command("script DbStats stats 1 2 3 4")
    assert await db.stats(View.current()) == DbStats(1, 2, 3, 4)
    await peer.close()


async def test_cancelling_a_connect_to_a_silent_listener_closes_the_socket():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    try:
        fut = native.connect_remote(f"http://127.0.0.1:{port}", database="d")
        await asyncio.sleep(0.3)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        assert fut.cancelled()
    finally:
        listener.close()


async def test_fifty_concurrent_calls_leave_the_loop_free(server):
    peer = await connect(server)
    server.command("standing DbStats pause 200;stats 9 8 7 6")
    db = await peer.db()
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    t = asyncio.create_task(ticker())
    results = await asyncio.gather(*(db.stats(View.current()) for _ in range(50)))
    t.cancel()
    assert results == [DbStats(9, 8, 7, 6)] * 50
    assert ticks >= 10
    await peer.close()
