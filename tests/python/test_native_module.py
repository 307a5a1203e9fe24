"""The native module's registration and call-time checks."""

import importlib.util
import inspect
import subprocess
import sys
import textwrap

import pytest

from conftest import native_module

native = native_module()

from tolvek._api import View  # noqa: E402

ALL = [
    "connect_remote",
    "connect_local",
    "_roundtrip",
    "_storage_backends",
    "_discover_storage_backend",
    "_PeerBackend",
    "_DbBackend",
]


def test_all_lists_functions_then_classes_in_registration_order():
    assert native.__all__ == ALL
    for name in ALL:
        assert hasattr(native, name)


@pytest.mark.parametrize("cls", ["_PeerBackend", "_DbBackend"])
def test_classes_report_their_module_and_cannot_be_constructed(cls):
    t = getattr(native, cls)
    assert t.__module__ == "tolvek._tolvek"
    assert t.__doc__ in (None, "")
    with pytest.raises(TypeError):
        t()


@pytest.mark.parametrize(
    "obj, text",
    [
        ("connect_remote", "(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"),
        (
            "connect_local",
            "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
            "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
            "segment_cache_memory_bytes=None)",
        ),
        ("_roundtrip", "(value)"),
        ("_storage_backends", "()"),
        (
            "_discover_storage_backend",
            "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)",
        ),
        ("_PeerBackend.db", "($self)"),
        ("_PeerBackend.sync", "($self)"),
        ("_PeerBackend.transact", "($self, tx_data)"),
        ("_PeerBackend.close", "($self)"),
        ("_DbBackend.query", "($self, view, query, args, fuel=None)"),
        ("_DbBackend.pull", "($self, view, pattern, entity)"),
        ("_DbBackend.datoms", "($self, view, index, components, limit)"),
        ("_DbBackend.stats", "($self, view)"),
    ],
)
def test_signatures(obj, text):
    target = native
    for part in obj.split("."):
        target = getattr(target, part)
    assert target.__text_signature__ == text
    # Methods take the receiver as positional-only ("$self").
    assert str(inspect.signature(target)) == text.replace("$self", "self, /")
    assert not target.__doc__


def test_database_name_is_a_read_only_property():
    for cls in (native._PeerBackend, native._DbBackend):
        assert isinstance(cls.__dict__["database_name"], type(native._PeerBackend.__dict__["database_name"]))


def test_storage_backends():
    assert native._storage_backends() == ["filesystem", "postgres"]


