#include "python/conversion_shim.h"

namespace tolvek_python {
namespace {

// `tolvek._api.<name>`, imported once and kept (a borrowed reference).
PyObject* api_class(PyObject*& slot, const char* name) {
  if (slot != nullptr) return slot;
  PyObject* api = PyImport_ImportModule("tolvek._api");
  if (api == nullptr) return nullptr;
  slot = PyObject_GetAttrString(api, name);
  Py_DECREF(api);
  return slot;
}

PyObject* tx_report_slot = nullptr;
PyObject* datom_slot = nullptr;
PyObject* db_stats_slot = nullptr;

}  // namespace

std::optional<tolvek_ffi::CompositeValue> to_composite(PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "value conversion is not built yet");
  return std::nullopt;
}

PyObject* from_composite(const tolvek_ffi::CompositeValue&) {
  PyErr_SetString(PyExc_NotImplementedError, "value conversion is not built yet");
  return nullptr;
}

PyObject* datetime_from_millis(int64_t ms) {
  PyObject* datetime = PyImport_ImportModule("datetime");
  if (datetime == nullptr) return nullptr;
  PyObject* result = nullptr;
  PyObject* timezone = PyObject_GetAttrString(datetime, "timezone");
  PyObject* utc = timezone == nullptr ? nullptr : PyObject_GetAttrString(timezone, "utc");
  PyObject* cls = utc == nullptr ? nullptr : PyObject_GetAttrString(datetime, "datetime");
  PyObject* epoch =
      cls == nullptr ? nullptr : PyObject_CallFunction(cls, "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, utc);
  PyObject* delta_cls = epoch == nullptr ? nullptr : PyObject_GetAttrString(datetime, "timedelta");
  PyObject* delta = nullptr;
  if (delta_cls != nullptr) {
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = Py_BuildValue("{sL}", "milliseconds", static_cast<long long>(ms));
    if (args != nullptr && kwargs != nullptr) delta = PyObject_Call(delta_cls, args, kwargs);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
  }
  if (delta != nullptr) result = PyNumber_Add(epoch, delta);
  Py_XDECREF(delta);
  Py_XDECREF(delta_cls);
  Py_XDECREF(epoch);
  Py_XDECREF(cls);
  Py_XDECREF(utc);
  Py_XDECREF(timezone);
  Py_DECREF(datetime);
  return result;
}

PyObject* cached_tx_report_class() { return api_class(tx_report_slot, "_TxReportData"); }
PyObject* cached_datom_class() { return api_class(datom_slot, "Datom"); }
PyObject* cached_db_stats_class() { return api_class(db_stats_slot, "DbStats"); }

}  // namespace tolvek_python
