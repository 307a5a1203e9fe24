// Edn values to Python objects, and epoch milliseconds to datetimes.
#include <string>

#include "python/conversion_memo.h"
#include "python/convert.h"
#include "python/py_ref.h"
#include "python/python_runtime.h"

namespace tolvek_python {
namespace {

using tolvek_edn::Edn;
using Role = ConversionMemo::Role;

PyObject* to_python(const Edn& edn, std::size_t depth, ConversionMemo& memo);

// Decodes strictly as UTF-8: malformed text gives null with UnicodeDecodeError set, which the
// callers pass on.
PyObject* str_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The str of a shared text: made once per buffer when the text is long.
PyObject* shared_str_of(const tolvek_core::SharedBytes& text, Role role, const Edn& owner,
                        ConversionMemo& memo) {
  if (text.size() < ConversionMemo::kMinSharedText) return str_of(text.view());
  return memo.object(text.data(), role, owner, [&] { return str_of(text.view()); });
}

// A new list of the converted items.
PyRef list_of(std::span<const Edn> items, std::size_t depth, ConversionMemo& memo) {
  // The new list has empty slots, which list deallocation accepts. An early return on a failed
  // item therefore drops the half-filled list together with the items already stored.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i], depth, memo);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

PyObject* call1(PyObject* callable, PyObject* arg) {
  // The nullptr ends the variadic argument list. The answer is a new reference, or null with the
  // callable's exception set.
  return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
}

// Chooses by tag and payload kind together: eid and inst need a Long, uuid and bytes a Str. Any
// other pairing, such as inst around a Str, is no error but falls through to the general
// tagged_class object at the end.
PyObject* tagged_to_python(const Edn& edn, std::size_t depth, ConversionMemo& memo) {
  const std::string_view tag = edn.tag();
  const Edn& payload = edn.inner();
  if (payload.is(Edn::Kind::Long) && (tag == "eid" || tag == "inst")) {
    const std::int64_t n = payload.long_value();
    if (tag == "inst") return datetime_from_millis(n);
    // Zero is accepted. The conversion from Python refuses ids above INT64_MAX, so both directions
    // keep to the range 0 to INT64_MAX.
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "negative entity id from native boundary");
      return nullptr;
    }
    const PythonRuntime* rt = python_runtime();
    if (!rt) return nullptr;
    PyRef number = PyRef::steal(PyLong_FromLongLong(n));
    if (!number) return nullptr;
    return call1(rt->entity_id_class, number.get());
  }
  // A UUID and bytes are immutable: one object serves every value whose
  // text shares a buffer.
  if (payload.is(Edn::Kind::Str) && tag == "uuid") {
    // The memo is asked whatever the length of the text, whereas short bytes values below skip it.
    return memo.object(payload.shared_text().data(), Role::Uuid, payload, [&]() -> PyObject* {
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      // The text is passed as the keyword hex, so uuid.UUID does the parsing and its ValueError
      // for malformed text reaches the caller.
      PyRef args = PyRef::steal(PyTuple_New(0));
      PyRef kwargs = PyRef::steal(PyDict_New());
      PyRef hex = PyRef::steal(str_of(payload.text()));
      if (!args || !kwargs || !hex || PyDict_SetItemString(kwargs.get(), "hex", hex.get()) < 0)
        return nullptr;
      return PyObject_Call(rt->uuid_class, args.get(), kwargs.get());
    });
  }
  if (payload.is(Edn::Kind::Str) && tag == "bytes") {
    auto make = [&]() -> PyObject* {
      std::optional<std::string> bytes = hex_decode(payload.text());
      if (!bytes) return nullptr;
      return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
    };
    if (payload.text().size() < ConversionMemo::kMinSharedText) return make();
    return memo.object(payload.shared_text().data(), Role::Bytes, payload, make);
  }
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  PyRef py_tag = PyRef::steal(shared_str_of(edn.shared_tag(), Role::Tag, edn, memo));
  if (!py_tag) return nullptr;
  // The caller has already raised depth by one, so a tag counts as a nesting level just as a list
  // or map does.
  PyRef value = PyRef::steal(to_python(payload, depth, memo));
  if (!value) return nullptr;
  return PyObject_CallFunctionObjArgs(rt->tagged_class, py_tag.get(), value.get(), nullptr);
}

PyObject* to_python_at(const Edn& edn, std::size_t depth, ConversionMemo& memo) {
  ++depth;  // the depth of edn's elements
  switch (edn.kind()) {
    case Edn::Kind::Nil:
      Py_RETURN_NONE;
    case Edn::Kind::Bool:
      return PyBool_FromLong(edn.bool_value() ? 1 : 0);
    case Edn::Kind::Long:
      return PyLong_FromLongLong(edn.long_value());
    case Edn::Kind::Double:
      return PyFloat_FromDouble(edn.double_value());
    case Edn::Kind::Str:
      return shared_str_of(edn.shared_text(), Role::Str, edn, memo);
    case Edn::Kind::Keyword:
      // Keyword and Symbol objects are immutable, and dearer to make than a
      // lookup: one per shared keyword or text.
      return memo.keyword(edn, [&]() -> PyObject* {
        const PythonRuntime* rt = python_runtime();
        if (!rt) return nullptr;
        std::string text = edn.keyword_value().display();
        std::string_view bare = text;
        // Drops one leading colon at most: the text :db/id reaches keyword_class as db/id, and
        // text without a colon is passed unchanged.
        if (!bare.empty() && bare.front() == ':') bare.remove_prefix(1);
        PyRef py_text = PyRef::steal(str_of(bare));
        if (!py_text) return nullptr;
        return call1(rt->keyword_class, py_text.get());
      });
    case Edn::Kind::Symbol:
      return memo.object(edn.shared_text().data(), Role::Symbol, edn, [&]() -> PyObject* {
        const PythonRuntime* rt = python_runtime();
        if (!rt) return nullptr;
        PyRef py_text = PyRef::steal(str_of(edn.text()));
        if (!py_text) return nullptr;
        return call1(rt->symbol_class, py_text.get());
      });
    // A List is wrapped in edn_list_class, while a Vector becomes a plain list. The conversion
    // back relies on this difference, as it reads a plain list as a Vector.
    case Edn::Kind::List: {
      const PythonRuntime* rt = python_runtime();
      if (!rt) return nullptr;
      PyRef items = list_of(edn.items(), depth, memo);
      if (!items) return nullptr;
      return call1(rt->edn_list_class, items.get());
    }
    case Edn::Kind::Vector:
      return list_of(edn.items(), depth, memo).release();
    case Edn::Kind::Map: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, v] : edn.pairs()) {
        PyRef key = PyRef::steal(to_python(k, depth, memo));
        if (!key) return nullptr;
        PyRef value = PyRef::steal(to_python(v, depth, memo));
        if (!value) return nullptr;
        // Python equality decides what a duplicate is: keys 1 and 1.0 share one entry, which keeps
        // the first key and the last value. A key that became a list or dict is unhashable and
        // raises TypeError. The dict takes its own references, so key and value are still released
        // by their PyRefs.
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    case Edn::Kind::Set: {
      PyRef items = list_of(edn.items(), depth, memo);
      if (!items) return nullptr;
      // The temporary list only feeds the constructor. Items that are equal in Python merge, and
      // an unhashable item raises TypeError.
      return PyFrozenSet_New(items.get());
    }
    case Edn::Kind::Tagged:
      return tagged_to_python(edn, depth, memo);
  }
  // Reached only if kind() holds a value outside the cases above; without an exception set, the
  // null would break the C API's contract.
  PyErr_SetString(PyExc_SystemError, "unknown Edn variant");
  return nullptr;
}

