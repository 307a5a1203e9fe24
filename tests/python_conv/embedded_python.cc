/*
 * Starts the embedded interpreter and runs Python text in it for the tests. main brings Python up
 * and extends sys.path before any test runs; exec and eval then share one globals dictionary, so
 * names defined by one call are visible to later ones. A failed eval leaves its error pending
 * until take_error fetches and clears it.
 */
#include "embedded_python.h"

#include <gtest/gtest.h>

namespace tolvek_python_test {
namespace {

// Built on first use, which must come after Py_Initialize, and kept for the process's life:
// callers borrow the reference.
PyObject* globals() {
  static PyObject* g = [] {
    PyObject* d = PyDict_New();
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    return d;
  }();
  return g;
}

PyRef builtin(const char* name) { return PyRef::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), name)); }

}  // namespace

void exec(const std::string& code) {
  PyRef text = PyRef::steal(PyUnicode_FromString(code.c_str()));
  PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(builtin("exec").get(), text.get(), globals(), nullptr));
  if (!r) ADD_FAILURE() << "python: " << take_error() << "\n" << code;
}

PyRef eval(const std::string& expr) {
  PyRef text = PyRef::steal(PyUnicode_FromString(expr.c_str()));
  return PyRef::steal(PyObject_CallFunctionObjArgs(builtin("eval").get(), text.get(), globals(), nullptr));
}

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the error indicator and hands over up to three references, which the PyRefs
  // below release. Normalizing makes value an exception instance, so str() gives its message.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  PyRef name = PyRef::steal(PyObject_GetAttrString(t.get(), "__name__"));
  PyRef text = PyRef::steal(PyObject_Str(v.get()));
  std::string out = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : "?";
  out += ": ";
  out += text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : "?";
  return out;
}

std::string repr(PyObject* obj) {
  PyRef r = PyRef::steal(PyObject_Repr(obj));
  if (!r) return "<repr failed: " + take_error() + ">";
  return PyUnicode_AsUTF8AndSize(r.get(), nullptr);
}

}  // namespace tolvek_python_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Subprocess tests re-run this binary, so each starts with an empty cache.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Py_Initialize();
  tolvek_python_test::exec(
      "import sys\nsys.path.insert(0, "
      "\"" TOLVEK_PYTHON_DIR
      "\""
      ")\n");
  return RUN_ALL_TESTS();
}
