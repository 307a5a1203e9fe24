/*
 * Turns a native error into a pending Python exception, either at once through raise_ffi_error or
 * later through the callable that fail returns, which owns its error and calls raise_ffi_error
 * when run.
 */
#include "python/raise_error.h"

#include <string>
#include <utility>

namespace tolvek_python {

PyObject* raise_ffi_error(const tolvek_ffi::FfiError& error) {
  PyObject* errors = PyImport_ImportModule("tolvek.errors");
  if (errors == nullptr) return nullptr;
  std::string name(tolvek_ffi::python_class_name(error.kind()));
  PyObject* cls = PyObject_GetAttrString(errors, name.c_str());
  Py_DECREF(errors);
  if (cls == nullptr) return nullptr;
  PyObject* code = nullptr;
  if (error.grpc_code()) {
    code = PyLong_FromLong(*error.grpc_code());
  } else {
    Py_INCREF(Py_None);
    code = Py_None;
  }
  // From here each step runs only if the one before it gave an object, so the first Python
  // exception stays pending and control still reaches the releases below.
  PyObject* message = code == nullptr
                          ? nullptr
                          : PyUnicode_FromStringAndSize(error.message().data(),
                                                        static_cast<Py_ssize_t>(error.message().size()));
  PyObject* args = message == nullptr ? nullptr : PyTuple_Pack(1, message);
  Py_XDECREF(message);
  PyObject* kwargs = args == nullptr ? nullptr : Py_BuildValue("{sO}", "grpc_code", code);
  PyObject* exc = kwargs == nullptr ? nullptr : PyObject_Call(cls, args, kwargs);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(code);
  if (exc != nullptr) {
    PyObject* type = PyObject_Type(exc);
    // PyErr_SetObject takes its own references, so both type and exc still have to be released
    // here.
    PyErr_SetObject(type, exc);
    Py_DECREF(type);
    Py_DECREF(exc);
  }
  Py_DECREF(cls);
  return nullptr;
}

Finish fail(tolvek_ffi::FfiError error) {
  return [error = std::move(error)]() { return raise_ffi_error(error); };
}

}  // namespace tolvek_python
