/*
 * Turns Python call arguments into native argument structs and hands them to coroutine bodies
 * wrapped as awaitables, beside two synchronous helpers for value conversion and backend names.
 * The connecting functions share one path: parse the arguments into object pointers, convert them
 * in a fixed order, apply the rules that span several parameters, then move the finished struct
 * into the closure given to make_awaitable. The order of the steps decides which error a caller
 * with several bad arguments sees. The method table at the end ties the functions to their Python
 * names, and add_functions registers them from it.
 */
#include "python/functions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/discovery.h"
#include "python/args.h"
#include "python/awaitable.h"
#include "python/connect.h"
#include "python/convert.h"
#include "python/objects.h"
#include "python/raise_error.h"

namespace tolvek_python {
namespace {

// Upper limit, 64 MiB, on the segment cache's memory when the caller names no amount.
constexpr uint64_t kDefaultCacheMemory = 64ull * 1024 * 1024;

using tolvek_ffi::ClientTlsOptions;
using tolvek_ffi::LocalConnectArgs;
using tolvek_ffi::RemoteConnectArgs;
using tolvek_ffi::SegmentCacheSettings;

// The TLS options of one call, or false with ValueError set.
bool client_tls_options(bool tls, std::optional<std::string> ca, std::optional<std::string> domain,
                        std::optional<ClientTlsOptions>& out) {
  // Certificate and domain are both optional once TLS is on. With TLS off, giving either is an
  // error rather than being ignored, so a caller can't believe custom TLS settings are in force on
  // a plain connection.
  if (tls) {
    out = ClientTlsOptions{std::move(ca), std::move(domain)};
    return true;
  }
  if (ca || domain) {
    PyErr_SetString(PyExc_ValueError, "custom TLS options require an https:// endpoint");
    return false;
  }
  out.reset();
  return true;
}

// The shared parameters of the connecting functions, converted in order.
struct CommonArgs {
  // Borrowed pointers filled in by the argument parser, valid while the call's arguments live.
  // Null means that the keyword was not passed, which differs from an explicit None.
  PyObject* database = nullptr;
  PyObject* token = nullptr;
  PyObject* tls = nullptr;
  PyObject* tls_ca = nullptr;
  PyObject* tls_domain = nullptr;
};

bool convert_common(const char* function, const CommonArgs& in, std::string& database,
                    std::optional<std::string>& token, std::optional<ClientTlsOptions>& tls_options) {
  // The parser's format puts every keyword-only parameter after the optional marker, so a missing
  // database gets through parsing and has to be caught here.
  if (in.database == nullptr) {
    missing_keyword(function, "database");
    return false;
  }
  bool tls = false;
  std::optional<std::string> ca, domain;
  // The comma expression notes the failing parameter's name first and then yields false.
  // Conversion stops at the first failure, so later parameters are not looked at.
  if (!to_text(in.database, database)) return note_param("database"), false;
  if (!to_opt_text(in.token, token)) return note_param("token"), false;
  if (!to_flag(in.tls, tls)) return note_param("tls"), false;
  if (!to_opt_bytes(in.tls_ca, ca)) return note_param("tls_ca"), false;
  if (!to_opt_text(in.tls_domain, domain)) return note_param("tls_domain"), false;
  return client_tls_options(tls, std::move(ca), std::move(domain), tls_options);
}

PyObject* connect_remote(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"endpoint", "database", "token", "tls", "tls_ca", "tls_domain", nullptr};
    PyObject* endpoint = nullptr;
    CommonArgs c;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:connect_remote", const_cast<char**>(kwlist),
                                     &endpoint, &c.database, &c.token, &c.tls, &c.tls_ca, &c.tls_domain)) {
      return nullptr;
    }
    RemoteConnectArgs a;
    // The endpoint is converted only when a database was passed. Without one, convert_common
    // reports the missing keyword, and that error comes ahead of any complaint about the
    // endpoint's type.
    if (c.database != nullptr && !to_text(endpoint, a.endpoint)) return note_param("endpoint"), nullptr;
    if (!convert_common("connect_remote", c, a.database, a.token, a.tls)) return nullptr;
    // The closure owns the converted arguments, so nothing in it refers to the Python objects of
    // this call. It is mutable because running it moves the arguments on into the coroutine, which
    // leaves them usable for one run only.
    return make_awaitable(
        AsyncBody([a = std::move(a)]() mutable { return connect_remote_body(std::move(a)); }));
  });
}

