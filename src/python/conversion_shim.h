// The module's view of value conversion: Python objects to composite values
// and back, and the cached classes of the package's Python half the awaited
// results are built with. Thin wrappers over the conversion layer.
//
// Thread safety: attached to the interpreter only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "ffi/composite.h"
#include "python/convert.h"  // datetime_from_millis

namespace tolvek_python {

// nullopt with an exception set when `obj` cannot be converted.
std::optional<tolvek_ffi::CompositeValue> to_composite(PyObject* obj);
// A new reference, or nullptr with an exception set.
PyObject* from_composite(const tolvek_ffi::CompositeValue& value);

// Borrowed references from the import cache, or nullptr with the import's
// exception set.
PyObject* cached_tx_report_class();
PyObject* cached_datom_class();
PyObject* cached_db_stats_class();

}  // namespace tolvek_python
