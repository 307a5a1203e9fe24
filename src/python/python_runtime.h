// PythonRuntime: the process-wide cache of the twelve Python objects the
// native code uses from the package's Python half and the standard library
// (value classes, datetime, UUID, and the record builders of tolvek._api).
//
// Filled on first use by python_runtime(), under a once-cell: the first
// caller imports and looks the objects up attached to the interpreter; any
// other thread that arrives meanwhile waits with the interpreter released
// (so the filling thread's imports can run), then re-attaches. A failed fill
// releases what it took, leaves the cell empty and raises the import's or
// lookup's exception; the next caller tries again from the start. Once
// filled the cell never changes, and readers take no lock.
//
// Ownership: the cache holds one strong reference per object for the life of
// the process; they are never released (releasing after the interpreter has
// finalised would be unsafe), so the cache serves one interpreter per
// process. Thread-safety: python_runtime() may be called from any thread
// attached to the interpreter.
#pragma once

#include <Python.h>

namespace tolvek_python {

struct PythonRuntime {
  PyObject* keyword_class;    // tolvek.values.Keyword
  PyObject* symbol_class;     // tolvek.values.Symbol
  PyObject* entity_id_class;  // tolvek.values.EntityId
  PyObject* edn_list_class;   // tolvek.values.EdnList
  PyObject* tagged_class;     // tolvek.values.Tagged
  PyObject* datetime_class;   // datetime.datetime
  PyObject* utc;              // datetime.timezone.utc
  PyObject* uuid_class;       // uuid.UUID
  PyObject* unix_millis;      // tolvek._api._unix_millis
  PyObject* tx_report_class;  // tolvek._api._TxReportData
  PyObject* datom_class;      // tolvek._api.Datom
  PyObject* db_stats_class;   // tolvek._api.DbStats
};

// The filled cache (borrowed, valid for the process's life), or null with a
// Python exception set.
const PythonRuntime* python_runtime();

}  // namespace tolvek_python
