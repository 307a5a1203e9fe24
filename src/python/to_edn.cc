// Python objects to Edn: the type tests in their fixed order, collections,
// and the depth bound.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "python/convert.h"
#include "python/py_ref.h"
#include "python/python_runtime.h"

namespace tolvek_python {
namespace {

using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

std::optional<Edn> to_edn(PyObject* obj, std::size_t depth);

// Text of a str (UTF-8); the binding layer's TypeError for anything else.
std::optional<std::string> text_of(PyObject* s, const char* what) {
  if (!PyUnicode_Check(s)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str", what);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> text_attr(PyObject* obj, const char* name, const char* what) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!v) return std::nullopt;
  return text_of(v.get(), what);
}

// -1 with an exception set, 0 when not an instance, 1 when it is.
int is_instance(PyObject* obj, PyObject* cls) { return PyObject_IsInstance(obj, cls); }

// True when the pending exception is one the integer test discards.
bool discardable_int_error() {
  return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
         PyErr_ExceptionMatches(PyExc_OverflowError);
}

// True for the exact built-in types whose integer conversion always fails
// with TypeError (they have no __index__): skipping it saves raising and
// discarding an exception for every text, float and container.
bool refuses_int_conversion(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyList_Type || t == &PyTuple_Type ||
         t == &PyDict_Type || t == &PyBytes_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
}

std::optional<Edn> unsupported(PyObject* obj) {
  PyRef type = PyRef::steal(PyObject_Type(obj));
  if (!type) return std::nullopt;
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
  if (!name) return std::nullopt;
  PyErr_Format(PyExc_TypeError, "unsupported Tolvek boundary value: %U", name.get());
  return std::nullopt;
}

// Elements of a list or tuple, re-reading the size each step: Python code run
// by a conversion may shrink the sequence.
template <Py_ssize_t (*Size)(PyObject*), PyObject* (*Item)(PyObject*, Py_ssize_t)>
std::optional<Edn> sequence_to_vector(PyObject* seq, std::size_t depth) {
  std::vector<Edn> items;
  for (Py_ssize_t i = 0;; ++i) {
    Py_ssize_t n = Size(seq);
    if (n < 0) return std::nullopt;
    if (i >= n) break;
    PyRef item = PyRef::borrow(Item(seq, i));
    if (!item) return std::nullopt;
    std::optional<Edn> e = to_edn(item.get(), depth);
    if (!e) return std::nullopt;
    items.push_back(std::move(*e));
  }
  return Edn::Vector(std::move(items));
}

std::optional<Edn> iterate_to_list(PyObject* iterable, std::size_t depth) {
  PyRef it = PyRef::steal(PyObject_GetIter(iterable));
  if (!it) return std::nullopt;
  std::vector<Edn> items;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    std::optional<Edn> e = to_edn(item.get(), depth);
    if (!e) return std::nullopt;
    items.push_back(std::move(*e));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return Edn::List(std::move(items));
}

// One entry of a dict being converted: the key, then the value, each
// converted; fails once the dict's size has moved from `size` (the
// conversions may run Python code that changes the dict).
bool add_entry(PyObject* dict, Py_ssize_t size, PyObject* key, PyObject* value, std::size_t depth,
               std::vector<EdnPair>& pairs) {
  std::optional<Edn> ke = to_edn(key, depth);
  if (!ke) return false;
  std::optional<Edn> ve = to_edn(value, depth);
  if (!ve) return false;
  if (PyDict_Size(dict) != size) {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
  }
  pairs.emplace_back(std::move(*ke), std::move(*ve));
  return true;
}

// The entries of a dict in its iteration order. A plain dict iterates in
// storage order, so it is walked directly; a subclass (OrderedDict after
// move_to_end, one with its own __iter__) may order its keys otherwise, so
// its own iterator gives the keys and each value is the one stored under it.
std::optional<Edn> dict_to_map(PyObject* dict, std::size_t depth) {
  const Py_ssize_t size = PyDict_Size(dict);
  std::vector<EdnPair> pairs;
  if (PyDict_CheckExact(dict)) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      // Held: the conversions may drop the dict's own references.
      PyRef key = PyRef::borrow(k);
      PyRef value = PyRef::borrow(v);
      if (!add_entry(dict, size, key.get(), value.get(), depth, pairs)) return std::nullopt;
    }
  } else {
    PyRef it = PyRef::steal(PyObject_GetIter(dict));
    if (!it) return std::nullopt;
    while (PyRef key = PyRef::steal(PyIter_Next(it.get()))) {
      PyRef value = PyRef::borrow(PyDict_GetItemWithError(dict, key.get()));
      if (!value) {
        // An iterator that names a key the dict does not hold.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return std::nullopt;
      }
      if (!add_entry(dict, size, key.get(), value.get(), depth, pairs)) return std::nullopt;
    }
    if (PyErr_Occurred()) return std::nullopt;
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const EdnPair& a, const EdnPair& b) { return a.first.cmp(b.first) < 0; });
  return Edn::Map(std::move(pairs));
}

std::optional<Edn> set_to_edn(PyObject* iterator, std::size_t depth) {
  std::vector<Edn> items;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator))) {
    std::optional<Edn> e = to_edn(item.get(), depth);
    if (!e) return std::nullopt;
    items.push_back(std::move(*e));
  }
  if (PyErr_Occurred()) return std::nullopt;
  std::stable_sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return a.cmp(b) < 0; });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::Set(std::move(items));
}

std::optional<Edn> set_like_to_edn(PyObject* set, std::size_t depth) {
  // The set iterator raises RuntimeError itself when the set changes size.
  PyRef it = PyRef::steal(PyObject_GetIter(set));
  if (!it) return std::nullopt;
  return set_to_edn(it.get(), depth);
}

