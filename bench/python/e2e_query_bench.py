#!/usr/bin/env python3
"""The local query benchmark's queries run through Python end to end.

Runs the six queries of bench/client/local_query_bench.cc (the BM_Local*
pairs) through the installed `tolvek` package against a local peer: the
arguments are converted from Python objects, the query runs on the peer's
database, and the result comes back as Python objects through an asyncio
future. The database is the benchmark workload (20,000 entities, 100,000
datoms: :b/name unique, :b/age, :b/score, :b/group of 50, a :b/friend ring),
transacted through a toy transactor (tolvek_test_server --toy) and loaded by
a fresh peer from the published snapshot.

    bench/python/e2e_query_bench.py --server BUILD/tests/support/tolvek_test_server \\
        [--cpp-json local_query_bench.json] [--min-time 1.0]

--cpp-json takes the output of
    tolvek_client_bench --benchmark_filter=BM_Local --benchmark_format=json
(a Release build) and prints the ratio Python / C++ next to each query.
--per-row adds large results (20,000 rows of ids, ids and ages, ids and
names) each beside the count of the same rows: what a result row costs
beyond finding it; "lists only" beside it is what the interpreter takes to
make (and later free) the same rows' lists around values it already has.
Also printed: a `stats` round trip (the fixed cost of one awaited call), the
cost per call of 100 `stats` calls awaited together, and the conversion of
each result alone (`_roundtrip`, both directions).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import tolvek._tolvek_postgres as native
from tolvek._api import View
from tolvek.values import EdnList, Keyword, Symbol

K, S = Keyword, Symbol
N = 20_000
GROUPS = 50


def lst(*items):
    return EdnList(list(items))


QUERIES = {
    "SinglePatternLookup": ([K("find"), S("?e"), K("where"), [S("?e"), K("b/name"), "n12345"]], ()),
    "ThreeWayJoin": ([K("find"), S("?n"), S("?a"), K("where"), [S("?e"), K("b/group"), 7],
                      [S("?e"), K("b/name"), S("?n")], [S("?e"), K("b/age"), S("?a")]], ()),
    "AggregatePerGroup": ([K("find"), S("?g"), lst(S("avg"), S("?s")), lst(S("count"), S("?e")), K("where"),
                           [S("?e"), K("b/group"), S("?g")], [S("?e"), K("b/score"), S("?s")]], ()),
    "AggregateWith": ([K("find"), lst(S("sum"), S("?a")), S("."), K("with"), S("?e"), K("where"),
                       [S("?e"), K("b/age"), S("?a")]], ()),
    "RenderAllNames": ([K("find"), S("?e"), S("?n"), K("where"), [S("?e"), K("b/name"), S("?n")]], ()),
    "CollectionInput": ([K("find"), S("?e"), K("in"), S("$"), [S("?n"), S("...")], K("where"),
                         [S("?e"), K("b/name"), S("?n")]], ([f"n{i * 13}" for i in range(1000)],)),
    # Half the entities: 10,000 rows through the conversion.
    "RenderHalfNames": ([K("find"), S("?e"), S("?n"), K("where"), [S("?e"), K("b/group"), S("?g")],
                         [lst(S("<"), S("?g"), GROUPS // 2)], [S("?e"), K("b/name"), S("?n")]], ()),
}

# The same work with a one-value answer: what the engine costs here, apart
# from converting a large result.
EXTRA = {
    "CountAllNames": ([K("find"), lst(S("count"), S("?n")), S("."), K("where"), [S("?e"), K("b/name"), S("?n")]], ()),
    "CountThreeWayJoin": ([K("find"), lst(S("count"), S("?e")), S("."), K("where"), [S("?e"), K("b/group"), 7],
                           [S("?e"), K("b/name"), S("?n")], [S("?e"), K("b/age"), S("?a")]], ()),
}

# Per result row: each query beside the count of the same rows, for the
# cost of a row beyond the work of finding it.
PER_ROW = {
    "EntityIds": ([K("find"), S("?e"), K("where"), [S("?e"), K("b/name"), S("_")]],
                  [K("find"), lst(S("count"), S("?e")), S("."), K("where"), [S("?e"), K("b/name"), S("_")]]),
    "EntityIdColl": ([K("find"), [S("?e"), S("...")], K("where"), [S("?e"), K("b/name"), S("_")]],
                     [K("find"), lst(S("count"), S("?e")), S("."), K("where"), [S("?e"), K("b/name"), S("_")]]),
    "IdAndAge": ([K("find"), S("?e"), S("?a"), K("where"), [S("?e"), K("b/age"), S("?a")]],
                 [K("find"), lst(S("count"), S("?e")), S("."), K("with"), S("?a"), K("where"),
                  [S("?e"), K("b/age"), S("?a")]]),
    "IdAndName": ([K("find"), S("?e"), S("?n"), K("where"), [S("?e"), K("b/name"), S("?n")]],
                  [K("find"), lst(S("count"), S("?e")), S("."), K("with"), S("?n"), K("where"),
                   [S("?e"), K("b/name"), S("?n")]]),
}

SCHEMA = [
    {K("db/ident"): K("b/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one"), K("db/unique"): K("db.unique/identity")},
    {K("db/ident"): K("b/age"), K("db/valueType"): K("db.type/long"), K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("b/score"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("b/group"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("b/friend"), K("db/valueType"): K("db.type/ref"),
     K("db/cardinality"): K("db.cardinality/one")},
]


def workload():
    return [{K("db/id"): f"e{i}", K("b/name"): f"n{i}", K("b/age"): i % 100, K("b/score"): i * 7 % 1000,
             K("b/group"): i % GROUPS, K("b/friend"): f"e{(i + 1) % N}"} for i in range(N)]


class Server:
    def __init__(self, path: str, data_dir: str) -> None:
        self.proc = subprocess.Popen([path, "--toy", "--database", "bench", "--data-dir", data_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if not first or first[0] != "listening":
            raise SystemExit(f"test server did not start: {first}")
        self.endpoint = first[1] if "://" in first[1] else "http://" + first[1]

    def close(self) -> None:
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)


async def loaded_peer(endpoint: str, schema: list, datoms: list):
    """A fresh local peer of the database "bench" and its synced value, once
    a writer peer has transacted `schema`, then `datoms`: the peer loads
    the published snapshot, as a user's first connect does."""
    writer = await native.connect_local([endpoint], database="bench", direct_storage=True)
    await writer.transact(schema)
    await writer.transact(datoms)
    await writer.close()
    peer = await native.connect_local([endpoint], database="bench", direct_storage=True)
    return peer, await peer.sync()


