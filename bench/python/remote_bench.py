#!/usr/bin/env python3
"""A remote peer's calls through Python: throughput with many concurrent
callers, and the cost of one awaited call.

A peer server (tolvek_test_server, scripted) answers every Query with one
small relation and every DbStats with fixed figures. C concurrent asyncio
tasks each await queries (or stats) on one remote peer in a loop for
--min-time seconds; the figures are calls per second and the median time
of one call with a single caller.

    bench/python/remote_bench.py --server BUILD/tests/support/tolvek_test_server \\
        [--callers 1,100] [--min-time 2.0]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))

import tolvek._tolvek_postgres as native  # noqa: E402
from payload import edn_hex  # noqa: E402
from tolvek._api import View  # noqa: E402
from tolvek.values import Keyword, Symbol  # noqa: E402

K, S = Keyword, Symbol
QUERY = [K("find"), S("?e"), S("?n"), K("where"), [S("?e"), K("b/name"), S("?n")]]
ROWS = ("vec", [("vec", [("long", i), ("str", f"n{i}")]) for i in range(10)])


class Server:
    def __init__(self, path: str) -> None:
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if not first or first[0] != "listening":
            raise SystemExit(f"test server did not start: {first}")
        self.endpoint = first[1] if "://" in first[1] else "http://" + first[1]

    def command(self, line: str) -> str:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise SystemExit(f"server refused {line!r}: {answer}")
        return answer

    def close(self) -> None:
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)


async def throughput(make, callers: int, min_time: float) -> float:
    """Calls per second of `callers` tasks each awaiting `make()` in a loop."""
    done = 0
    end = 0.0

    async def caller():
        nonlocal done
        while time.perf_counter() < end:
            await make()
            done += 1

    for _ in range(20):
        await make()
    end = time.perf_counter() + min_time
    t0 = time.perf_counter()
    await asyncio.gather(*(caller() for _ in range(callers)))
    return done / (time.perf_counter() - t0)


async def latency(make, min_time: float) -> float:
    times = []
    end = time.perf_counter() + min_time
    while time.perf_counter() < end or len(times) < 10:
        t0 = time.perf_counter()
        await make()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


async def main(args) -> None:
    server = Server(args.server)
    try:
        server.command(f"standing Query query-chunk 1 1 {edn_hex(ROWS)}")
        server.command("standing DbStats stats 12 100 10 5")
        peer = await native.connect_remote(server.endpoint, database="bench")
        db = await peer.db()
        calls = {
            "query (10 rows)": lambda: db.query(View.current(), QUERY, ()),
            "stats": lambda: db.stats(View.current()),
        }
        for name, make in calls.items():
            one = await latency(make, args.min_time)
            print(f"{name:16} one call {one * 1e6:8.1f} us", flush=True)
            for c in args.callers:
                rate = await throughput(make, c, args.min_time)
                print(f"{name:16} {c:4} callers {rate:10.0f} calls/s", flush=True)
        peer.close()
    finally:
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.environ.get("TOLVEK_TEST_SERVER"))
    parser.add_argument("--callers", default="1,100", type=lambda s: [int(x) for x in s.split(",")])
    parser.add_argument("--min-time", default=2.0, type=float)
    a = parser.parse_args()
    if not a.server:
        sys.exit("--server (or TOLVEK_TEST_SERVER) names tolvek_test_server")
    asyncio.run(main(a))
