"""EDN values that have no Python built-in of their own.

The native module builds these when it converts EDN into Python and reads
them back (their ``value``, ``items`` and ``tag`` attributes) when it
converts Python into EDN. They are small immutable records: equal when their
class and contents are equal, hashable when their contents are.

None of them subclasses a built-in type, and ``EntityId`` deliberately has
no ``__index__``: the native conversion tests for ``int`` before it tests
for these classes, and an ``EntityId`` usable as an integer would be taken
for a plain number.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable


@dataclass(frozen=True, slots=True)
class Keyword:
    """A keyword; ``value`` is its text without the leading colon (``"person/name"``)."""

    value: str

    def __post_init__(self) -> None:
        if not isinstance(self.value, str):
            raise TypeError(f"keyword text must be a str, not {type(self.value).__name__}")


@dataclass(frozen=True, slots=True)
class Symbol:
    """An EDN symbol such as ``?e`` or ``pull``; ``value`` is its text."""

    value: str

    def __post_init__(self) -> None:
        if not isinstance(self.value, str):
            raise TypeError(f"symbol text must be a str, not {type(self.value).__name__}")


@dataclass(frozen=True, slots=True)
class EntityId:
    """An entity id (EDN ``#eid n``); ``value`` is a non-negative int."""

    value: int

    def __post_init__(self) -> None:
        if not isinstance(self.value, int) or isinstance(self.value, bool):
            raise TypeError(f"entity id must be an int, not {type(self.value).__name__}")
        if self.value < 0:
            raise ValueError(f"entity id must not be negative: {self.value}")


@dataclass(frozen=True, slots=True)
class EdnList:
    """An EDN list ``( ... )``, kept apart from vectors (Python lists and tuples).

    ``items`` holds the elements as a tuple, so an ``EdnList`` of hashable
    elements is hashable.
    """

    items: tuple[Any, ...]

    def __init__(self, items: Iterable[Any] = ()) -> None:
        object.__setattr__(self, "items", tuple(items))


@dataclass(frozen=True, slots=True)
class Tagged:
    """A tagged EDN value ``#tag value`` whose tag has no Python type of its own."""

    tag: str
    value: Any

    def __post_init__(self) -> None:
        if not isinstance(self.tag, str):
            raise TypeError(f"tag must be a str, not {type(self.tag).__name__}")


__all__ = ["Keyword", "Symbol", "EntityId", "EdnList", "Tagged"]