# Call-time checks, made with no event loop running: each raises at the
# call, before any awaitable exists, and none starts a runtime thread. Run in
# a fresh interpreter so that no earlier test has made the runtime.
CALL_TIME_SCRIPT = textwrap.dedent(
    """
    import os, sys
    import tolvek._tolvek_postgres as native

    def threads():
        return len(os.listdir("/proc/self/task"))

    def check(fn, exc, text=None, note=None):
        try:
            fn()
        except exc as e:
            if text is not None:
                assert str(e) == text, (str(e), text)
            if note is not None:
                assert note in getattr(e, "__notes__", []), (getattr(e, "__notes__", None), note)
            return
        except BaseException as e:
            raise AssertionError(f"{fn}: {type(e).__name__}: {e}, wanted {exc.__name__}")
        raise AssertionError(f"{fn}: no exception, wanted {exc.__name__}")

    before = threads()
    cl, cr = native.connect_local, native.connect_remote
    both = "segment cache requires both a directory and capacity"
    tls = "custom TLS options require an https:// endpoint"
    check(lambda: cl("http://x:1", database="d"), TypeError, note="while processing 'endpoints'")
    check(lambda: cl(["http://x:1"]), TypeError)
    check(lambda: cl(["e"], database="d", bogus=1), TypeError)
    check(lambda: cl(["e"], "d"), TypeError)
    check(lambda: cl(["e"], database=5), TypeError, note="while processing 'database'")
    check(lambda: cl(["e"], database="d", tls=1), TypeError, note="while processing 'tls'")
    check(lambda: cl(["e"], database="d", tls=True, tls_ca="pem"), TypeError, note="while processing 'tls_ca'")
    check(lambda: cl(["e"], database="d", tls=True, tls_ca=[1, 256]), OverflowError,
          note="while processing 'tls_ca'")
    check(lambda: cl(["e"], database="d", direct_storage=True, segment_cache_directory="/tmp/c",
                     segment_cache_capacity_bytes=-1), OverflowError,
          note="while processing 'segment_cache_capacity_bytes'")
    check(lambda: cl(["e"], database="d", segment_cache_capacity_bytes=2**64), OverflowError)
    check(lambda: cr("http://x:1", database="d", tls_domain="x"), ValueError, tls)
    check(lambda: cl(["e"], database="d", tls_ca=b"pem"), ValueError, tls)
    check(lambda: native._discover_storage_backend(["e"], database="d", tls_ca=b"p"), ValueError, tls)
    check(lambda: cl(["e"], database="d", direct_storage=True, segment_cache_directory="/tmp/c"), ValueError, both)
    check(lambda: cl(["e"], database="d", segment_cache_capacity_bytes=10), ValueError, both)
    check(lambda: cl(["e"], database="d", segment_cache_memory_bytes=10), ValueError, both)
    check(lambda: cl(["e"], database="d", segment_cache_directory="/tmp/c", segment_cache_capacity_bytes=10),
          ValueError, "segment cache requires direct_storage=True")
    # The TLS rule comes before the segment cache rules.
    check(lambda: cl(["e"], database="d", tls_ca=b"p", segment_cache_directory="/tmp/c"), ValueError, tls)
    assert threads() == before, "a failed call started threads"
    # Valid arguments with no running loop: asyncio's RuntimeError, nothing started.
    check(lambda: cl(["http://127.0.0.1:1"], database="d"), RuntimeError)
    check(lambda: cr("http://127.0.0.1:1", database="d"), RuntimeError)
    check(lambda: native._discover_storage_backend([], database="d"), RuntimeError)
    assert threads() == before, "a call without a loop started threads"
    # _roundtrip and _storage_backends need no loop.
    assert native._storage_backends() == ["filesystem", "postgres"]
    print("ok")
    """
)


def test_call_time_checks_raise_at_the_call_and_start_no_thread():
    r = subprocess.run([sys.executable, "-c", CALL_TIME_SCRIPT], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "capacity, memory, expected_ok",
    [(1_073_741_824, None, True), (10_485_760, None, True), (10, 2**40, True)],
)
async def test_segment_cache_settings_are_accepted(tmp_path, capacity, memory, expected_ok):
    # The settings pass the call-time rules; the connect itself then fails
    # on the empty endpoint list, before any cache is opened.
    from tolvek import errors

    fut = native.connect_local(
        [],
        database="d",
        direct_storage=True,
        segment_cache_directory=str(tmp_path / "cache"),
        segment_cache_capacity_bytes=capacity,
        segment_cache_memory_bytes=memory,
    )
    with pytest.raises(errors.ConnectionFailedError) as e:
        await fut
    assert str(e.value) == "at least one transactor endpoint is required"
    assert e.value.grpc_code is None
    assert not (tmp_path / "cache").exists()


async def test_connect_local_with_no_endpoint_fails_on_await():
    from tolvek import errors

    with pytest.raises(errors.ConnectionFailedError) as e:
        await native.connect_local([], database="d")
    assert str(e.value) == "at least one transactor endpoint is required"
    assert e.value.grpc_code is None


async def test_discover_with_no_endpoint_fails_on_await():
    from tolvek import errors

    with pytest.raises(errors.ConnectionFailedError) as e:
        await native._discover_storage_backend([], database="d")
    assert str(e.value) == "no transactor endpoint accepted storage discovery"


