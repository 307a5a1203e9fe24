// Raising an FfiError in Python: an instance of the `tolvek.errors` class of
// its kind, built with the message and the keyword `grpc_code` (an int or
// None). The class is looked up by name on every raise; a missing module or
// class, or a constructor that raises, raises that exception instead.
//
// Thread safety: attached to the interpreter only.
#pragma once

#include <Python.h>

#include "ffi/error.h"
#include "python/awaitable.h"

namespace tolvek_python {

// Sets the Python exception for `error`; always answers nullptr.
PyObject* raise_ffi_error(const tolvek_ffi::FfiError& error);

// A Finish that raises `error`.
Finish fail(tolvek_ffi::FfiError error);

// Runs `fn` (a callable answering PyObject*), turning a C++ exception that
// escapes it into SystemError so nothing unwinds into the interpreter.
template <class F>
PyObject* guarded(F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error");
  }
  return nullptr;
}

}  // namespace tolvek_python
