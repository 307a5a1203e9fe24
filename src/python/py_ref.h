// PyRef: an owned strong reference to a Python object (RAII for Py_INCREF /
// Py_DECREF), and the small helpers built on it.
//
// Ownership: a PyRef owns exactly one reference, or none (null). `steal`
// takes over a new reference (the result of most C API calls); `borrow`
// takes a new one on a borrowed pointer. Thread-safety: like any PyObject*,
// only used, copied and destroyed with the interpreter's lock held.
#pragma once

#include <Python.h>

#include <utility>

namespace tolvek_python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over `o`, a new reference (or null, which keeps the error set).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Takes a new strong reference on the borrowed `o`.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) : o_(other.o_) { Py_XINCREF(o_); }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// `module.name`, imported now; null with the import's exception set on
// failure.
PyRef import_attr(const char* module, const char* name);

}  // namespace tolvek_python
