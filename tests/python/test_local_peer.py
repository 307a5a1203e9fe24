"""A local peer end to end: the toy transactor publishes to a file-system
store, the peer discovers it through the catalog, loads the snapshot (with
and without the segment cache), follows the stream and transacts."""

import pytest

from conftest import conversion_available, native_module
from server_support import toy_fs  # noqa: F401  (fixture)

native = native_module()
needs_conversion = pytest.mark.skipif(not conversion_available(native), reason="value conversion not built")

from tolvek._api import View  # noqa: E402
from tolvek.values import EdnList, Keyword, Symbol  # noqa: E402

K = Keyword

SCHEMA = [
    {K("db/ident"): K("person/name"), K("db/valueType"): K("db.type/string"),
     K("db/cardinality"): K("db.cardinality/one")},
    {K("db/ident"): K("person/age"), K("db/valueType"): K("db.type/long"),
     K("db/cardinality"): K("db.cardinality/one")},
]


async def connect(toy, tmp_path, cache):
    kwargs = {"database": "people", "direct_storage": True}
    if cache:
        kwargs.update(segment_cache_directory=str(tmp_path / "cache"), segment_cache_capacity_bytes=1 << 24)
    return await native.connect_local([toy.endpoint], **kwargs)


@needs_conversion
@pytest.mark.parametrize("cache", [False, True], ids=["no_cache", "segment_cache"])
async def test_transact_then_query_the_local_value(toy_fs, tmp_path, cache):  # noqa: F811
    peer = await connect(toy_fs, tmp_path, cache)
    await peer.transact(SCHEMA)
    report = await peer.transact([{K("person/name"): "Ann", K("person/age"): 41},
                                  {K("person/name"): "Bob", K("person/age"): 7}])
    assert report.basis_t > report.basis_before
    query = [K("find"), Symbol("?n"), K("where"), [Symbol("?e"), K("person/age"), Symbol("?a")],
             [EdnList([Symbol(">"), Symbol("?a"), 10])], [Symbol("?e"), K("person/name"), Symbol("?n")]]
    rows = await report.db_after.query(View.current(), query, ())
    assert rows == [["Ann"]]
    # A second peer loads the published snapshot and sees the same data.
    again = await connect(toy_fs, tmp_path / "second", cache)
    db = await again.sync()
    stats = await db.stats(View.current())
    assert stats.basis_t >= report.basis_t
    await again.close()
    await peer.close()
