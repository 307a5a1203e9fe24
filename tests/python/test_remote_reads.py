"""A remote peer's reads end to end: query, pull, datoms and stats through
the Python module against the test server's scripted peer server. The
server's answers are written from the byte format (payload.py), and the
requests it records are read back field by field, so both directions of the
conversion are checked against independent bytes."""

import uuid
from datetime import datetime, timezone

import pytest

from conftest import conversion_available, native_module
from payload import Writer, datoms_hex, edn_hex

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import Datom, DbStats, View  # noqa: E402
from tolvek.values import EdnList, EntityId, Keyword, Symbol, Tagged  # noqa: E402

K = Keyword
S = Symbol
U = uuid.UUID("0123456789abcdef0011223344556677")
INSTANT_MS = 1_700_000_000_123
INSTANT = datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc)


def fields(data: bytes) -> dict[int, list]:
    """The top-level fields of a protobuf message: number -> values
    (ints for varints, bytes for length-delimited fields)."""
    out: dict[int, list] = {}
    i = 0

    def varint():
        nonlocal i
        n = shift = 0
        while True:
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    while i < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = varint()
        elif wire == 2:
            length = varint()
            value = data[i:i + length]
            i += length
        else:
            raise AssertionError(f"unexpected wire type {wire}")
        out.setdefault(number, []).append(value)
    return out


def last_request(server, method: str) -> dict[int, list]:
    import json

    calls = json.loads(server.command(f"calls {method}"))
    assert calls, f"no {method} call"
    return fields(bytes.fromhex(calls[-1]["request"]))


async def connect(server):
    return await native.connect_remote(server.endpoint, database="people", token="t0k")


def test_payload_writer_matches_the_published_bytes():
    assert edn_hex(("vec", [("kw", "a/b"), ("str", "x"), ("kw", "a/b")])) == "a103610003612f6271000178" + "6101"
    w = Writer()
    w.f64(1.0)
    w.f64(-1.0)
    w.i64(300)
    assert w.out.hex() == "bff0000000000000" + "400fffffffffffff" + "d804"


# One row holding every EDN variant and each boundary tag, as the server
# sends it, and as Python must see it.
ROW_WIRE = ("vec", [
    ("long", -7), ("str", "Ann"), ("kw", "person/name"), ("double", 2.5), ("nil",), ("bool", True),
    ("tagged", "inst", ("long", INSTANT_MS)), ("tagged", "uuid", ("str", U.hex)),
    ("tagged", "bytes", ("str", "00ff")), ("tagged", "eid", ("long", 5)),
    ("set", [("long", 2), ("long", 1), ("long", 2)]),
    ("map", [(("kw", "b"), ("long", 1)), (("kw", "a"), ("long", 2))]),
    ("list", [("sym", "x"), ("long", 1)]), ("tagged", "my/tag", ("str", "v")), ("kw", "plain"),
])
ROW_PY = [
    -7, "Ann", K("person/name"), 2.5, None, True, INSTANT, U, b"\x00\xff", EntityId(5), frozenset({1, 2}),
    {K("a"): 2, K("b"): 1}, EdnList([S("x"), 1]), Tagged("my/tag", "v"), K("plain"),
]


@needs_conversion
async def test_query_result_and_request_through_python(server):
    peer = await connect(server)
    db = await peer.db()
    # A relation in two chunks: the rows of both, in order.
    first = edn_hex(("vec", [ROW_WIRE]))
    second = edn_hex(("vec", [("vec", [("long", 1), ("str", "Bob")])]))
    server.command(f"script Query query-chunk 1 0 {first};query-chunk 1 1 {second}")
    query = [K("find"), S("?e"), S("?n"), K("in"), S("$"), S("?at"), [S("?n"), S("...")], K("where"),
             [S("?e"), K("person/name"), S("?n")]]
    rows = await db.query(View.as_of(12), query, (INSTANT, ["Ann", "Bob"]), fuel=500)
    assert rows == [ROW_PY, [1, "Bob"]]
    row = rows[0]
    assert [type(x) for x in row[:6]] == [int, str, Keyword, float, type(None), bool]
    assert row[6].utcoffset().total_seconds() == 0
    assert list(row[11]) == [K("a"), K("b")]  # map keys come in canonical order
    request = last_request(server, "Query")
    assert request[2] == [bytes.fromhex(edn_hex(("vec", [
        ("kw", "find"), ("sym", "?e"), ("sym", "?n"), ("kw", "in"), ("sym", "$"), ("sym", "?at"),
        ("vec", [("sym", "?n"), ("sym", "...")]), ("kw", "where"),
        ("vec", [("sym", "?e"), ("kw", "person/name"), ("sym", "?n")])])))]
    assert request[3] == [bytes.fromhex(edn_hex(("vec", [
        ("tagged", "inst", ("long", INSTANT_MS)), ("vec", [("str", "Ann"), ("str", "Bob")])])))]
    assert request[4] == [500]
    (view,) = request[1]
    assert fields(view) == {1: [b"people"], 2: [12]}
    await peer.close()


