#include "python/conversion_shim.h"

#include <utility>
#include <vector>

#include "python/convert.h"
#include "python/python_runtime.h"

namespace tolvek_python {

std::optional<tolvek_ffi::CompositeValue> to_composite(PyObject* obj) {
  // The value decoded from the checked bytes is the one those bytes would
  // give a composite value again; it is not decoded twice.
  std::optional<tolvek_query::Edn> edn = python_to_composite_edn(obj);
  if (!edn) return std::nullopt;
  return tolvek_ffi::CompositeValue::from_edn(std::move(*edn));
}

PyObject* from_composite(const tolvek_ffi::CompositeValue& value) {
  return codec_value_to_python(value.edn());
}

PyObject* cached_tx_report_class() {
  const PythonRuntime* rt = python_runtime();
  return rt == nullptr ? nullptr : rt->tx_report_class;
}

PyObject* cached_datom_class() {
  const PythonRuntime* rt = python_runtime();
  return rt == nullptr ? nullptr : rt->datom_class;
}

PyObject* cached_db_stats_class() {
  const PythonRuntime* rt = python_runtime();
  return rt == nullptr ? nullptr : rt->db_stats_class;
}

}  // namespace tolvek_python
