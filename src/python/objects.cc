#include "python/objects.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/composite.h"
#include "ffi/error.h"
#include "ffi/operations.h"
#include "python/args.h"
#include "python/awaitable.h"
#include "python/conversion_memo.h"
#include "python/convert.h"
#include "python/fork_epoch.h"
#include "python/python_runtime.h"
#include "python/raise_error.h"

namespace tolvek_python {
namespace {

using tolvek_ffi::CompositeValue;
using tolvek_ffi::DbHandle;
using tolvek_ffi::FfiError;
using tolvek_ffi::PeerHandle;

// `epoch` is the fork epoch the handle was made in: a handle inherited by
// a forked child is abandoned, never closed or destroyed (see fork_epoch.h).
struct PythonPeer {
  PyObject_HEAD PeerHandle* handle;  // owned; null only while being made
  std::uint64_t epoch;
};

struct PythonDb {
  PyObject_HEAD DbHandle* handle;  // owned; null only while being made
  std::uint64_t epoch;
};

PyTypeObject* peer_type = nullptr;  // strong, for the process's lifetime
PyTypeObject* db_type = nullptr;

PeerHandle& peer_of(PyObject* self) { return *reinterpret_cast<PythonPeer*>(self)->handle; }
DbHandle& db_of(PyObject* self) { return *reinterpret_cast<PythonDb*>(self)->handle; }

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

void peer_dealloc(PyObject* self) {
  PeerHandle* handle = std::exchange(reinterpret_cast<PythonPeer*>(self)->handle, nullptr);
  if (handle != nullptr && reinterpret_cast<PythonPeer*>(self)->epoch == fork_epoch()) {
    // Closed at once, so its databases answer "peer is closed" from now on.
    // The release of the peer waits for its connection to end: a dropped
    // peer is usually dropped on the event loop's thread, so that wait goes
    // to the runtime, as `close()` sends it. Once the interpreter is
    // shutting down it happens right here instead: no loop runs any more,
    // and a release left running on the runtime could be cut off by the
    // process's exit.
    const bool here = interpreter_shutting_down();
    Py_BEGIN_ALLOW_THREADS if (here) tolvek_ffi::close_peer_here(*handle);
    else tolvek_ffi::close_peer_in_background(*handle);
    delete handle;
    Py_END_ALLOW_THREADS
  }
  free_object(self);
}

void db_dealloc(PyObject* self) {
  DbHandle* handle = std::exchange(reinterpret_cast<PythonDb*>(self)->handle, nullptr);
  if (handle != nullptr && reinterpret_cast<PythonDb*>(self)->epoch == fork_epoch()) {
    Py_BEGIN_ALLOW_THREADS delete handle;
    Py_END_ALLOW_THREADS
  }
  free_object(self);
}

PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// `finish`, keeping what the operation kept alive until the Finish itself
// goes: a Finish is released off the runtime's workers and off the loop
// (see awaitable.h), where the release of a peer's last reference may wait.
Finish keeping(Finish finish, tolvek_ffi::KeepAlive kept) {
  return [finish = std::move(finish), kept = std::move(kept)]() { return finish(); };
}

// The Finish of an operation's answer: `make` of its value, or the error.
template <class T, class Make>
Finish finish_answer(tolvek_ffi::Answer<T> answer, Make make) {
  if (!answer.value.ok()) return keeping(fail(std::move(answer.value.error())), std::move(answer.kept));
  return keeping(make(std::move(*answer.value)), std::move(answer.kept));
}

// ---- the bodies: coroutines taking their arguments by value, each
// awaiting its ffi operation (ffi/operations.h). A local read runs its CPU
// work on the worker; a wait on the network holds no thread.

// A Finish converting `value` to Python.
Finish finish_value(CompositeValue value) {
  return [value = std::move(value)]() { return composite_to_python(value); };
}

// A Finish converting a query's result table to Python: the rows reach
// the interpreter's thread in their compact form and become Python objects
// there, with no EDN value in between.
Finish finish_table(tolvek_query::ResultTable table) {
  return [table = std::move(table)]() { return table_to_python(table); };
}

// `stop`: set when the future is cancelled; a local evaluation polls it.
asio::awaitable<Finish> run_query(DbHandle handle, CompositeValue query, std::vector<CompositeValue> inputs,
                                  std::optional<uint64_t> fuel,
                                  std::shared_ptr<const std::atomic<bool>> stop) {
  auto answer = co_await tolvek_ffi::async_query_table(std::move(handle), std::move(query), std::move(inputs),
                                                       fuel, stop.get());
  co_return finish_answer(std::move(answer), finish_table);
}

asio::awaitable<Finish> run_pull(DbHandle handle, CompositeValue pattern, CompositeValue entity) {
  auto answer = co_await tolvek_ffi::async_pull(std::move(handle), std::move(pattern), std::move(entity));
  co_return finish_answer(std::move(answer), finish_value);
}

// A Finish building the list of Datom objects.
Finish finish_datoms(std::vector<tolvek_ffi::Datom> rows) {
  return [rows = std::move(rows)]() -> PyObject* {
    const PythonRuntime* rt = python_runtime();
    if (rt == nullptr) return nullptr;
    PyObject* datom_class = rt->datom_class;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    // Rows share texts and keywords across the whole reply.
    ConversionMemo memo;
    for (const tolvek_ffi::Datom& r : rows) {
      PyObject* v = composite_to_python(r.v, memo);
      PyObject* datom =
          v == nullptr
              ? nullptr
              : PyObject_CallFunction(datom_class, "KKOKO", (unsigned long long)r.e, (unsigned long long)r.a,
                                      v, (unsigned long long)r.tx, r.added ? Py_True : Py_False);
      Py_XDECREF(v);
      if (datom == nullptr || PyList_Append(list, datom) < 0) {
        Py_XDECREF(datom);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(datom);
    }
    return list;
  };
}

asio::awaitable<Finish> run_datoms(DbHandle handle, uint8_t index, std::vector<CompositeValue> components,
                                   uint64_t limit) {
  auto rows = co_await tolvek_ffi::async_datoms(std::move(handle), index, std::move(components), limit);
  co_return finish_answer(std::move(rows), finish_datoms);
}

Finish finish_stats(tolvek_ffi::Stats s) {
  return [s]() -> PyObject* {
    const PythonRuntime* rt = python_runtime();
    if (rt == nullptr) return nullptr;
    PyObject* stats_class = rt->db_stats_class;
    return PyObject_CallFunction(stats_class, "KKKK", (unsigned long long)s.basis_t,
                                 (unsigned long long)s.datom_count, (unsigned long long)s.entity_count,
                                 (unsigned long long)s.attribute_count);
  };
}

asio::awaitable<Finish> run_stats(DbHandle handle) {
  auto stats = co_await tolvek_ffi::async_stats(std::move(handle));
  co_return finish_answer(std::move(stats), finish_stats);
}

// ---- _PeerBackend

// A Finish making the _DbBackend of `db`.
Finish finish_db(DbHandle db) {
  return [db = std::move(db)]() { return new_db_object(db); };
}

PyObject* peer_database_name(PyObject* self, void*) {
  return guarded([&] { return text_object(peer_of(self).database_name()); });
}

// A _DbBackend over the peer's current value. Neither peer waits for it:
// a local peer hands out a snapshot of its connection's value, a remote peer
// a new view over its backend; so the body runs on the coroutine worker.
asio::awaitable<Finish> run_peer_db(PeerHandle handle) {
  auto db = co_await tolvek_ffi::async_current_db(std::move(handle));
  co_return finish_answer(std::move(db), finish_db);
}

PyObject* peer_db(PyObject* self, PyObject*) {
  return guarded([&] {
    PeerHandle handle = peer_of(self);
    return make_awaitable(AsyncBody([handle]() { return run_peer_db(handle); }));
  });
}

// A _DbBackend over the peer's synced value; a local peer waits for the
// transactor without holding a thread.
asio::awaitable<Finish> run_peer_sync(PeerHandle handle) {
  auto db = co_await tolvek_ffi::async_synced_db(std::move(handle));
  co_return finish_answer(std::move(db), finish_db);
}

PyObject* peer_sync(PyObject* self, PyObject*) {
  return guarded([&] {
    PeerHandle handle = peer_of(self);
    return make_awaitable(AsyncBody([handle]() { return run_peer_sync(handle); }));
  });
}

// A Finish building the TxReport object.
Finish finish_report(tolvek_ffi::TxReport report) {
  return [after = std::move(report.db_after), tempids = std::move(report.tempids),
          basis_before = report.basis_before, basis_t = report.basis_t,
          instant = report.tx_instant]() -> PyObject* {
    const PythonRuntime* rt = python_runtime();
    if (rt == nullptr) return nullptr;
    PyObject* report_class = rt->tx_report_class;
    PyObject* ids = PyDict_New();
    if (ids == nullptr) return nullptr;
    for (const auto& [text, id] : tempids) {
      PyObject* key = text_object(text);
      PyObject* value = key == nullptr ? nullptr : PyLong_FromUnsignedLongLong(id);
      int r = value == nullptr ? -1 : PyDict_SetItem(ids, key, value);
      Py_XDECREF(key);
      Py_XDECREF(value);
      if (r < 0) {
        Py_DECREF(ids);
        return nullptr;
      }
    }
    PyObject* db = new_db_object(after);
    PyObject* when = db == nullptr ? nullptr : datetime_from_millis(instant);
    PyObject* result = nullptr;
    if (when != nullptr) {
      result = PyObject_CallFunction(report_class, "KKOOO", static_cast<unsigned long long>(basis_before),
                                     static_cast<unsigned long long>(basis_t), when, ids, db);
    }
    Py_XDECREF(when);
    Py_XDECREF(db);
    Py_DECREF(ids);
    return result;
  };
}

asio::awaitable<Finish> run_peer_transact(PeerHandle handle, CompositeValue forms) {
  auto report = co_await tolvek_ffi::async_transact(std::move(handle), std::move(forms));
  co_return finish_answer(std::move(report), finish_report);
}

PyObject* peer_transact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"tx_data", nullptr};
    PyObject* tx_data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:transact", const_cast<char**>(kwlist), &tx_data)) {
      return nullptr;
    }
    std::optional<CompositeValue> forms = python_to_composite(tx_data);
    if (!forms) return nullptr;
    PeerHandle handle = peer_of(self);
    return make_awaitable(AsyncBody([handle, forms = std::move(*forms)]() mutable {
      return run_peer_transact(handle, std::move(forms));
    }));
  });
}

