// The entry point of the extension module tolvek._tolvek_postgres.
//
// Builds on the limited API (abi3, Python >= 3.10) only. Multi-phase
// initialisation with one execution step, which registers, in this order,
// the functions connect_remote, connect_local, _roundtrip, _storage_backends
// and _discover_storage_backend and the classes _PeerBackend and _DbBackend,
// each also listed in __all__. Nothing else is prepared here: the runtime
// and the import cache are made on first use. Importing it outside the main
// interpreter fails with ImportError.
#include <Python.h>

#include "python/awaitable.h"
#include "python/functions.h"
#include "python/objects.h"
#include "python/raise_error.h"

namespace {

// The import cache of Python objects and the runtime are process-wide and
// hold objects of the interpreter that made them; a second interpreter
// would read the first one's classes (or a destroyed interpreter's) and its
// conversions would go wrong in both. So only the main interpreter, whose
// id is always 0, may import the module.
bool in_main_interpreter() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return false;
  if (id == 0) return true;
  PyErr_SetString(PyExc_ImportError, "tolvek._tolvek_postgres can only be imported in the main interpreter");
  return false;
}

int tolvek_exec(PyObject* module) {
  PyObject* ok = tolvek_python::guarded([module]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "expected a module object");
      return nullptr;
    }
    if (!in_main_interpreter()) return nullptr;
    if (tolvek_python::add_functions(module) < 0) return nullptr;
    if (tolvek_python::add_types(module) < 0) return nullptr;
    if (tolvek_python::register_shutdown_hook() < 0) return nullptr;
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot tolvek_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tolvek_exec)},
    {0, nullptr},
};

PyModuleDef tolvek_module = {
    PyModuleDef_HEAD_INIT,
    "tolvek._tolvek_postgres",  // m_name
    "",                         // m_doc
    0,                          // m_size
    nullptr,                    // m_methods
    tolvek_slots,               // m_slots
    nullptr,                    // m_traverse
    nullptr,                    // m_clear
    nullptr,                    // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__tolvek_postgres() { return PyModuleDef_Init(&tolvek_module); }