@pytest.mark.parametrize("endpoint", ["   ", "\t\u3000 "])
async def test_connect_remote_with_a_blank_endpoint(endpoint):
    from tolvek import errors

    with pytest.raises(errors.ConnectionFailedError) as e:
        await native.connect_remote(endpoint, database="d")
    assert str(e.value) == "a peer-server endpoint is required"
    assert e.value.grpc_code is None


async def test_tls_with_an_http_endpoint_is_refused_before_anything_is_sent():
    from tolvek import errors

    with pytest.raises(errors.ConnectionFailedError) as e:
        await native.connect_remote("http://127.0.0.1:1", database="d", token="secret", tls=True)
    assert "http://" in str(e.value)
    with pytest.raises(errors.ConnectionFailedError):
        await native.connect_local(["https://127.0.0.1:1", "HTTP://127.0.0.1:2"], database="d", tls=True)


FORK_SCRIPT = textwrap.dedent(
    """
    import asyncio, os
    import tolvek._tolvek_postgres as native
    from tolvek import errors

    async def first():
        try:
            await native.connect_local([], database="d")
        except errors.ConnectionFailedError:
            pass

    asyncio.run(first())  # the runtime now exists in the parent
    pid = os.fork()
    if pid == 0:
        async def child():
            try:
                native.connect_local([], database="d")
            except RuntimeError:
                os._exit(0)
            os._exit(3)
        asyncio.run(child())
        os._exit(4)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """
)


def test_a_forked_child_raises_instead_of_hanging():
    r = subprocess.run([sys.executable, "-c", FORK_SCRIPT], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


# Each case imports the module in a second interpreter, before or after the
# main interpreter has converted values, and then converts in the main one.
SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import os, sys, tempfile
    import _testcapi

    SUB = '''
    try:
        import tolvek._tolvek_postgres as native
        from tolvek.values import Keyword
        outcome = "imported: " + repr(native._roundtrip([Keyword("a/b")]))
    except BaseException as e:
        outcome = type(e).__name__ + ": " + str(e)
    with open(OUT, "w") as f:
        f.write(outcome)
    '''

    def in_subinterpreter():
        fd, out = tempfile.mkstemp()
        os.close(fd)
        try:
            _testcapi.run_in_subinterp(f"OUT = {out!r}\\n" + SUB)
            with open(out) as f:
                return f.read()
        finally:
            os.unlink(out)

    import tolvek._tolvek_postgres as native
    from tolvek.values import Keyword

    if sys.argv[1] == "main-first":
        print(native._roundtrip([Keyword("c/d")]))
    print(in_subinterpreter())
    print(native._roundtrip([Keyword("a/b"), {"k": Keyword("e")}]))
    """
)


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="no _testcapi")
@pytest.mark.parametrize("order", ["sub-first", "main-first"])
def test_a_second_interpreter_cannot_import_the_module(order):
    r = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_SCRIPT, order], capture_output=True, text=True, timeout=60
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    if order == "main-first":
        assert lines.pop(0) == "[Keyword(value='c/d')]"
    assert lines == [
        "ImportError: tolvek._tolvek_postgres can only be imported in the main interpreter",
        "[Keyword(value='a/b'), {'k': Keyword(value='e')}]",
    ]


@pytest.mark.parametrize(
    "endpoint",
    [
        "http://user:s3cr3t@tx.example.com:1",
        "http://s3cr3t@tx.example.com:1",
        "HTTP://user:s3cr3t@[::1]:1/p",
    ],
)
async def test_tls_refusal_never_shows_user_information(endpoint):
    from tolvek import errors

    with pytest.raises(errors.ConnectionFailedError) as e:
        await native.connect_remote(endpoint, database="d", tls=True)
    assert "s3cr3t" not in str(e.value)
    assert "://***@" in str(e.value)
