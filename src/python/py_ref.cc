/*
 * Resolves a module's attribute to an owned reference, releasing the module reference on return.
 */
#include "python/py_ref.h"

namespace tolvek_python {

PyRef import_attr(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return {};
  return PyRef::steal(PyObject_GetAttrString(m.get(), name));
}

}  // namespace tolvek_python
