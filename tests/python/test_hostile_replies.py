"""A hostile peer server's replies that name one long text very many times.

The payload codec lets a reply introduce a text once and then refer to it
by a one-byte number, so a reply within the 4 MiB receive limit can name a
1 MiB text millions of times. Reading such a reply must cost memory and
time in proportion to its bytes: the call ends (with its result or an
error) without holding the interpreter for minutes, with the event loop
still running other tasks, and well below a gigabyte.

Each scenario runs in a child process, so that its peak memory is its own
and a runaway is stopped by the child's time-out and address-space limit
rather than taking the machine with it. The bounds are generous: they only
tell a reply that costs its size from one that costs its size times a
million."""

import json
import os
import subprocess
import sys

import pytest

from conftest import conversion_available, native_module
from payload import Writer

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

BIG = "x" * (1 << 20)
# Room left in a 4 MiB reply beside the text and the message's framing.
ROOM = (4 << 20) - len(BIG) - 4096

# What the child may take at most: far above a reply's worth, far below the
# cost of copying the text for every reference.
MAX_PEAK_MIB = 1024
MAX_STALL_S = 10
CHILD_TIMEOUT_S = 120
ADDRESS_SPACE_LIMIT = 8 << 30


def repeated(head: Writer, one, count: int) -> bytes:
    """The payload written so far, then `one(w)` written `count` times: the
    first time introduces BIG, later ones refer to it by number."""
    start = len(head.out)
    one(head)
    first = bytes(head.out[start:])
    mark = len(head.out)
    one(head)
    again = bytes(head.out[mark:])
    return bytes(head.out[:start]) + first + again * (count - 1)


def vector_of(count: int, one) -> str:
    w = Writer()
    w.out.append(0xA1)
    w.u64(count)
    return repeated(w, one, count).hex()


def list_of(count: int, one) -> str:
    w = Writer()
    w.out.append(0xA0)
    w.u64(count)
    return repeated(w, one, count).hex()


def big_str(w: Writer) -> None:
    w.edn(("str", BIG))


def big_keyword(w: Writer) -> None:
    w.edn(("kw", "a/" + BIG))


def big_tag(w: Writer) -> None:
    w.edn(("tagged", BIG, ("nil",)))


def datoms_of(count: int) -> str:
    w = Writer()
    w.u64(count)

    def one(w: Writer) -> None:
        w.u64(17)
        w.u64(100)
        w.u64(3)
        w.out.append(1)
        w.value(("str", BIG))

    return repeated(w, one, count).hex()


# Each: the method's script, the call (a Python expression the child awaits,
# with `db` its database), and what the parent checks of the child's
# summary: a list of that many values whose first holds the whole text, or
# the error.
SCENARIOS = {
    "pull strings": (
        lambda: f"script Pull pull {vector_of(ROOM // 2, big_str)}",
        "db.pull(View.current(), [K('db/id')], EntityId(17))",
        ("list", ROOM // 2),
    ),
    "pull keywords": (
        lambda: f"script Pull pull {vector_of(ROOM // 2, big_keyword)}",
        "db.pull(View.current(), [K('db/id')], EntityId(17))",
        ("list", ROOM // 2),
    ),
    "pull tags": (
        lambda: f"script Pull pull {vector_of(ROOM // 3, big_tag)}",
        "db.pull(View.current(), [K('db/id')], EntityId(17))",
        ("list", ROOM // 3),
    ),
    "query rows": (
        lambda: f"script Query query-chunk 1 1 {vector_of(ROOM // 2, big_str)}",
        "db.query(View.current(), [K('find'), S('?x')], ())",
        ("list", ROOM // 2),
    ),
    "query chunk that is not a vector": (
        lambda: f"script Query query-chunk 1 1 {list_of(ROOM // 2, big_str)}",
        "db.query(View.current(), [K('find'), S('?x')], ())",
        ("error", "DecodeError: bad result chunk (\"" + "x" * 298 + "..."),
    ),
    "datoms": (
        lambda: f"script Datoms datom-chunk 1 {datoms_of(ROOM // 6)}",
        "db.datoms(View.current(), 'eavt', (), 1 << 30)",
        ("list", ROOM // 6),
    ),
}

CHILD = r"""
import asyncio, json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[3]), int(sys.argv[3])))
import tolvek._tolvek_postgres as native
from tolvek._api import View
from tolvek.values import EntityId, Keyword as K, Symbol as S

async def main(endpoint, call):
    peer = await native.connect_remote(endpoint, database="people", token="t0k")
    db = await peer.db()
    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    task = asyncio.create_task(ticker())
    await asyncio.sleep(0.05)
    start = time.monotonic()
    try:
        result = await eval(call, {"db": db, **globals()})
        if isinstance(result, list):
            first = result[0]
            text = getattr(first, "v", first)
            text = getattr(text, "tag", getattr(text, "value", text))
            outcome = ["list", len(result), len(text) >= 1 << 20]
        else:
            outcome = ["other", repr(result)[:200]]
    except Exception as e:
        outcome = ["error", f"{type(e).__name__}: {e}"[:1000]]
    end = time.monotonic()
    task.cancel()
    marks = [start] + [t for t in ticks if start < t < end] + [end]
    stall = max(b - a for a, b in zip(marks, marks[1:]))
    await peer.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"outcome": outcome, "stall": stall, "peak_mib": peak / 1024}))

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@needs_conversion
@pytest.mark.parametrize("name", list(SCENARIOS))
def test_a_reply_naming_one_text_many_times_costs_its_size(server, name):
    script, call, expected = SCENARIOS[name]
    server.command(script())
    child = subprocess.run(
        [sys.executable, "-c", CHILD, server.endpoint, call, str(ADDRESS_SPACE_LIMIT)],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT_S,
        env=os.environ,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    outcome = report["outcome"]
    if expected[0] == "list":
        assert outcome == ["list", expected[1], True], outcome
    else:
        assert outcome == list(expected), outcome
    assert report["peak_mib"] < MAX_PEAK_MIB, report
    assert report["stall"] < MAX_STALL_S, report
