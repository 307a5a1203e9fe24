#include "python/conversion_shim.h"

#include <utility>
#include <vector>

#include "python/convert.h"
#include "python/python_runtime.h"
#include "python/raise_error.h"

namespace tolvek_python {

std::optional<tolvek_ffi::CompositeValue> to_composite(PyObject* obj) {
  std::optional<std::vector<std::uint8_t>> bytes = python_to_composite(obj);
  if (!bytes) return std::nullopt;
  auto value = tolvek_ffi::CompositeValue::from_bytes(*bytes);
  if (!value.ok()) {
    raise_ffi_error(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

PyObject* from_composite(const tolvek_ffi::CompositeValue& value) {
  return composite_to_python(value.to_bytes());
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