@needs_conversion
@pytest.mark.parametrize(
    "steps, expected",
    [
        # A scalar answer is the first chunk's payload alone.
        (f"query-chunk 4 1 {edn_hex(('long', 42))};query-chunk 4 1 {edn_hex(('long', 7))}", 42),
        (f"query-chunk 3 1 {edn_hex(('vec', [('long', 1), ('str', 'a')]))}", [1, "a"]),
        (f"query-chunk 2 0 {edn_hex(('vec', [('long', 1)]))};query-chunk 2 1 {edn_hex(('vec', [('long', 2)]))}",
         [1, 2]),
        ("finish 0", []),
    ],
    ids=["scalar", "tuple", "collection", "no_chunk"],
)
async def test_query_shapes_are_invisible_in_python(server, steps, expected):
    peer = await connect(server)
    db = await peer.db()
    server.command(f"script Query {steps}")
    assert await db.query(View.current(), [K("find"), S("?x")], ()) == expected
    await peer.close()


@needs_conversion
async def test_pull_result_and_request_through_python(server):
    peer = await connect(server)
    db = await peer.db()
    result = ("map", [
        (("kw", "person/name"), ("str", "Ann")),
        (("kw", "db/id"), ("long", 17)),
        (("kw", "person/friends"), ("vec", [("map", [(("kw", "db/id"), ("long", 18))])])),
        (("kw", "person/born"), ("tagged", "inst", ("long", -1))),
    ])
    server.command(f"script Pull pull {edn_hex(result)}")
    pattern = [K("db/id"), K("person/name"), {K("person/friends"): [K("db/id")]}, K("person/born")]
    got = await db.pull(View.history(), pattern, [K("person/name"), "Ann"])
    assert got == {
        K("db/id"): 17,
        K("person/born"): datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=timezone.utc),
        K("person/friends"): [{K("db/id"): 18}],
        K("person/name"): "Ann",
    }
    assert list(got) == [K("db/id"), K("person/born"), K("person/friends"), K("person/name")]
    request = last_request(server, "Pull")
    assert request[2] == [bytes.fromhex(edn_hex(("vec", [
        ("kw", "db/id"), ("kw", "person/name"), ("map", [(("kw", "person/friends"), ("vec", [("kw", "db/id")]))]),
        ("kw", "person/born")])))]
    assert request[3] == [bytes.fromhex(edn_hex(("vec", [("kw", "person/name"), ("str", "Ann")])))]
    assert fields(request[1][0]) == {1: [b"people"], 4: [1]}
    # An entity id goes as #eid.
    server.command(f"script Pull pull {edn_hex(('nil',))}")
    assert await db.pull(View.current(), [K("db/id")], EntityId(17)) is None
    assert last_request(server, "Pull")[3] == [bytes.fromhex(edn_hex(("tagged", "eid", ("long", 17))))]
    await peer.close()


@needs_conversion
async def test_datoms_render_every_value_type(server):
    peer = await connect(server)
    db = await peer.db()
    tx = 13194139534313
    big = (1 << 64) - 1
    rows = [
        (17, 100, tx, True, ("str", "Ann")),
        (17, 101, tx, True, ("long", -41)),
        (17, 102, tx, False, ("double", -0.5)),
        (17, 103, tx, True, ("bool", False)),
        (17, 104, tx, True, ("inst", INSTANT_MS)),
        (17, 105, tx, True, ("uuid", U.int)),
        (17, 106, tx, True, ("kw", "color/red")),
        (17, 107, tx, True, ("bytes", b"\x01\xab")),
        (17, 108, tx, True, ("ref", 18)),
        (17, 109, tx, True, ("ref", big)),
        (big, 110, (1 << 63) - 1, True, ("sealed", 77, 3, 6, b"\x00" * 12)),
        # Transaction entities too large for an index key are still shown.
        (17, 111, 1 << 63, True, ("long", 7)),
        (17, 112, big, False, ("long", 8)),
    ]
    server.command(f"script Datoms datom-chunk 0 {datoms_hex(rows[:6])};datom-chunk 1 {datoms_hex(rows[6:])}")
    got = await db.datoms(View.since(3), "avet", (K("person/name"), "Ann"), 25)
    assert all(type(d) is Datom for d in got)
    assert [(d.e, d.a, d.tx, d.added) for d in got] == [(e, a, t, added) for e, a, t, added, _ in rows]
    assert [d.v for d in got] == [
        "Ann", -41, -0.5, False, INSTANT, U, K("color/red"), b"\x01\xab", 18, (1 << 63) - 1,
        Tagged("tolvek/redacted", {K("class"): 77, K("type"): K("db.type/string")}), 7, 8,
    ]
    request = last_request(server, "Datoms")
    assert request[2] == [b"avet"]
    assert request[3] == [bytes.fromhex(edn_hex(("vec", [("kw", "person/name"), ("str", "Ann")])))]
    assert request[4] == [25]
    assert fields(request[1][0]) == {1: [b"people"], 3: [3]}
    # No chunk: an empty list.
    server.command("script Datoms finish 0")
    assert await db.datoms(View.current(), "eavt", (), 0) == []
    await peer.close()


@needs_conversion
async def test_stats_counts_are_unsigned(server):
    peer = await connect(server)
    db = await peer.db()
    big = (1 << 64) - 1
    server.command(f"script DbStats stats {big} {big - 1} 0 3")
    stats = await db.stats(View.as_of_instant(INSTANT))
    assert stats == DbStats(big, big - 1, 0, 3)
    assert fields(last_request(server, "DbStats")[1][0]) == {1: [b"people"], 5: [INSTANT_MS]}
    await peer.close()