// Closing never waits on the caller: a cancelled future ends only the wait
// for the close, never the close (ffi/operations.h).
asio::awaitable<Finish> run_peer_close(PeerHandle handle) {
  co_await tolvek_ffi::async_close_peer(std::move(handle));
  co_return finish_none();
}

PyObject* peer_close(PyObject* self, PyObject*) {
  return guarded([&] {
    PeerHandle handle = peer_of(self);
    return make_awaitable(AsyncBody([handle]() { return run_peer_close(handle); }));
  });
}

PyMethodDef peer_methods[] = {
    {"db", peer_db, METH_NOARGS, "db($self)\n--\n\n"},
    {"sync", peer_sync, METH_NOARGS, "sync($self)\n--\n\n"},
    {"transact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(peer_transact)),
     METH_VARARGS | METH_KEYWORDS, "transact($self, tx_data)\n--\n\n"},
    {"close", peer_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef peer_getset[] = {
    {"database_name", peer_database_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _DbBackend

PyObject* db_database_name(PyObject* self, void*) {
  return guarded([&] { return text_object(db_of(self).database_name()); });
}

// The handle for `view` (its `kind` and `value`), or nullopt with an
// exception set.
std::optional<DbHandle> db_for_view(const DbHandle& handle, PyObject* view) {
  PyObject* kind_obj = PyObject_GetAttrString(view, "kind");
  if (kind_obj == nullptr) return std::nullopt;
  std::string kind;
  bool ok = to_text(kind_obj, kind);
  Py_DECREF(kind_obj);
  if (!ok) return std::nullopt;
  PyObject* value = PyObject_GetAttrString(view, "value");
  if (value == nullptr) return std::nullopt;
  std::optional<tolvek_ffi::FfiResult<DbHandle>> made;
  uint64_t t = 0;
  int64_t ms = 0;
  if (kind == "current") {
    made = tolvek_ffi::FfiResult<DbHandle>(handle);
  } else if (kind == "history") {
    made = handle.history();
  } else if (kind == "as_of" || kind == "since") {
    if (to_u64(value, t)) made = kind == "as_of" ? handle.as_of(t) : handle.since(t);
  } else if (kind == "as_of_instant" || kind == "since_instant") {
    if (to_i64(value, ms))
      made = kind == "as_of_instant" ? handle.as_of_instant(ms) : handle.since_instant(ms);
  } else {
    PyErr_Format(PyExc_ValueError, "unknown database view: %s", kind.c_str());
  }
  Py_DECREF(value);
  if (!made) return std::nullopt;
  if (!made->ok()) {
    raise_ffi_error(made->error());
    return std::nullopt;
  }
  return std::move(**made);
}

// The composite values of the tuple's elements, in order.
bool composites_of(PyObject* tuple, std::vector<CompositeValue>& out) {
  Py_ssize_t n = PyTuple_Size(tuple);
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<CompositeValue> v = python_to_composite(PyTuple_GetItem(tuple, i));
    if (!v) return false;
    out.push_back(std::move(*v));
  }
  return true;
}

PyObject* db_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"view", "query", "args", "fuel", nullptr};
    PyObject* view = nullptr;
    PyObject* query = nullptr;
    PyObject* inputs = nullptr;
    PyObject* fuel_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:query", const_cast<char**>(kwlist), &view, &query,
                                     &inputs, &fuel_obj)) {
      return nullptr;
    }
    if (!require_tuple(inputs)) {
      note_param("args");
      return nullptr;
    }
    std::optional<uint64_t> fuel;
    if (!to_opt_u64(fuel_obj, fuel)) {
      note_param("fuel");
      return nullptr;
    }
    std::optional<DbHandle> db = db_for_view(db_of(self), view);
    if (!db) return nullptr;
    std::optional<CompositeValue> q = python_to_composite(query);
    if (!q) return nullptr;
    std::vector<CompositeValue> in;
    if (!composites_of(inputs, in)) return nullptr;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    return make_awaitable(
        AsyncBody([db = std::move(*db), q = std::move(*q), in = std::move(in), fuel, stop]() mutable {
          return run_query(std::move(db), std::move(q), std::move(in), fuel, stop);
        }),
        stop);
  });
}

