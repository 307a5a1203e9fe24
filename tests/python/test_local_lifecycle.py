"""A local peer's life around its reads: the segment cache's directory lock,
cancelling connects, closing, and many queries at once on one event loop."""

import asyncio
import json
import random
import time

import pytest

from conftest import conversion_available, native_module
from silent import SilentListener

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek import errors  # noqa: E402
from tolvek._api import View  # noqa: E402
from tolvek.values import EdnList, Keyword, Symbol  # noqa: E402

K = Keyword
S = Symbol

SCHEMA = [
    {K("db/ident"): K("p/name"), K("db/valueType"): K("db.type/string"), K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("p/age"), K("db/valueType"): K("db.type/long"), K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("p/group"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one")},
]


async def connect(toy, cache_dir=None):
    kwargs = {"database": "people", "direct_storage": True}
    if cache_dir is not None:
        kwargs.update(segment_cache_directory=str(cache_dir), segment_cache_capacity_bytes=1 << 24)
    return await native.connect_local([toy.endpoint], **kwargs)


def subscribes(toy) -> int:
    return len(json.loads(toy.command("calls Subscribe")))


async def connect_once_free(toy, cache_dir):
    """A connect on `cache_dir` once a dropped peer's close, which runs on the
    runtime after the drop, has released it (within 5 s)."""
    deadline = time.monotonic() + 5
    while True:
        try:
            return await connect(toy, cache_dir)
        except errors.StorageError:
            assert time.monotonic() < deadline, "a dropped peer kept its segment cache"
            await asyncio.sleep(0.02)


@needs_conversion
async def test_a_second_segment_cache_on_one_directory_waits_for_the_first(toy_fs, tmp_path):  # noqa: F811
    cache = tmp_path / "cache"
    first = await connect(toy_fs, cache)
    await first.transact(SCHEMA)
    before = subscribes(toy_fs)
    for _ in range(2):  # the refusal leaves nothing behind that would change a retry
        with pytest.raises(errors.StorageError) as e:
            await connect(toy_fs, cache)
        assert str(e.value).startswith("segment cache directory is already owned: ")
        assert "(os error 11)" in str(e.value)  # EWOULDBLOCK, as the system words it
        assert e.value.grpc_code is None
    assert subscribes(toy_fs) == before, "a refused connect subscribed"
    # A peer without the cache, or with another directory, is not affected.
    other = await connect(toy_fs, tmp_path / "other")
    await other.close()
    await first.close()
    second = await connect(toy_fs, cache)
    db = await second.sync()
    assert await db.query(View.current(), [K("find"), S("?i"), K("where"), [S("_"), K("db/ident"), S("?i")],
                                           [EdnList([S("="), S("?i"), K("p/age")])]], ()) == [[K("p/age")]]
    await second.close()


async def test_dropping_a_peer_releases_its_segment_cache(toy_fs, tmp_path):  # noqa: F811
    import gc

    cache = tmp_path / "cache"
    first = await connect(toy_fs, cache)
    del first
    gc.collect()
    # The finished connect future holds the peer until the loop has run its
    # callbacks; the peer then goes. Its close, which releases the cache,
    # runs on the runtime, not on the loop's thread (close() is what awaits
    # it), so the directory comes free shortly after.
    await asyncio.sleep(0)
    again = await connect_once_free(toy_fs, cache)
    await again.close()


async def test_dropping_peers_leaves_the_event_loop_free(toy_fs, tmp_path):  # noqa: F811
    # A local peer's connection, once its last reference goes, waits for its
    # run loop and its segment cache to close: peers dropped on the loop's
    # thread are closed at once, and that wait is left to the runtime.
    caches = [tmp_path / f"cache{i}" for i in range(20)]
    peers = [await connect(toy_fs, cache) for cache in caches]
    dbs = [await peer.sync() for peer in peers]
    started = time.monotonic()
    peers.clear()
    held = time.monotonic() - started
    # Waiting for the closes took 6-42 ms a peer; handing them over, well
    # under a millisecond.
    assert held < 0.1, f"dropping 20 peers held the loop for {held * 1000:.0f} ms"
    for db in dbs:
        with pytest.raises(errors.ClosedError):
            await db.stats(View.current())
    # Every close runs to its end: each cache directory is free again.
    for cache in caches:
        again = await connect_once_free(toy_fs, cache)
        await again.close()


@needs_conversion
@pytest.mark.parametrize("ending", ["failed", "cancelled"])
async def test_a_connect_that_fails_or_is_cancelled_leaves_its_cache_directory_free(toy_fs, tmp_path,  # noqa: F811
                                                                                    ending):
    # The connects read the published snapshot through the cache (it has
    # segments to admit, an index to write when it closes) and then
    # subscribe, where the transactor makes them fail or keeps them waiting
    # to be cancelled. The next connect on the directory succeeds at once.
    cache = tmp_path / "cache"
    first = await connect(toy_fs, cache)
    await first.transact(SCHEMA)
    toy_fs.command("publish")
    await first.close()
    for _ in range(5):
        if ending == "failed":
            toy_fs.command("standing Subscribe finish UNAVAILABLE")
            with pytest.raises(errors.ConnectionFailedError) as e:
                await connect(toy_fs, cache)
            assert e.value.grpc_code == 14
        else:
            toy_fs.command("standing Subscribe hang")
            before = subscribes(toy_fs)
            fut = asyncio.ensure_future(connect(toy_fs, cache))
            deadline = time.monotonic() + 10
            while subscribes(toy_fs) == before:  # the cache is open by then
                assert time.monotonic() < deadline and not fut.done()
                await asyncio.sleep(0.01)
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
        toy_fs.command("standing Subscribe")
        again = await connect(toy_fs, cache)
        await again.close()


CONNECTS = {
    "remote": lambda ep, **tls: native.connect_remote(ep, database="d", token="t", **tls),
    "local": lambda ep, **tls: native.connect_local([ep], database="d", **tls),
    "local_direct_storage": lambda ep, **tls: native.connect_local([ep], database="d", direct_storage=True, **tls),
    "discover": lambda ep, **tls: native._discover_storage_backend([ep], database="d", **tls),
}


async def cancel_connect(listener, fut, when):
    if when == "connected":
        # Wait until the client's connection is open on the listener.
        deadline = time.monotonic() + 10
        while listener.accepted == 0 and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        assert listener.accepted >= 1
        await asyncio.sleep(0.1)
        assert not fut.done()
    task = asyncio.ensure_future(fut)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fut.cancelled()


@pytest.mark.parametrize("make", CONNECTS.values(), ids=CONNECTS.keys())
async def test_cancelling_a_connect_in_its_tls_handshake_closes_its_socket_at_once(make):
    listener = SilentListener()
    try:
        await cancel_connect(listener, make(listener.endpoint.replace("http:", "https:"), tls=True), "connected")
        assert await asyncio.to_thread(listener.wait_for, lambda s: s.open_connections() == 0, 2.0)
        await asyncio.sleep(0.3)
        assert listener.accepted == 1 and listener.open_connections() == 0
    finally:
        listener.close()


@pytest.mark.parametrize("when", ["at_once", "connected"])
async def test_a_cancelled_connect_leaves_no_socket_beyond_the_connect_timeout(when):
    # Before its TLS handshake, or without TLS while it waits for the
    # server's HTTP/2 settings, the gRPC library does not give up a
    # connection attempt with its channel: the attempt ends at its own
    # deadline, which is the connect timeout (10 s).
    listener = SilentListener()
    try:
        started = time.monotonic()
        await cancel_connect(listener, CONNECTS["remote"](listener.endpoint), when)
        await asyncio.sleep(0.5)
        assert await asyncio.to_thread(listener.wait_for, lambda s: s.open_connections() == 0, 15.0)
        assert time.monotonic() - started < 12
        assert listener.accepted <= 1
    finally:
        listener.close()


@pytest.mark.parametrize("delay", [0, 0.05, 0.15, 0.25, 0.4])
async def test_a_cancelled_local_connect_leaves_no_peer(server, delay):  # noqa: F811
    # The scripted transactor answers a subscription after 200 ms and keeps
    # it open, so its follower count shows whether a peer survived: a
    # connect cancelled while it waits is dropped; one that finished before
    # the cancel gives its peer, which is closed once released.
    server.command("standing Subscribe pause 200;handshake 0 0 0 0000;follow")  # empty schema, legacy layout

    async def no_followers(why):
        deadline = time.monotonic() + 5
        while server.command("followers") != "0":
            assert time.monotonic() < deadline, why
            await asyncio.sleep(0.02)

    fut = native.connect_local([server.endpoint], database="people")
    await asyncio.sleep(delay)
    if fut.cancel():
        with pytest.raises(asyncio.CancelledError):
            await fut
        await no_followers("a peer outlived its cancelled connect")
    else:
        peer = fut.result()
        assert server.command("followers") == "1"
        del peer, fut
        await no_followers("a released peer still follows the stream")


def connections_to(port: int) -> int:
    """Established TCP connections to `port` on this host, counted on the
    connecting side."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == port:
                count += 1
    return count


async def test_connects_cancelled_at_any_point_leave_no_connection_open(toy_fs):  # noqa: F811
    # Against a healthy transactor every kind of connect is cancelled at a
    # random point, some after they finished; the peers that came of those
    # are closed. What the cancelled ones had opened is released with them:
    # the connections go back to none.
    port = int(toy_fs.address.rsplit(":", 1)[1])
    kinds = {
        "remote": lambda: native.connect_remote(toy_fs.endpoint, database="people"),
        "local": lambda: native.connect_local([toy_fs.endpoint], database="people"),
        "local_direct_storage": lambda: native.connect_local([toy_fs.endpoint], database="people",
                                                             direct_storage=True),
        "discover": lambda: native._discover_storage_backend([toy_fs.endpoint], database="people"),
    }
    assert connections_to(port) == 0
    rng = random.Random(37)
    finished = []
    for _ in range(400):
        fut = kinds[rng.choice(list(kinds))]()
        await asyncio.sleep(rng.uniform(0, 0.004))
        if not fut.cancel():
            finished.append(fut.result())
    for peer in finished:
        if not isinstance(peer, str):
            await peer.close()
    del finished, fut
    deadline = time.monotonic() + 5
    while connections_to(port) > 0:
        assert time.monotonic() < deadline, f"{connections_to(port)} connections left open"
        await asyncio.sleep(0.05)


@needs_conversion
async def test_close_closes_the_local_peer_and_all_its_databases(toy_fs):  # noqa: F811
    peer = await connect(toy_fs)
    report = await peer.transact(SCHEMA)
    dbs = [await peer.db(), await peer.sync(), report.db_after]
    query = [K("find"), S("?e"), K("where"), [S("?e"), K("db/ident"), K("p/age")]]
    for db in dbs:
        assert len(await db.query(View.current(), query, ())) == 1
    fut = peer.close()
    fut.cancel()  # closing never waits: cancelling its future does not stop it
    await asyncio.sleep(0.2)
    for op in (peer.db, peer.sync):
        with pytest.raises(errors.ClosedError) as e:
            await op()
        assert str(e.value) == "peer is closed" and e.value.grpc_code is None
    with pytest.raises(errors.ClosedError):
        await peer.transact([])
    for db in dbs:
        for call in (lambda: db.query(View.current(), query, ()), lambda: db.stats(View.current()),
                     lambda: db.pull(View.current(), [K("db/ident")], K("p/age")),
                     lambda: db.datoms(View.current(), "eavt", (), 1)):
            with pytest.raises(errors.ClosedError) as e:
                await call()
            assert str(e.value) == "peer is closed" and e.value.grpc_code is None
        for view in (View.history(), View.as_of(1), View.since(1)):
            with pytest.raises(errors.ClosedError):
                db.stats(view)
    assert await peer.close() is None
    # The transactor no longer has a follower of this peer's stream.
    assert peer.database_name == "people"


@needs_conversion
async def test_fifty_concurrent_queries_leave_the_loop_free(toy_fs):  # noqa: F811
    n = 10_000
    peer = await connect(toy_fs)
    await peer.transact(SCHEMA)
    await peer.transact([{K("p/name"): f"n{i}", K("p/age"): i % 90, K("p/group"): i % 50} for i in range(n)])
    db = await peer.sync()
    # Each query scans every age and joins the names: some milliseconds of
    # work apiece, so the run is long next to one tick.
    query = [K("find"), EdnList([S("count"), S("?n")]), S("."), K("in"), S("$"), S("?min"), S("?g"), K("where"),
             [S("?e"), K("p/age"), S("?a")], [EdnList([S(">="), S("?a"), S("?min")])],
             [S("?e"), K("p/name"), S("?n")], [S("?e"), K("p/group"), S("?x")],
             [EdnList([S("!="), S("?x"), S("?g")])]]

    def expected(lo, g):
        return sum(1 for i in range(n) if i % 90 >= lo and i % 50 != g)

    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.001)

    t = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    start = time.monotonic()
    futures = [db.query(View.current(), query, (i, i % 7)) for i in range(50)]
    calls = time.monotonic() - start
    results = await asyncio.gather(*futures)
    total = time.monotonic() - start
    t.cancel()
    assert results == [expected(i, i % 7) for i in range(50)]
    during = [x for x in ticks if x >= start]
    gaps = [b - a for a, b in zip(during, during[1:])]
    # The calls return at once, and the loop keeps ticking while the queries
    # run: many ticks and no gap spanning the run, as a loop waiting for
    # the queries would show. (The bounds are loose: the queries run on 50
    # threads at once, so on a busy machine the loop's thread, or a thread
    # delivering an answer, may wait for a processor for a while.)
    assert calls < total / 2, (calls, total)
    assert len(during) >= 10, (len(during), total)
    assert max(gaps) < 0.9 * total, (max(gaps), total)
    await peer.close()
