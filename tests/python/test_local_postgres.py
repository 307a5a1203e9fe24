"""A local peer end to end over PostgreSQL storage: the toy transactor
publishes each transaction to the throwaway PostgreSQL server, the peer
discovers that storage through the catalog and loads the snapshot from it,
with and without the segment cache, and answers every read."""

import os

import pytest

from conftest import conversion_available, native_module

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import Datom, View  # noqa: E402
from tolvek.values import EdnList, EntityId, Keyword, Symbol  # noqa: E402

K = Keyword
S = Symbol

SCHEMA = [
    {K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("person/age"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("person/friend"), K("db/valueType"): K("db.type/ref"),
     K("db/cardinality"): K("db.cardinality/one")},
]
PEOPLE = [
    {K("db/id"): "ann", K("person/name"): "Ann", K("person/age"): 41},
    {K("db/id"): "bob", K("person/name"): "Bob", K("person/age"): 7, K("person/friend"): "ann"},
    {K("db/id"): "cid", K("person/name"): "Cid", K("person/age"): 33, K("person/friend"): "bob"},
]
OLDER_THAN = [K("find"), S("?n"), K("in"), S("$"), S("?min"), K("where"),
              [S("?e"), K("person/age"), S("?a")], [EdnList([S(">"), S("?a"), S("?min")])],
              [S("?e"), K("person/name"), S("?n")]]
FRIEND_PATTERN = [K("person/name"), K("person/age"), {K("person/friend"): [K("person/name")]}]


async def connect(toy, cache_dir):
    kwargs = {"database": toy.database, "direct_storage": True}
    if cache_dir is not None:
        kwargs.update(segment_cache_directory=str(cache_dir), segment_cache_capacity_bytes=1 << 24)
    return await native.connect_local([toy.endpoint], **kwargs)


async def reads(db):
    """Everything the test compares between peers."""
    v = View.current()
    older = sorted(await db.query(v, OLDER_THAN, (10,)))
    ids = dict(await db.query(v, [K("find"), S("?n"), S("?e"), K("where"), [S("?e"), K("person/name"), S("?n")]], ()))
    return older, ids, await db.stats(v)


@needs_conversion
@pytest.mark.parametrize("cached", [False, True], ids=["no_cache", "segment_cache"])
async def test_local_peer_over_postgres(toy_pg, tmp_path, cached):
    assert await native._discover_storage_backend([toy_pg.endpoint], database=toy_pg.database) == "postgres"
    peer = await connect(toy_pg, tmp_path / "cache-1" if cached else None)
    await peer.transact(SCHEMA)
    report = await peer.transact(PEOPLE)
    ann, bob, cid = (report.tempids[t] for t in ("ann", "bob", "cid"))
    assert len({ann, bob, cid}) == 3
    db = report.db_after

    older, ids, stats = await reads(db)
    assert older == [["Ann"], ["Cid"]]
    assert ids == {"Ann": ann, "Bob": bob, "Cid": cid}
    assert stats.basis_t == report.basis_t

    # Pull by entity id, by plain number and by lookup ref.
    expected = {K("person/name"): "Bob", K("person/age"): 7, K("person/friend"): {K("person/name"): "Ann"}}
    for entity in (EntityId(bob), bob, [K("person/name"), "Bob"]):
        assert await db.pull(View.current(), FRIEND_PATTERN, entity) == expected

    # The datoms of one entity, in EAVT order of their attributes.
    attr = dict(await db.query(View.current(), [K("find"), S("?i"), S("?a"), K("where"), [S("?a"), K("db/ident"),
                                                                                        S("?i")]], ()))
    rows = await db.datoms(View.current(), "eavt", (EntityId(cid),), 10)
    assert all(type(d) is Datom and d.e == cid and d.added for d in rows)
    assert len({d.tx for d in rows}) == 1
    by_attr = {d.a: d.v for d in rows}
    assert by_attr == {attr[K("person/name")]: "Cid", attr[K("person/age")]: 33, attr[K("person/friend")]: bob}
    assert [d.a for d in rows] == sorted(d.a for d in rows)
    assert len(await db.datoms(View.current(), "eavt", (EntityId(cid),), 2)) == 2
    # AVET by value: only Ann is 41.
    by_age = await db.datoms(View.current(), "aevt", (K("person/age"),), 0)
    assert sorted(d.v for d in by_age) == [7, 33, 41]

    # A second peer loads the snapshot that PostgreSQL now holds and reads
    # the same; a history view still sees the schema transaction.
    again = await connect(toy_pg, tmp_path / "cache-2" if cached else None)
    second = await again.sync()
    assert await reads(second) == (older, ids, stats)
    assert await second.pull(View.current(), FRIEND_PATTERN, [K("person/name"), "Bob"]) == expected
    assert await second.datoms(View.current(), "eavt", (EntityId(cid),), 10) == rows
    # An as-of view counts its own datoms but reports the value's basis.
    before = await second.stats(View.as_of(report.basis_before))
    assert before.basis_t == stats.basis_t and before.datom_count < stats.datom_count
    if cached:
        assert any(files for _, _, files in os.walk(tmp_path / "cache-2" / "objects"))
    await again.close()
    await peer.close()
