#!/usr/bin/env python3
"""What one pending call costs: the memory and threads that N calls held
waiting at once take, per call.

For each kind, N calls are started and left pending on a server that never
answers (a scripted peer server whose DbStats, Query and Transact hang, or
a loopback listener that never speaks, for connects); once they have
settled, the growth of the process's resident memory divided by N is the
cost of one pending call, and the thread count shows that waiting holds no
thread. The calls are then cancelled and the memory left over reported.
Each kind runs in a fresh process: memory freed by one kind's calls stays
with the allocator and would be reused by the next.

    bench/python/pending_bench.py --server BUILD/tests/support/tolvek_test_server \\
        [--count 10000] [--connects 300] [--settle 1.0] [--kind NAME]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
sys.path.insert(0, os.path.dirname(__file__))

import tolvek._tolvek_postgres as native  # noqa: E402
from remote_bench import Server  # noqa: E402
from silent import SilentListener  # noqa: E402
from tolvek._api import View  # noqa: E402
from tolvek.values import Keyword, Symbol  # noqa: E402

K, S = Keyword, Symbol
QUERY = [K("find"), S("?e"), K("where"), [S("?e"), K("b/name"), "x"]]
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


async def measure(name: str, make, count: int, warm: int, settle: float) -> None:
    # A round first, so that what every call shares (channels, caches, the
    # runtime's threads) is in place before the baseline.
    warming = [make() for _ in range(warm)]
    await asyncio.sleep(settle)
    for f in warming:
        f.cancel()
    await asyncio.gather(*warming, return_exceptions=True)
    await asyncio.sleep(settle)
    before, threads_before = rss_bytes(), threads()
    started = time.perf_counter()
    pending = [make() for _ in range(count)]
    issued = time.perf_counter() - started
    await asyncio.sleep(settle)
    assert not any(f.done() for f in pending), f"{name}: a call ended"
    during, threads_during = rss_bytes(), threads()
    started = time.perf_counter()
    for f in pending:
        f.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    cancelled = time.perf_counter() - started
    del pending
    await asyncio.sleep(settle)
    after = rss_bytes()
    print(
        f"{name:16} {count:6} pending: {(during - before) / count / 1024:6.2f} KB each, "
        f"threads {threads_before} -> {threads_during}, issued in {issued * 1e3:6.0f} ms, "
        f"cancelled in {cancelled * 1e3:5.0f} ms, {(after - before) / 1024 / 1024:+6.1f} MB kept after",
        flush=True,
    )


KINDS = ["remote stats", "remote query", "remote transact", "connect_remote", "connect_local", "discovery"]


async def run_kind(args) -> None:
    server = Server(args.server)
    # A connect to it never completes (the calls of one kind stay well
    # within select()'s descriptor limit).
    listener = SilentListener()
    try:
        for path in ("DbStats", "Query", "PeerTransact"):
            server.command(f"standing {path} hang")
        peer = await native.connect_remote(server.endpoint, database="bench")
        db = await peer.db()
        silent = listener.endpoint
        makes = {
            "remote stats": lambda: db.stats(View.current()),
            "remote query": lambda: db.query(View.current(), QUERY, ()),
            "remote transact": lambda: peer.transact([{K("b/name"): "x"}]),
            "connect_remote": lambda: native.connect_remote(silent, database="bench"),
            "connect_local": lambda: native.connect_local([silent], database="bench"),
            "discovery": lambda: native._discover_storage_backend([silent], database="bench"),
        }
        connect = args.kind.startswith("connect") or args.kind == "discovery"
        count = args.connects if connect else args.count
        await measure(args.kind, makes[args.kind], count, 10 if connect else 100, args.settle)
        await peer.close()
    finally:
        listener.close()
        server.close()


def main(args) -> None:
    if args.kind:
        asyncio.run(run_kind(args))
        return
    for kind in KINDS:
        subprocess.run(
            [sys.executable, __file__, "--server", args.server, "--count", str(args.count), "--connects",
             str(args.connects), "--settle", str(args.settle), "--kind", kind],
            check=True,
        )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.environ.get("TOLVEK_TEST_SERVER"))
    parser.add_argument("--count", default=10_000, type=int)
    parser.add_argument("--connects", default=300, type=int)
    parser.add_argument("--settle", default=1.0, type=float)
    parser.add_argument("--kind", choices=KINDS, help="measure only this kind, in this process")
    a = parser.parse_args()
    if not a.server:
        sys.exit("--server (or TOLVEK_TEST_SERVER) names tolvek_test_server")
    main(a)