PyObject* db_pull(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"view", "pattern", "entity", nullptr};
    PyObject* view = nullptr;
    PyObject* pattern = nullptr;
    PyObject* entity = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:pull", const_cast<char**>(kwlist), &view, &pattern,
                                     &entity)) {
      return nullptr;
    }
    std::optional<DbHandle> db = db_for_view(db_of(self), view);
    if (!db) return nullptr;
    std::optional<CompositeValue> p = python_to_composite(pattern);
    if (!p) return nullptr;
    std::optional<CompositeValue> e = python_to_composite(entity);
    if (!e) return nullptr;
    return make_awaitable(AsyncBody([db = std::move(*db), p = std::move(*p), e = std::move(*e)]() mutable {
      return run_pull(std::move(db), std::move(p), std::move(e));
    }));
  });
}

// The index number of `index` (a str or an object whose `value` is one).
std::optional<uint8_t> index_number(PyObject* index) {
  // Only a missing `value` means "use the object itself": any other error of
  // the lookup (a property that raises, an interrupt) is the caller's.
  PyObject* text_obj = PyObject_GetAttrString(index, "value");
  if (text_obj == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    Py_INCREF(index);
    text_obj = index;
  }
  std::string text;
  bool ok = to_text(text_obj, text);
  Py_DECREF(text_obj);
  if (!ok) return std::nullopt;
  static const char* names[] = {"eavt", "aevt", "avet", "vaet"};
  for (uint8_t i = 0; i < 4; ++i) {
    if (text == names[i]) return i;
  }
  PyErr_Format(PyExc_ValueError, "unknown datom index: %s", text.c_str());
  return std::nullopt;
}

