"""The exceptions the native module raises for failed operations.

The native module looks each class up here by name when an operation fails
and calls it with the message and the keyword ``grpc_code`` (the gRPC status
code of the failure, or None). Argument and type errors are raised as the
built-in ValueError, TypeError and OverflowError instead.
"""

from __future__ import annotations


class TolvekError(Exception):
    """Base of every failure the native module reports."""

    def __init__(self, message: str, *, grpc_code: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.grpc_code = grpc_code

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, grpc_code={self.grpc_code!r})"


# In the order of the native error kinds.


class ConnectionFailedError(TolvekError):
    """The transactor, peer server or catalog could not be reached."""


class AuthenticationError(TolvekError):
    """The server refused the credentials."""


class PermissionDeniedError(TolvekError):
    """The credentials do not allow the operation."""


class ProtocolError(TolvekError):
    """The server answered outside the protocol."""


class QueryError(TolvekError):
    """A query, pull or datom scan failed."""


class TransactionError(TolvekError):
    """A transaction was refused or could not be prepared."""


class DecodeError(TolvekError):
    """A payload could not be decoded."""


class StorageError(TolvekError):
    """Storage could not be read or opened."""


class FuelExhaustedError(TolvekError):
    """A query used up its work limit."""


class ClosedError(TolvekError):
    """The peer or connection is closed."""


__all__ = [
    "TolvekError",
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