PyObject* connect_local(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"endpoints",
                                   "database",
                                   "token",
                                   "tls",
                                   "tls_ca",
                                   "tls_domain",
                                   "direct_storage",
                                   "segment_cache_directory",
                                   "segment_cache_capacity_bytes",
                                   "segment_cache_memory_bytes",
                                   nullptr};
    PyObject* endpoints = nullptr;
    CommonArgs c;
    PyObject* direct = nullptr;
    PyObject* directory_obj = nullptr;
    PyObject* capacity_obj = nullptr;
    PyObject* memory_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOO:connect_local", const_cast<char**>(kwlist),
                                     &endpoints, &c.database, &c.token, &c.tls, &c.tls_ca, &c.tls_domain,
                                     &direct, &directory_obj, &capacity_obj, &memory_obj)) {
      return nullptr;
    }
    // Checked before the endpoints are converted, to keep the same error order as the other
    // connecting functions. The shared helper convert_common is not used here because it ends with
    // the TLS rule, which would then come before the storage and cache parameters had been
    // converted.
    if (c.database == nullptr) {
      missing_keyword("connect_local", "database");
      return nullptr;
    }
    LocalConnectArgs a;
    if (!to_text_list(endpoints, a.endpoints)) return note_param("endpoints"), nullptr;
    // The remaining conversions run in parameter order; the TLS rule comes
    // after all of them, then the segment cache rules.
    bool tls = false;
    std::optional<std::string> ca, domain, directory;
    std::optional<uint64_t> capacity, memory;
    if (!to_text(c.database, a.database)) return note_param("database"), nullptr;
    if (!to_opt_text(c.token, a.token)) return note_param("token"), nullptr;
    if (!to_flag(c.tls, tls)) return note_param("tls"), nullptr;
    if (!to_opt_bytes(c.tls_ca, ca)) return note_param("tls_ca"), nullptr;
    if (!to_opt_text(c.tls_domain, domain)) return note_param("tls_domain"), nullptr;
    if (!to_flag(direct, a.direct_storage)) return note_param("direct_storage"), nullptr;
    if (!to_opt_text(directory_obj, directory)) return note_param("segment_cache_directory"), nullptr;
    if (!to_opt_u64(capacity_obj, capacity)) return note_param("segment_cache_capacity_bytes"), nullptr;
    if (!to_opt_u64(memory_obj, memory)) return note_param("segment_cache_memory_bytes"), nullptr;
    if (!client_tls_options(tls, std::move(ca), std::move(domain), a.tls)) return nullptr;
    // No directory means no segment cache, and then neither size may be given. With a directory, a
    // capacity is required, and direct_storage must be on as well. Setting direct_storage alone is
    // allowed and leaves the cache unset.
    if (!directory) {
      if (capacity || memory) {
        PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
        return nullptr;
      }
    } else if (!capacity) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
      return nullptr;
    } else if (!a.direct_storage) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires direct_storage=True");
      return nullptr;
    } else {
      // Without an explicit memory size the smaller of the capacity and the default is used: a
      // capacity of 16 MiB gives 16 MiB of memory, one of 1 GiB gives 64 MiB. An explicit size is
      // passed on as given, without being compared with the capacity.
      a.segment_cache = SegmentCacheSettings{*directory, *capacity,
                                             memory.value_or(std::min(*capacity, kDefaultCacheMemory))};
    }
    return make_awaitable(
        AsyncBody([a = std::move(a)]() mutable { return connect_local_body(std::move(a)); }));
  });
}

