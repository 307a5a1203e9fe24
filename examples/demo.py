"""A short tour of a local peer: connect to a transactor, load its published
snapshot from direct storage through the segment cache, transact, query,
pull, scan datoms, read statistics.

    python examples/demo.py ENDPOINT DATABASE CACHE_DIR
"""

import asyncio
import sys

from tolvek import _tolvek_postgres as native
from tolvek._api import Index, View
from tolvek.values import EdnList, Keyword as K, Symbol as S

SCHEMA = [
    {K("db/ident"): K(name), K("db/valueType"): K(vtype), K("db/cardinality"): K("db.cardinality/one")}
    for name, vtype in [("person/name", "db.type/string"), ("person/age", "db.type/long"),
                        ("person/parent", "db.type/ref")]
]

PEOPLE = [
    {K("db/id"): "ann", K("person/name"): "Ann", K("person/age"): 71},
    {K("db/id"): "bob", K("person/name"): "Bob", K("person/age"): 44, K("person/parent"): "ann"},
    {K("db/id"): "cat", K("person/name"): "Cat", K("person/age"): 12, K("person/parent"): "bob"},
    {K("db/id"): "dan", K("person/name"): "Dan", K("person/age"): 9, K("person/parent"): "bob"},
]

# Descendants of Ann through a recursive rule, and their average age.
RULES = [
    [EdnList([S("descendant"), S("?a"), S("?d")]), [S("?d"), K("person/parent"), S("?a")]],
    [EdnList([S("descendant"), S("?a"), S("?d")]), [S("?x"), K("person/parent"), S("?a")],
     EdnList([S("descendant"), S("?x"), S("?d")])],
]
QUERY = [K("find"), EdnList([S("count"), S("?d")]), EdnList([S("avg"), S("?age")]),
         K("in"), S("$"), S("%"), S("?name"),
         K("where"), [S("?a"), K("person/name"), S("?name")],
         EdnList([S("descendant"), S("?a"), S("?d")]), [S("?d"), K("person/age"), S("?age")]]


async def main(endpoint: str, database: str, cache_dir: str) -> None:
    peer = await native.connect_local([endpoint], database=database, direct_storage=True,
                                      segment_cache_directory=cache_dir,
                                      segment_cache_capacity_bytes=64 << 20)
    print("connected to", peer.database_name)
    await peer.transact(SCHEMA)
    report = await peer.transact(PEOPLE)
    print(f"transacted people: basis {report.basis_before} -> {report.basis_t} at {report.tx_instant}")
    print("tempids:", dict(report.tempids))
    db = report.db_after
    now = View.current()

    print("descendants of Ann (count, average age):",
          await db.query(now, QUERY, (RULES, "Ann")))
    bob = report.tempids["bob"]
    print("pull Bob:", await db.pull(now, [K("person/name"), {K("person/_parent"): [K("person/name")]}], bob))
    print("AEVT datoms of :person/age:")
    for d in await db.datoms(now, Index.AEVT, (K("person/age"),), 10):
        print("  ", d)
    print("stats:", await db.stats(now))

    again = await peer.transact([[K("db/add"), bob, K("person/age"), 45]])
    age_of = [K("find"), S("?age"), S("."), K("in"), S("$"), S("?e"),
              K("where"), [S("?e"), K("person/age"), S("?age")]]
    print(f"Bob's birthday: new basis {again.basis_t};",
          "age now", await again.db_after.query(now, age_of, (bob,)),
          f"and as of basis {report.basis_t}", await again.db_after.query(View.as_of(report.basis_t), age_of, (bob,)))
    await peer.close()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
