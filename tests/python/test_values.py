import operator

import pytest

from tolvek.values import EdnList, EntityId, Keyword, Symbol, Tagged


def test_equal_by_class_and_contents():
    assert Keyword("a/b") == Keyword("a/b")
    assert Keyword("a/b") != Keyword("a/c")
    assert Keyword("x") != Symbol("x")
    assert EntityId(5) != 5
    assert EdnList([1, 2]) == EdnList((1, 2))
    assert EdnList([1, 2]) != [1, 2]
    assert Tagged("t", 1) != Tagged("u", 1)
    assert len({Keyword("a"), Keyword("a"), Symbol("a"), EntityId(1), EdnList([1]), Tagged("t", 1)}) == 5


def test_readable_repr():
    assert repr(Keyword("person/name")) == "Keyword(value='person/name')"
    assert repr(EdnList([1, Symbol("x")])) == "EdnList(items=(1, Symbol(value='x')))"
    assert repr(Tagged("my/tag", [1])) == "Tagged(tag='my/tag', value=[1])"


def test_entity_id_is_not_an_integer():
    # The native conversion tests for int first; an EntityId usable as one
    # would be converted to a plain long instead of #eid.
    assert not hasattr(EntityId(3), "__index__")
    with pytest.raises(TypeError):
        operator.index(EntityId(3))
    for bad, error in [(-1, ValueError), (True, TypeError), ("1", TypeError), (1.0, TypeError)]:
        with pytest.raises(error):
            EntityId(bad)


def test_no_builtin_bases_and_immutable():
    for cls in (Keyword, Symbol, EntityId, EdnList, Tagged):
        assert cls.__mro__[1:] == (object,)
    with pytest.raises(AttributeError):
        Keyword("a").value = "b"
