"""Records and helpers the native module calls, and the view and index
objects it reads.

The native module calls ``_unix_millis`` to turn a datetime into EDN
``#inst`` milliseconds, and builds ``_TxReportData``, ``Datom`` and
``DbStats`` with positional arguments for the results of ``transact``,
``datoms`` and ``stats``. Its database methods take a ``View`` (it reads
``kind`` and ``value``) and ``datoms`` takes an ``Index`` (it reads
``value``) or the index name as a str.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any, NamedTuple

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_MILLISECOND = timedelta(milliseconds=1)


def _unix_millis(dt: datetime) -> int:
    """Milliseconds since the Unix epoch, rounded down; a naive datetime is taken as UTC."""
    if dt.tzinfo is None or dt.utcoffset() is None:
        dt = dt.replace(tzinfo=timezone.utc)
    return (dt - _EPOCH) // _MILLISECOND


@dataclass(frozen=True)
class _TxReportData:
    """What ``transact`` answers: the bases around the transaction, its instant
    (an aware UTC datetime), the tempids it resolved and the database after it
    (a native ``_DbBackend``)."""

    basis_before: int
    basis_t: int
    tx_instant: datetime
    tempids: dict[str, int]
    db_after: Any


class Datom(NamedTuple):
    """One datom of a ``datoms`` scan."""

    e: int
    a: int
    v: Any
    tx: int
    added: bool


class DbStats(NamedTuple):
    """What ``stats`` answers for a database view."""

    basis_t: int
    datom_count: int
    entity_count: int
    attribute_count: int


@dataclass(frozen=True)
class View:
    """A point-in-time view of a database: ``kind`` names it, ``value`` is its
    basis t or instant in milliseconds (0 for the kinds that take none)."""

    kind: str
    value: int = 0

    @classmethod
    def current(cls) -> View:
        return cls("current")

    @classmethod
    def history(cls) -> View:
        return cls("history")

    @classmethod
    def as_of(cls, t: int) -> View:
        return cls("as_of", t)

    @classmethod
    def since(cls, t: int) -> View:
        return cls("since", t)

    @classmethod
    def as_of_instant(cls, instant: datetime) -> View:
        return cls("as_of_instant", _unix_millis(instant))

    @classmethod
    def since_instant(cls, instant: datetime) -> View:
        return cls("since_instant", _unix_millis(instant))


class Index(enum.Enum):
    """The four datom indexes; ``value`` is the name the native module reads."""

    EAVT = "eavt"
    AEVT = "aevt"
    AVET = "avet"
    VAET = "vaet"
