from datetime import datetime, timedelta, timezone

import pytest

from tolvek import errors
from tolvek._api import Datom, DbStats, Index, View, _TxReportData, _unix_millis

# In the order of the native module's error kinds.
KINDS = [
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]


@pytest.mark.parametrize("name", KINDS)
def test_error_classes_take_message_and_grpc_code(name):
    cls = getattr(errors, name)
    err = cls("peer is closed", grpc_code=None)
    assert isinstance(err, BaseException)
    assert str(err) == "peer is closed"
    assert err.grpc_code is None
    assert cls("unavailable", grpc_code=14).grpc_code == 14
    with pytest.raises(cls):
        raise cls("x", grpc_code=None)


@pytest.mark.parametrize(
    "dt, millis",
    [
        (datetime(1970, 1, 1, tzinfo=timezone.utc), 0),
        (datetime(2023, 11, 14, 22, 13, 20, 123999, tzinfo=timezone.utc), 1_700_000_000_123),
        (datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=timezone.utc), -1),  # rounded down
        (datetime(1970, 1, 1, 1, tzinfo=timezone(timedelta(hours=1))), 0),
        (datetime(1970, 1, 1, 0, 0, 1), 1000),  # naive: taken as UTC
    ],
)
def test_unix_millis(dt, millis):
    assert _unix_millis(dt) == millis


def test_records_take_positional_arguments():
    assert Datom(1, 10, "a", 2, True).v == "a"
    assert DbStats(3, 100, 10, 5).attribute_count == 5
    report = _TxReportData(1, 2, datetime(2024, 1, 1, tzinfo=timezone.utc), {"t": 1000}, None)
    assert (report.basis_before, report.basis_t, report.tempids) == (1, 2, {"t": 1000})


def test_view_and_index_objects():
    assert (View.current().kind, View.current().value) == ("current", 0)
    assert (View.as_of(7).kind, View.as_of(7).value) == ("as_of", 7)
    assert View.since_instant(datetime(1970, 1, 1, 0, 0, 2, tzinfo=timezone.utc)).value == 2000
    assert [i.value for i in Index] == ["eavt", "aevt", "avet", "vaet"]