async def timed(make, min_time: float, reports_time: bool = False) -> list[float]:
    """Times of `make()` over at least `min_time` seconds (or the times it
    reports itself)."""
    for _ in range(3):
        await make()
    times = []
    end = time.perf_counter() + min_time
    while time.perf_counter() < end or len(times) < 10:
        t0 = time.perf_counter()
        took = await make()
        times.append(took if reports_time else time.perf_counter() - t0)
    return times


def cpp_figures(path: str | None) -> dict[str, float]:
    """BM_Local<Name> real times in seconds."""
    if not path:
        return {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration" and b["name"].startswith("BM_Local"):
            out[b["name"][len("BM_Local"):]] = b["real_time"] * scale[b["time_unit"]]
    return out


def show(seconds: float) -> str:
    return f"{seconds * 1e6:10.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:10.3f} ms"


async def main(args) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(args.server, os.path.join(tmp, "data"))
        try:
            peer, db = await loaded_peer(server.endpoint, SCHEMA, workload())
            stats = await db.stats(View.current())
            print(f"database: basis {stats.basis_t}, {stats.datom_count} datoms, {stats.entity_count} entities")
            cpp = cpp_figures(args.cpp_json)
            view = View.current()
            base = statistics.median(await timed(lambda: db.stats(view), args.min_time))
            print(f"{'stats round trip':24} median {show(base)}")
            # Many calls in flight at once: the per-call cost when their
            # deliveries share the interpreter.
            many = statistics.median(await timed(lambda: _gather_stats(db, view, 100), args.min_time)) / 100
            print(f"{'stats, 100 gathered':24} median {show(many)} per call")
            print(f"{'query':24} {'median':>13} {'mean':>13} {'rows':>7} {'convert':>13} {'call':>13} "
                  f"{'C++ local':>13} {'ratio':>6}")
            if args.extra:
                for name, (query, inputs) in EXTRA.items():
                    med = statistics.median(await timed(lambda: db.query(view, query, inputs), args.min_time))
                    print(f"{name:24} {show(med)}", flush=True)
            for name, (query, inputs) in QUERIES.items():
                if args.only and name not in args.only:
                    continue
                result = await db.query(view, query, inputs)
                times = await timed(lambda: db.query(view, query, inputs), args.min_time)
                convert = statistics.median(await timed(lambda: _async(native._roundtrip, result), 0.3))
                call = statistics.median(await timed(lambda: _call_only(db, view, query, inputs), 0.3, True))
                med = statistics.median(times)
                rows = len(result) if isinstance(result, list) else 1
                line = f"{name:24} {show(med)} {show(statistics.fmean(times))} {rows:7} {show(convert)} {show(call)}"
                if name in cpp:
                    line += f" {show(cpp[name])} {med / cpp[name]:6.2f}"
                print(line, flush=True)
            if args.per_row:
                print(f"{'per row':24} {'rows':>7} {'median':>13} {'count':>13} {'per row':>10} "
                      f"{'lists only':>10}")
                for name, (query, count_query) in PER_ROW.items():
                    result = await db.query(view, query, ())
                    rows = len(result)
                    med = statistics.median(await timed(lambda: db.query(view, query, ()), args.min_time))
                    cnt = statistics.median(await timed(lambda: db.query(view, count_query, ()), args.min_time))
                    lists = statistics.median(await timed(lambda: _async(_copy_rows, result), args.min_time))
                    print(f"{name:24} {rows:7} {show(med)} {show(cnt)} {(med - cnt) / rows * 1e6:7.3f} us "
                          f"{lists / rows * 1e6:7.3f} us", flush=True)
            await peer.close()
        finally:
            server.close()


async def _gather_stats(db, view, n):
    await asyncio.gather(*(db.stats(view) for _ in range(n)))


async def _async(fn, arg):
    return fn(arg)


def _copy_rows(result):
    """New lists of the result's rows, sharing its values: what the
    interpreter itself takes to make and later free the lists of a result,
    with no value made; a floor under any conversion's cost per row
    (collections are single values, so theirs is zero)."""
    return list(map(list, result)) if result and isinstance(result[0], list) else list(result)


async def _call_only(db, view, query, inputs):
    """The call alone (argument conversion and starting the operation), its
    time measured by the caller; the answer is awaited afterwards, untimed."""
    t0 = time.perf_counter()
    fut = db.query(view, query, inputs)
    took = time.perf_counter() - t0
    await fut
    return took


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.environ.get("TOLVEK_TEST_SERVER"), required=False)
    parser.add_argument("--cpp-json")
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--extra", action="store_true", help="also time the one-value variants")
    parser.add_argument("--only", nargs="*", help="time only these queries")
    parser.add_argument("--per-row", action="store_true",
                        help="also time large results beside the count of their rows (cost per row)")
    a = parser.parse_args()
    if not a.server:
        sys.exit("--server (or TOLVEK_TEST_SERVER) names tolvek_test_server")
    asyncio.run(main(a))
