#!/usr/bin/env python3
"""What one lone awaited call costs: sequential `stats` calls on a local peer.

Each call is awaited before the next starts, so nothing overlaps: the
figures are the fixed cost of an awaited call (argument checks, the future,
the task on the runtime, the answer's way back to the loop) on top of a
body that does almost nothing. Printed per round: the 10th percentile, the
median and the 90th percentile of the latency, the CPU time of the whole
process (every thread) per call, and that of the loop's thread alone.

    bench/python/lone_call_bench.py --server BUILD/tests/support/tolvek_test_server \\
        [--calls 10000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time

from tolvek._api import View
from tolvek.values import Keyword

from e2e_query_bench import Server, loaded_peer  # the toy test server and its peer, as there

K = Keyword
SCHEMA = [{K("db/ident"): K("b/name"), K("db/valueType"): K("db.type/string"),
           K("db/cardinality"): K("db.cardinality/one")}]


async def round_of(db, view, calls: int) -> tuple[list[int], float, float]:
    times = []
    cpu0, loop0 = time.process_time(), time.thread_time()
    for _ in range(calls):
        t0 = time.perf_counter_ns()
        await db.stats(view)
        times.append(time.perf_counter_ns() - t0)
    return times, (time.process_time() - cpu0) / calls, (time.thread_time() - loop0) / calls


async def main(args) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(args.server, os.path.join(tmp, "data"))
        try:
            peer, db = await loaded_peer(server.endpoint, SCHEMA, [{K("b/name"): f"n{i}"} for i in range(100)])
            view = View.current()
            await round_of(db, view, 1000)  # warm: channels, caches, threads
            for r in range(args.rounds):
                times, cpu, loop_cpu = await round_of(db, view, args.calls)
                q = statistics.quantiles(times, n=10)
                print(f"round {r}: p10 {q[0] / 1e3:6.1f} us  median {statistics.median(times) / 1e3:6.1f} us  "
                      f"p90 {q[8] / 1e3:6.1f} us  cpu {cpu * 1e6:6.1f} us/call  loop thread {loop_cpu * 1e6:5.1f} us/call",
                      flush=True)
            await peer.close()
        finally:
            server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    asyncio.run(main(parser.parse_args()))
