# The package's pure-Python modules are tested from the source tree when no
# installed package is at hand; the native module's tests need the installed
# wheel (`pip install .`) and skip without it, unless TOLVEK_TEST_SERVER is
# set (scripts/test), in which case a missing module is a failure.
import importlib.util
import os
import pathlib
import sys

if importlib.util.find_spec("tolvek") is None:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))


def native_module():
    """The installed extension module, or a skip when it is not installed."""
    import pytest

    if os.environ.get("TOLVEK_TEST_SERVER"):
        import tolvek._tolvek_postgres as native

        return native
    return pytest.importorskip("tolvek._tolvek_postgres")


def conversion_available(native) -> bool:
    """Whether the module converts values (the conversion layer is built)."""
    try:
        native._roundtrip(1)
    except NotImplementedError:
        return False
    return True


from server_support import server, toy_fs, toy_pg  # noqa: E402,F401  (fixtures)
