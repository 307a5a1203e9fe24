"""A local peer's query results as Python values: every shape of result
and every kind of value a row can hold, with the exact Python types, order
and sharing the caller sees. The rows reach Python straight from the
engine's table of rows; aggregates and pulls as one value."""

import uuid
from datetime import datetime, timezone

import pytest

from conftest import conversion_available, native_module
from server_support import toy_fs  # noqa: F401  (fixture)

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import View  # noqa: E402
from tolvek.errors import FuelExhaustedError, QueryError  # noqa: E402
from tolvek.values import EdnList, Keyword, Symbol  # noqa: E402

K, S = Keyword, Symbol
U = uuid.UUID("0123456789abcdef0011223344556677")
INSTANT = datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc)
BIG = 2**63 - 1
LONG_TEXT = "a text longer than sixteen bytes, shared by rows"


def attr(name, value_type, unique=False):
    entity = {K("db/ident"): K(f"v/{name}"), K("db/valueType"): K(f"db.type/{value_type}"),
              K("db/cardinality"): K("db.cardinality/one")}
    if unique:
        entity[K("db/unique")] = K("db.unique/identity")
    return entity


SCHEMA = [attr("name", "string", unique=True), attr("long", "long"), attr("double", "double"),
          attr("bool", "boolean"), attr("inst", "instant"), attr("uuid", "uuid"), attr("kw", "keyword"),
          attr("ref", "ref"), attr("text", "string")]

ALL = [S("?e"), S("?l"), S("?d"), S("?b"), S("?i"), S("?u"), S("?k"), S("?r")]
ALL_WHERE = [[S("?e"), K("v/name"), "a"], [S("?e"), K("v/long"), S("?l")], [S("?e"), K("v/double"), S("?d")],
             [S("?e"), K("v/bool"), S("?b")], [S("?e"), K("v/inst"), S("?i")], [S("?e"), K("v/uuid"), S("?u")],
             [S("?e"), K("v/kw"), S("?k")], [S("?e"), K("v/ref"), S("?r")]]


def q(*parts):
    return list(parts)


@needs_conversion
async def test_result_shapes_and_value_types(toy_fs, tmp_path):  # noqa: F811
    peer = await native.connect_local([toy_fs.endpoint], database="values", direct_storage=True)
    try:
        await peer.transact(SCHEMA)
        report = await peer.transact([
            {K("db/id"): "a", K("v/name"): "a", K("v/long"): BIG, K("v/double"): 2.5, K("v/bool"): True,
             K("v/inst"): INSTANT, K("v/uuid"): U, K("v/kw"): K("color/red"),
             K("v/ref"): "b", K("v/text"): LONG_TEXT},
            {K("db/id"): "b", K("v/name"): "b", K("v/long"): -(2**63), K("v/kw"): K("color/red"),
             K("v/text"): LONG_TEXT},
            {K("db/id"): "c", K("v/name"): "c", K("v/long"): 0, K("v/kw"): K("plain")},
        ])
        a, b, c = (report.tempids[t] for t in ("a", "b", "c"))
        db = report.db_after
        row = [a, BIG, 2.5, True, INSTANT, U, K("color/red"), b]
        none = [[S("?e"), K("v/name"), "nobody"]]
        cases = [
            ("rel of every kind", q(K("find"), *ALL, K("where"), *ALL_WHERE), (), [row]),
            ("tuple of every kind", q(K("find"), ALL, K("where"), *ALL_WHERE), (), row),
            ("coll of longs, sorted", q(K("find"), [S("?l"), S("...")], K("where"), [S("_"), K("v/long"), S("?l")]),
             (), [-(2**63), 0, BIG]),
            ("scalar", q(K("find"), S("?d"), S("."), K("where"), [S("_"), K("v/double"), S("?d")]), (), 2.5),
            ("rel, no rows", q(K("find"), S("?e"), K("where"), *none), (), []),
            ("coll, no rows", q(K("find"), [S("?e"), S("...")], K("where"), *none), (), []),
            ("tuple, no rows", q(K("find"), [S("?e")], K("where"), *none), (), None),
            ("scalar, no rows", q(K("find"), S("?e"), S("."), K("where"), *none), (), None),
            ("keywords with and without namespace",
             q(K("find"), S("?n"), S("?k"), K("where"), [S("?e"), K("v/kw"), S("?k")], [S("?e"), K("v/name"), S("?n")]),
             (), [["a", K("color/red")], ["b", K("color/red")], ["c", K("plain")]]),
            ("mixed kinds from an input, in EDN order",
             q(K("find"), S("?x"), K("in"), S("$"), [S("?x"), S("...")]),
             ([K("x/y"), "t", 1.5, 3, True, INSTANT],),
             [[True], [3], [1.5], ["t"], [K("x/y")], [INSTANT]]),
            ("aggregates", q(K("find"), EdnList([S("count"), S("?e")]), EdnList([S("distinct"), S("?k")]),
                             K("where"), [S("?e"), K("v/kw"), S("?k")]),
             (), [[3, frozenset({K("color/red"), K("plain")})]]),
            ("pull", q(K("find"), EdnList([S("pull"), S("?e"), [K("v/name"), K("v/long")]]), S("."), K("where"),
                       [S("?e"), K("v/name"), "c"]), (), {K("v/name"): "c", K("v/long"): 0}),
        ]
        for name, query, args, want in cases:
            got = await db.query(View.current(), query, args)
            assert got == want, name
            assert type(got) is type(want), name
            if isinstance(want, list):
                for got_item, want_item in zip(got, want):
                    assert type(got_item) is type(want_item), name
                    if isinstance(want_item, list):
                        assert [type(x) for x in got_item] == [type(x) for x in want_item], name

        # Rows that repeat a keyword or a long text share one object for it.
        rows = await db.query(View.current(), q(K("find"), S("?n"), S("?k"), S("?t"), K("where"),
                                                [S("?e"), K("v/kw"), S("?k")], [S("?e"), K("v/name"), S("?n")],
                                                [S("?e"), K("v/text"), S("?t")]), ())
        assert rows == [["a", K("color/red"), LONG_TEXT], ["b", K("color/red"), LONG_TEXT]]
        assert rows[0][1] is rows[1][1]
        assert rows[0][2] is rows[1][2]

        # Errors and fuel are the engine's.
        with pytest.raises(QueryError):
            await db.query(View.current(), q(K("find"), S("?x"), K("where"), [S("?e"), K("v/name"), S("?n")]), ())
        with pytest.raises(FuelExhaustedError):
            await db.query(View.current(), q(K("find"), S("?e"), S("?n"), K("where"),
                                             [S("?e"), K("v/name"), S("?n")]), (), fuel=1)
    finally:
        await peer.close()
