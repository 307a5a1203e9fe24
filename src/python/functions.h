// The module's five functions: connect_remote, connect_local, _roundtrip,
// _storage_backends and _discover_storage_backend, with their call-time
// argument conversion and checks (all before any awaitable exists; a failed
// call starts nothing).
//
// Thread safety: called attached to the interpreter only.
#pragma once

#include <Python.h>

namespace tolvek_python {

// Registers the five functions in order (attribute and `__all__` entry).
// -1 with an exception set on failure.
int add_functions(PyObject* module);

}  // namespace tolvek_python
