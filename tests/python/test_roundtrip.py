"""Python values through the native conversion and back (`_roundtrip`)."""

from datetime import datetime, timezone
from uuid import UUID

import pytest

from conftest import conversion_available, native_module

native = native_module()
if not conversion_available(native):
    pytest.skip("value conversion not built", allow_module_level=True)

from tolvek.values import EdnList, EntityId, Keyword, Symbol, Tagged  # noqa: E402


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (1, 1),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        ("text", "text"),
        (b"", b""),
        (b"\x00\xff", b"\x00\xff"),
        ((1, 2), [1, 2]),
        ([1, [2, 3]], [1, [2, 3]]),
        ({3, 1, 2}, frozenset({1, 2, 3})),
        (frozenset(), frozenset()),
        (Keyword("a/b/c"), Keyword("a/b/c")),
        (Symbol("?x"), Symbol("?x")),
        (EntityId(42), EntityId(42)),
        (EdnList([1, 2]), EdnList([1, 2])),
        (Tagged("INST", 5), Tagged("INST", 5)),
        (UUID("12345678-1234-5678-1234-567812345678"), UUID("12345678-1234-5678-1234-567812345678")),
        (
            datetime(2024, 1, 2, 3, 4, 5, 678000, tzinfo=timezone.utc),
            datetime(2024, 1, 2, 3, 4, 5, 678000, tzinfo=timezone.utc),
        ),
    ],
)
def test_roundtrip(value, expected):
    out = native._roundtrip(value)
    assert out == expected
    assert type(out) is type(expected)


def test_roundtrip_orders_map_keys():
    out = native._roundtrip({"b": 1, "a": 2})
    assert list(out) == ["a", "b"]
    assert list(native._roundtrip({"a": 1, 1: 2})) == [1, "a"]


@pytest.mark.parametrize(
    "value, exc, text",
    [
        (2**63, TypeError, None),
        (bytearray(b"x"), TypeError, None),
        (Tagged("inst", 5), ValueError, None),
        (EntityId(2**63), OverflowError, "entity id exceeds the boundary range"),
    ],
)
def test_roundtrip_refuses(value, exc, text):
    with pytest.raises(exc) as e:
        native._roundtrip(value)
    if text is not None:
        assert str(e.value) == text
