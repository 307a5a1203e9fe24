// The entry point of the extension module tolvek._tolvek_postgres.
//
// Builds on the limited API (abi3, Python >= 3.10) only. The module keeps no
// global state of its own here; its functions and types are registered by
// the module's exec slot.
#include <Python.h>

namespace {

int tolvek_exec(PyObject* /*module*/) { return 0; }

PyModuleDef_Slot tolvek_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tolvek_exec)},
    {0, nullptr},
};

PyModuleDef tolvek_module = {
    PyModuleDef_HEAD_INIT,
    "tolvek._tolvek_postgres",                                    // m_name
    "Native half of the tolvek client: local and remote peers.",  // m_doc
    0,                                                            // m_size
    nullptr,                                                      // m_methods
    tolvek_slots,                                                 // m_slots
    nullptr,                                                      // m_traverse
    nullptr,                                                      // m_clear
    nullptr,                                                      // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__tolvek_postgres() { return PyModuleDef_Init(&tolvek_module); }
