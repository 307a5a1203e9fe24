"""Cancelling a local query stops its evaluation: with every worker of the
runtime busy evaluating queries that are then cancelled, a trivial call
answers at once, and the process stops spending CPU on them."""

import asyncio
import os
import resource

import pytest

from conftest import conversion_available, native_module
from server_support import toy_fs  # noqa: F401  (fixture)

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import View  # noqa: E402
from tolvek.values import Keyword as K, Symbol as S  # noqa: E402

# More queries than the runtime has workers (one a core, at least two).
QUERIES = 2 * max(os.cpu_count() or 1, 2)
PEOPLE = 5_000
# Each input row scans the whole database and keeps nothing (no datom's
# value is its own entity): 30,000 rows of 5,000 datoms take about ten
# seconds of CPU per query.
ROWS = 30_000
LONG_QUERY = [K("find"), S("?e"), K("in"), S("$"), [S("?x"), S("...")],
              K("where"), [S("?e"), S("?a"), S("?e")]]
# A call queued behind no query answers in a millisecond or less; one queued
# behind the queries waits seconds, until one of them ends.
PROMPT_S = 2.0
# Once the queries are stopped the process is idle; running on, they would
# keep every core busy.
IDLE_WINDOW_S = 1.0
IDLE_CPU_AT_MOST_S = 0.5


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


@needs_conversion
async def test_cancelled_local_queries_free_the_workers(toy_fs):  # noqa: F811
    peer = await native.connect_local([toy_fs.endpoint], database="people")
    try:
        await peer.transact([{K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
                              K("db/cardinality"): K("db.cardinality/one")}])
        await peer.transact([{K("person/name"): f"p{i}"} for i in range(PEOPLE)])
        db = await peer.db()
        rows = (list(range(ROWS)),)
        pending = [db.query(View.current(), LONG_QUERY, rows) for _ in range(QUERIES)]
        await asyncio.sleep(0.3)
        assert not any(f.done() for f in pending)

        for f in pending:
            f.cancel()
        outcomes = await asyncio.gather(*pending, return_exceptions=True)
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)

        try:
            stats = await asyncio.wait_for(db.stats(View.current()), PROMPT_S)
        except asyncio.TimeoutError:
            pytest.fail(f"stats() still waits after {PROMPT_S} s, behind the cancelled queries")
        assert stats.datom_count > PEOPLE

        before = cpu_seconds()
        await asyncio.sleep(IDLE_WINDOW_S)
        spent = cpu_seconds() - before
        assert spent < IDLE_CPU_AT_MOST_S, f"{spent:.2f} s of CPU in {IDLE_WINDOW_S} s after the cancellation"
    finally:
        await peer.close()