// The recursion passes through here for each nested value, so the bound is checked before a child
// is converted. In [[1]] the outer vector is at depth 0, the inner one at 1 and the number at 2. A
// value exactly at kMaxConversionDepth is still converted.
PyObject* to_python(const Edn& edn, std::size_t depth, ConversionMemo& memo) {
  // `depth` counts the containers around `edn`, as the codec's bound does.
  if (depth > kMaxConversionDepth) {
    PyErr_Format(PyExc_RecursionError, "Tolvek boundary value nests deeper than %zu levels",
                 kMaxConversionDepth);
    return nullptr;
  }
  return to_python_at(edn, depth, memo);
}

}  // namespace

PyObject* edn_to_python(const Edn& edn) {
  // This memo lives for one call, so objects are shared only within this value. The overload below
  // takes the caller's memo, which lets a result table share them across its cells.
  ConversionMemo memo;
  return to_python(edn, 0, memo);
}

PyObject* edn_to_python(const Edn& edn, ConversionMemo& memo) { return to_python(edn, 0, memo); }

// Splits ms into whole seconds and a remainder of 0 to 999, builds a UTC datetime from the
// seconds, then puts the remainder in with replace. Staying with integers avoids the rounding a
// fractional timestamp could bring. A time outside datetime's range fails in fromtimestamp, and
// that exception is passed on.
PyObject* datetime_from_millis(std::int64_t ms) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return nullptr;
  std::int64_t seconds = ms / 1000;
  // C++ division truncates toward zero, so negative times need this step. For ms = -1, seconds
  // goes from 0 to -1 and r becomes 999, one millisecond before the epoch; for ms = -1000 the
  // remainder is 0 and seconds stays -1.
  if (ms % 1000 < 0) --seconds;  // round toward negative infinity
  const std::int64_t r = ms - seconds * 1000;

  PyRef fromtimestamp = PyRef::steal(PyObject_GetAttrString(rt->datetime_class, "fromtimestamp"));
  PyRef py_seconds = PyRef::steal(PyLong_FromLongLong(seconds));
  PyRef args = PyRef::steal(PyTuple_New(1));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!fromtimestamp || !py_seconds || !args || !kwargs) return nullptr;
  PyTuple_SetItem(args.get(), 0, py_seconds.release());  // steals
  // Without tz, fromtimestamp would answer a naive datetime in the machine's local time.
  if (PyDict_SetItemString(kwargs.get(), "tz", rt->utc) < 0) return nullptr;
  PyRef dt = PyRef::steal(PyObject_Call(fromtimestamp.get(), args.get(), kwargs.get()));
  if (!dt) return nullptr;

  PyRef replace = PyRef::steal(PyObject_GetAttrString(dt.get(), "replace"));
  // At most 999 * 1000 = 999000, which is within the range replace accepts for microsecond.
  PyRef micros = PyRef::steal(PyLong_FromLongLong(r * 1000));
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  PyRef replace_kwargs = PyRef::steal(PyDict_New());
  if (!replace || !micros || !no_args || !replace_kwargs) return nullptr;
  if (PyDict_SetItemString(replace_kwargs.get(), "microsecond", micros.get()) < 0) return nullptr;
  return PyObject_Call(replace.get(), no_args.get(), replace_kwargs.get());
}

}  // namespace tolvek_python
