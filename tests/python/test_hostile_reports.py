"""A hostile transactor's live report whose datoms all name one long text.

The payload codec lets a report introduce a text once and then refer to it
by a one-byte number, so a report within the 4 MiB receive limit can give
hundreds of thousands of datoms, each on an entity of its own, the same
1 MiB string. Decoding shares the text, but a database value's indexes key
every datom by its value's bytes: applying such a report needs hundreds of
gigabytes. The peer must refuse the report as one it cannot apply, keep the
value it had, and carry on with the stream once the transactor sends
reports it can apply, all without stopping the event loop.

Each scenario runs in a child process under an address-space limit, so
that running out of memory is an allocation failure in that process rather
than the machine's, with an overall time-out that turns a hang into a
failure. The limit is set once the peer is connected, as room beyond the
address space the process then holds: the runtime's fixed threads reserve
stacks and allocator arenas by the machine's core count, which is not what
is under test (the child also keeps glibc to two extra arenas)."""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import conversion_available, native_module
from payload import Writer

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

BIG = "x" * (1 << 20)
ATTR = 100
TX_PARTITION = 1 << 42
ADDRESS_SPACE_ROOM = 1 << 29  # 512 MiB
CHILD_TIMEOUT_S = 120
MAX_STALL_S = 5


def report(t: int, datoms: list[tuple[int, str]]) -> str:
    """The control command's text of a report at t: (entity, string) rows
    on ATTR, each asserted."""
    w = Writer()
    w.u64(len(datoms))
    for e, text in datoms:
        w.u64(e)
        w.u64(ATTR)
        w.u64(TX_PARTITION | t)
        w.out.append(1)
        w.value(("str", text))
    return f"report {t} 1700000000000 {w.out.hex()}"


def bomb(t: int) -> str:
    """A report just under 4 MiB: BIG once, then a reference to it on as
    many distinct entities as fit."""
    count = ((4 << 20) - len(BIG) - 4096) // 14
    return report(t, [(1000 + i, BIG) for i in range(count)])


CHILD = r"""
import asyncio, json, resource, sys, time
import tolvek._tolvek_postgres as native
from tolvek._api import View

def cap_address_space(room):
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + room, size + room))

async def rows(db):
    return sorted((d.e, d.v) for d in await db.datoms(View.current(), "eavt", (), 1 << 20) if d.a == 100)

async def main(endpoint, read_first):
    peer = await native.connect_local([endpoint], database="people")
    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    task = asyncio.create_task(ticker())
    before = await peer.sync()
    if read_first:
        await rows(before)
    cap_address_space(int(sys.argv[3]))
    print("ready", flush=True)
    start = time.monotonic()
    try:
        after = await asyncio.wait_for(peer.sync(), 30)
        outcome = {"after": await rows(after), "before": await rows(before)}
    except asyncio.TimeoutError:
        outcome = {"error": "timed out"}
    except Exception as e:
        outcome = {"error": f"{type(e).__name__}: {e}"[:500]}
    end = time.monotonic()
    task.cancel()
    marks = [start] + [t for t in ticks if start < t < end] + [end]
    outcome["stall"] = max(b - a for a, b in zip(marks, marks[1:]))
    print(json.dumps(outcome), flush=True)
    await peer.close()

asyncio.run(main(sys.argv[1], sys.argv[2] == "1"))
"""


def wait_for_followers(server, n: int) -> None:
    deadline = time.monotonic() + 30
    while server.command("followers") != str(n):
        assert time.monotonic() < deadline, "the peer never followed the stream"
        time.sleep(0.02)


@needs_conversion
@pytest.mark.parametrize("read_first", [True, False], ids=["indexes built", "indexes not yet built"])
def test_a_report_naming_one_text_on_many_entities_is_refused(server, read_first):
    # The first subscription follows the feed; the one after the refusal
    # starts at the applied basis and gets a report it can apply.
    server.command("script Subscribe handshake 0 0 0 0000;follow")
    server.command(f"standing Subscribe handshake 1 0 0 0000;{report(3, [(30, 'three')])};hang")
    server.command("script Sync sync 1")
    server.command("standing Sync sync 3")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, server.endpoint, "1" if read_first else "0", str(ADDRESS_SPACE_ROOM)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "GLIBC_TUNABLES": "glibc.malloc.arena_max=2"},
    )
    try:
        wait_for_followers(server, 1)
        server.command("push " + report(1, [(17, "one")]))
        assert child.stdout.readline().strip() == "ready"
        server.command("push " + bomb(2))
        server.command("push " + report(3, [(30, "three")]))
        out, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-2000:]
    outcome = json.loads(out.strip().splitlines()[-1])
    assert "error" not in outcome, (outcome, err[-2000:])
    assert outcome["before"] == [[17, "one"]]
    assert outcome["after"] == [[17, "one"], [30, "three"]]
    assert outcome["stall"] < MAX_STALL_S, outcome
    # The refusal happens inside the connection's background task, which
    # reports and prints nothing.
    assert "transaction report" not in err, err[-2000:]
