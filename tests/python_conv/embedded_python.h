// EmbeddedPython: the interpreter the conversion tests run in, started once
// by the test binary's main with the package's Python half on sys.path, and
// small helpers to run Python text from a test.
//
// Thread-safety: the helpers run on the main thread, which holds the
// interpreter lock for the whole run except where a test releases it.
#pragma once

#include <Python.h>

#include <string>

#include "python/py_ref.h"

namespace tolvek_python_test {

using tolvek_python::PyRef;

// Runs statements in the tests' shared globals; fails the test on error.
void exec(const std::string& code);
// Evaluates an expression in the shared globals (null with the error set).
PyRef eval(const std::string& expr);
// The pending exception as "ClassName: message", cleared ("" when none).
std::string take_error();
// repr() of an object.
std::string repr(PyObject* obj);

}  // namespace tolvek_python_test
