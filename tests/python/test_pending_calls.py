"""Operations that need no network answer while hundreds of remote calls
wait on a peer server that never answers."""

import asyncio

import pytest

from conftest import conversion_available, native_module
from server_support import toy_fs  # noqa: F401  (fixture)

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import DbStats, View  # noqa: E402
from tolvek.values import Keyword as K, Symbol  # noqa: E402

PENDING = 600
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