PyObject* discover_backend_of(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"endpoints", "database", "token", "tls", "tls_ca", "tls_domain", nullptr};
    PyObject* endpoints = nullptr;
    CommonArgs c;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:_discover_storage_backend",
                                     const_cast<char**>(kwlist), &endpoints, &c.database, &c.token, &c.tls,
                                     &c.tls_ca, &c.tls_domain)) {
      return nullptr;
    }
    LocalConnectArgs a;
    // As in connect_remote, a missing database is reported before a bad endpoints value. The
    // struct is the one for local connections, but its storage and cache fields keep their
    // defaults here.
    if (c.database != nullptr && !to_text_list(endpoints, a.endpoints))
      return note_param("endpoints"), nullptr;
    if (!convert_common("_discover_storage_backend", c, a.database, a.token, a.tls)) return nullptr;
    return make_awaitable(
        AsyncBody([a = std::move(a)]() mutable { return discover_backend_body(std::move(a)); }));
  });
}

PyObject* roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_roundtrip", const_cast<char**>(kwlist), &value)) {
      return nullptr;
    }
    // Passes the value through both conversion directions at once, without an awaitable. The
    // result can differ in type or order from the input: a set, for example, comes back as a
    // frozenset.
    std::optional<tolvek_ffi::CompositeValue> composite = python_to_composite(value);
    if (!composite) return nullptr;
    return composite_to_python(*composite);
  });
}

PyObject* storage_backends(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    std::vector<std::string> names = tolvek_ffi::compiled_storage_backends();
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (const auto& name : names) {
      PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      // PyList_Append takes a reference of its own, so this one is dropped on both paths. The
      // failure path needs the null-tolerant form, since the text itself may be what could not be
      // made.
      if (text == nullptr || PyList_Append(list, text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(text);
    }
    return list;
  });
}

template <class F>
PyCFunction with_keywords(F* fn) {
  // A keyword function takes three arguments while PyCFunction is declared with two. Going through
  // a plain function pointer avoids a mismatched-cast warning, and METH_KEYWORDS in the table
  // tells the interpreter to call it with all three.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Function objects keep a pointer to their entry, so the table must have static storage. It has no
// null terminator because add_functions walks it by range. The "--" line in each text lets Python
// expose the part before it as the function's signature.
PyMethodDef function_defs[] = {
    {"connect_remote", with_keywords(connect_remote), METH_VARARGS | METH_KEYWORDS,
     "connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)\n--\n\n"},
    {"connect_local", with_keywords(connect_local), METH_VARARGS | METH_KEYWORDS,
     "connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None, "
     "direct_storage=False, segment_cache_directory=None, segment_cache_capacity_bytes=None, "
     "segment_cache_memory_bytes=None)\n--\n\n"},
    {"_roundtrip", with_keywords(roundtrip), METH_VARARGS | METH_KEYWORDS, "_roundtrip(value)\n--\n\n"},
    {"_storage_backends", storage_backends, METH_NOARGS, "_storage_backends()\n--\n\n"},
    {"_discover_storage_backend", with_keywords(discover_backend_of), METH_VARARGS | METH_KEYWORDS,
     "_discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None)\n--\n\n"},
};

}  // namespace

int add_functions(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  int r = 0;
  for (PyMethodDef& def : function_defs) {
    // The module is passed as the function's self and its name as the function's __module__. The
    // first failure ends the loop, and names registered before it are not taken back.
    r = register_name(module, def.ml_name, PyCFunction_NewEx(&def, module, name));
    if (r < 0) break;
  }
  // The function objects hold their own references to the name, so this one is released whether or
  // not the loop succeeded.
  Py_DECREF(name);
  return r;
}

}  // namespace tolvek_python