bool is_reserved_tag(std::string_view tag) {
  return tag == "eid" || tag == "inst" || tag == "uuid" || tag == "bytes";
}

// The value classes, datetime and UUID (the tests that need the cache).
// Answers nullopt with no exception set when none matches.
std::optional<Edn> class_to_edn(PyObject* obj, const PythonRuntime& rt, std::size_t depth, bool& matched) {
  matched = true;
  int r = is_instance(obj, rt.keyword_class);
  if (r < 0) return std::nullopt;
  if (r) {
    std::optional<std::string> text = text_attr(obj, "value", "keyword value");
    if (!text) return std::nullopt;
    return Edn::keyword(*text);
  }
  if ((r = is_instance(obj, rt.symbol_class)) < 0) return std::nullopt;
  if (r) {
    std::optional<std::string> text = text_attr(obj, "value", "symbol value");
    if (!text) return std::nullopt;
    return Edn::Symbol(std::move(*text));
  }
  if ((r = is_instance(obj, rt.entity_id_class)) < 0) return std::nullopt;
  if (r) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(obj, "value"));
    if (!value) return std::nullopt;
    PyRef index = PyRef::steal(PyNumber_Index(value.get()));
    if (!index) return std::nullopt;
    unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    if (n > static_cast<unsigned long long>(INT64_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "entity id exceeds the boundary range");
      return std::nullopt;
    }
    return Edn::Tagged("eid", Edn::Long(static_cast<std::int64_t>(n)));
  }
  if ((r = is_instance(obj, rt.edn_list_class)) < 0) return std::nullopt;
  if (r) {
    PyRef items = PyRef::steal(PyObject_GetAttrString(obj, "items"));
    if (!items) return std::nullopt;
    return iterate_to_list(items.get(), depth);
  }
  if ((r = is_instance(obj, rt.tagged_class)) < 0) return std::nullopt;
  if (r) {
    std::optional<std::string> tag = text_attr(obj, "tag", "tag");
    if (!tag) return std::nullopt;
    if (is_reserved_tag(*tag)) {
      std::string message =
          "tag " + tolvek_edn::quote_edn_string(*tag) + " is reserved for a dedicated Tolvek boundary type";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return std::nullopt;
    }
    PyRef value = PyRef::steal(PyObject_GetAttrString(obj, "value"));
    if (!value) return std::nullopt;
    std::optional<Edn> inner = to_edn(value.get(), depth);
    if (!inner) return std::nullopt;
    return Edn::Tagged(std::move(*tag), std::move(*inner));
  }
  if ((r = is_instance(obj, rt.datetime_class)) < 0) return std::nullopt;
  if (r) {
    PyRef ms = PyRef::steal(PyObject_CallFunctionObjArgs(rt.unix_millis, obj, nullptr));
    if (!ms) return std::nullopt;
    long long n = PyLong_AsLongLong(ms.get());
    if (n == -1 && PyErr_Occurred()) return std::nullopt;
    return Edn::Tagged("inst", Edn::Long(n));
  }
  if ((r = is_instance(obj, rt.uuid_class)) < 0) return std::nullopt;
  if (r) {
    std::optional<std::string> hex = text_attr(obj, "hex", "UUID hex");
    if (!hex) return std::nullopt;
    return Edn::Tagged("uuid", Edn::Str(std::move(*hex)));
  }
  matched = false;
  return std::nullopt;
}

std::optional<Edn> to_edn_at(PyObject* obj, std::size_t depth) {
  ++depth;  // the depth of obj's elements
  if (obj == Py_None) return Edn::Nil();
  if (PyBool_Check(obj)) return Edn::Bool(obj == Py_True);
  if (!refuses_int_conversion(obj)) {
    long long n = PyLong_AsLongLong(obj);
    if (!(n == -1 && PyErr_Occurred())) return Edn::Long(n);
    // Only the conversion's own refusals are discarded; KeyboardInterrupt,
    // MemoryError and the like propagate.
    if (!discardable_int_error()) return std::nullopt;
    PyErr_Clear();
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    return Edn::Double(d);
  }
  if (PyUnicode_Check(obj)) {
    std::optional<std::string> text = text_of(obj, "text");
    if (!text) return std::nullopt;
    return Edn::Str(std::move(*text));
  }
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return std::nullopt;
    return Edn::Tagged("bytes", Edn::Str(hex_encode(std::string_view(data, static_cast<std::size_t>(size)))));
  }
  const PythonRuntime* rt = python_runtime();
  if (!rt) return std::nullopt;
  bool matched = false;
  std::optional<Edn> e = class_to_edn(obj, *rt, depth, matched);
  if (matched || PyErr_Occurred()) return e;
  if (PyDict_Check(obj)) return dict_to_map(obj, depth);
  if (PyList_Check(obj)) return sequence_to_vector<PyList_Size, PyList_GetItem>(obj, depth);
  if (PyTuple_Check(obj)) return sequence_to_vector<PyTuple_Size, PyTuple_GetItem>(obj, depth);
  if (PyAnySet_Check(obj)) return set_like_to_edn(obj, depth);
  return unsupported(obj);
}

std::optional<Edn> to_edn(PyObject* obj, std::size_t depth) {
  // `depth` counts the containers around `obj`, as the codec's bound does.
  if (depth > kMaxConversionDepth) {
    PyErr_Format(PyExc_RecursionError, "Tolvek boundary value nests deeper than %zu levels",
                 kMaxConversionDepth);
    return std::nullopt;
  }
  return to_edn_at(obj, depth);
}

}  // namespace

std::optional<Edn> python_to_edn(PyObject* obj) { return to_edn(obj, 0); }

std::optional<Edn> python_set_to_edn(PyObject* iterator) { return set_to_edn(iterator, 1); }

}  // namespace tolvek_python
