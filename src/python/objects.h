// The two native classes, `_PeerBackend` (holds a PeerHandle) and
// `_DbBackend` (holds a DbHandle), both reporting `__module__`
// "tolvek._tolvek" and neither constructible from Python.
//
// Ownership: each object owns one handle. Destroying a `_PeerBackend` closes
// its peer handle at once (so its `_DbBackend`s answer "peer is closed") and
// leaves the release of the peer itself, which waits for its connection to
// end, to the runtime's blocking pool; destroying a `_DbBackend` only
// releases its references. A forked child that destroys
// an object it inherited does neither: the handle is abandoned, since
// releasing it would wait on the parent's threads. Thread safety: the
// objects are only read by their methods, so any thread attached to the
// interpreter may call them; each awaitable takes its own copies of the
// handles.
#pragma once

#include <Python.h>

#include "ffi/handles.h"

namespace tolvek_python {

// Creates both type objects and registers `_PeerBackend` then `_DbBackend`
// (attribute and `__all__` entry). -1 with an exception set on failure.
int add_types(PyObject* module);

// A new `_PeerBackend` holding `handle`; on failure the handle is closed and
// nullptr answered with the exception set.
PyObject* new_peer_object(tolvek_ffi::PeerHandle handle);
// A new `_DbBackend` holding `handle`, or nullptr with the exception set.
PyObject* new_db_object(tolvek_ffi::DbHandle handle);

// Appends `name` to the module's `__all__` (made when missing) and sets the
// attribute; steals `obj`. -1 with an exception set on failure.
int register_name(PyObject* module, const char* name, PyObject* obj);

}  // namespace tolvek_python
