#include "python/python_runtime.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "python/py_ref.h"

namespace tolvek_python {
namespace {

std::atomic<const PythonRuntime*> g_runtime{nullptr};
std::mutex g_fill_mutex;
// The thread filling the cell right now (default id when none): a conversion
// run by the imports themselves would otherwise wait for itself forever.
std::atomic<std::thread::id> g_filler{};

PyRef attr(const PyRef& owner, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(owner.get(), name));
}

// Imports and looks up the twelve objects in the documented order; null with
// the exception set on the first failure (every reference taken is released).
const PythonRuntime* fill() {
  PyRef values = PyRef::steal(PyImport_ImportModule("tolvek.values"));
  if (!values) return nullptr;
  PyRef datetime_mod = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!datetime_mod) return nullptr;
  PyRef api = PyRef::steal(PyImport_ImportModule("tolvek._api"));
  if (!api) return nullptr;

  PyRef slots[12];
  const char* value_names[] = {"Keyword", "Symbol", "EntityId", "EdnList", "Tagged"};
  for (int i = 0; i < 5; ++i) {
    if (!(slots[i] = attr(values, value_names[i]))) return nullptr;
  }
  if (!(slots[5] = attr(datetime_mod, "datetime"))) return nullptr;
  PyRef timezone = attr(datetime_mod, "timezone");
  if (!timezone) return nullptr;
  if (!(slots[6] = attr(timezone, "utc"))) return nullptr;
  PyRef uuid_mod = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!uuid_mod) return nullptr;
  if (!(slots[7] = attr(uuid_mod, "UUID"))) return nullptr;
  const char* api_names[] = {"_unix_millis", "_TxReportData", "Datom", "DbStats"};
  for (int i = 0; i < 4; ++i) {
    if (!(slots[8 + i] = attr(api, api_names[i]))) return nullptr;
  }

  // Never freed: see the header.
  return new PythonRuntime{slots[0].release(), slots[1].release(), slots[2].release(),  slots[3].release(),
                           slots[4].release(), slots[5].release(), slots[6].release(),  slots[7].release(),
                           slots[8].release(), slots[9].release(), slots[10].release(), slots[11].release()};
}

}  // namespace

const PythonRuntime* python_runtime() {
  if (const PythonRuntime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  if (g_filler.load() == std::this_thread::get_id()) {
    PyErr_SetString(PyExc_RuntimeError, "the Tolvek boundary cache is used while it is being filled");
    return nullptr;
  }
  // Wait detached, so that the thread filling the cell can run its imports.
  PyThreadState* saved = PyEval_SaveThread();
  g_fill_mutex.lock();
  PyEval_RestoreThread(saved);
  std::lock_guard<std::mutex> lock(g_fill_mutex, std::adopt_lock);
  if (const PythonRuntime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  g_filler.store(std::this_thread::get_id());
  const PythonRuntime* rt = fill();
  g_filler.store(std::thread::id{});
  if (rt) g_runtime.store(rt, std::memory_order_release);
  return rt;
}

}  // namespace tolvek_python