PyObject* db_datoms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"view", "index", "components", "limit", nullptr};
    PyObject* view = nullptr;
    PyObject* index = nullptr;
    PyObject* components = nullptr;
    PyObject* limit_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:datoms", const_cast<char**>(kwlist), &view, &index,
                                     &components, &limit_obj)) {
      return nullptr;
    }
    if (!require_tuple(components)) {
      note_param("components");
      return nullptr;
    }
    uint64_t limit = 0;
    if (!to_u64(limit_obj, limit)) {
      note_param("limit");
      return nullptr;
    }
    std::optional<DbHandle> db = db_for_view(db_of(self), view);
    if (!db) return nullptr;
    std::optional<uint8_t> number = index_number(index);
    if (!number) return nullptr;
    std::vector<CompositeValue> parts;
    if (!composites_of(components, parts)) return nullptr;
    return make_awaitable(
        AsyncBody([db = std::move(*db), number = *number, parts = std::move(parts), limit]() mutable {
          return run_datoms(std::move(db), number, std::move(parts), limit);
        }));
  });
}

PyObject* db_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"view", nullptr};
    PyObject* view = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:stats", const_cast<char**>(kwlist), &view))
      return nullptr;
    std::optional<DbHandle> db = db_for_view(db_of(self), view);
    if (!db) return nullptr;
    return make_awaitable(AsyncBody([db = std::move(*db)]() mutable { return run_stats(std::move(db)); }));
  });
}

template <class F>
PyCFunction with_keywords(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef db_methods[] = {
    {"query", with_keywords(db_query), METH_VARARGS | METH_KEYWORDS,
     "query($self, view, query, args, fuel=None)\n--\n\n"},
    {"pull", with_keywords(db_pull), METH_VARARGS | METH_KEYWORDS,
     "pull($self, view, pattern, entity)\n--\n\n"},
    {"datoms", with_keywords(db_datoms), METH_VARARGS | METH_KEYWORDS,
     "datoms($self, view, index, components, limit)\n--\n\n"},
    {"stats", with_keywords(db_stats), METH_VARARGS | METH_KEYWORDS, "stats($self, view)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef db_getset[] = {
    {"database_name", db_database_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot peer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(peer_dealloc)},
    {Py_tp_methods, peer_methods},
    {Py_tp_getset, peer_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Slot db_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_methods, db_methods},
    {Py_tp_getset, db_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// The dotted name sets `__module__` to "tolvek._tolvek".
PyType_Spec peer_spec = {"tolvek._tolvek._PeerBackend", sizeof(PythonPeer), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, peer_slots};
PyType_Spec db_spec = {"tolvek._tolvek._DbBackend", sizeof(PythonDb), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, db_slots};

template <class Obj, class Handle>
PyObject* new_object(PyTypeObject* type, Handle handle) {
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "tolvek types are not initialised");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<Obj*>(obj)->handle = new Handle(std::move(handle));
  reinterpret_cast<Obj*>(obj)->epoch = fork_epoch();
  return obj;
}

}  // namespace

PyObject* new_peer_object(PeerHandle handle) {
  PyObject* obj = guarded([&] { return new_object<PythonPeer>(peer_type, handle); });
  if (obj == nullptr) {
    Py_BEGIN_ALLOW_THREADS handle.close();
    Py_END_ALLOW_THREADS
  }
  return obj;
}

PyObject* new_db_object(DbHandle handle) {
  return guarded([&] { return new_object<PythonDb>(db_type, std::move(handle)); });
}

int register_name(PyObject* module, const char* name, PyObject* obj) {
  if (obj == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(obj);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int r = text == nullptr ? -1 : PyList_Append(all, text);
  Py_XDECREF(text);
  Py_DECREF(all);
  if (r == 0) r = PyObject_SetAttrString(module, name, obj);
  Py_DECREF(obj);
  return r;
}

int add_types(PyObject* module) {
  if (peer_type == nullptr) peer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&peer_spec));
  if (peer_type == nullptr) return -1;
  Py_INCREF(peer_type);
  if (register_name(module, "_PeerBackend", reinterpret_cast<PyObject*>(peer_type)) < 0) return -1;
  if (db_type == nullptr) db_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&db_spec));
  if (db_type == nullptr) return -1;
  Py_INCREF(db_type);
  return register_name(module, "_DbBackend", reinterpret_cast<PyObject*>(db_type));
}

}  // namespace tolvek_python
