/*
 * Turns Python call arguments into native values, with each refusal left as a pending Python
 * exception and a false return. The optional and sequence converters deal with absence or
 * iteration themselves and hand each str or integer to to_text or to_u64, which then decide the
 * error raised. The optional ones empty their output first, so a failure leaves no old value
 * behind. note_param works on the exception already pending, so it belongs after a failed
 * conversion and before anything clears the error.
 */
#include "python/args.h"

namespace tolvek_python {
namespace {

// Names the type of the refused object when its name can be read; otherwise that lookup's own
// error is cleared, so the caller still gets a TypeError.
void type_error(const char* expected, PyObject* got) {
  PyObject* type = PyObject_Type(got);
  PyObject* name = type == nullptr ? nullptr : PyObject_GetAttrString(type, "__name__");
  Py_XDECREF(type);
  if (name == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "expected %s", expected);
    return;
  }
  PyErr_Format(PyExc_TypeError, "expected %s, got %U", expected, name);
  Py_DECREF(name);
}

}  // namespace

void note_param(const char* param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Fetching takes the exception out of the interpreter's error state, so the calls below run with
  // none pending. Normalizing makes sure the value is an exception instance, which can carry a
  // note.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value == nullptr) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
  if (note != nullptr) {
    // add_note exists from 3.11; before that the notes list is set directly.
    PyObject* r = nullptr;
    if (PyObject_HasAttrString(value, "add_note")) {
      r = PyObject_CallMethod(value, "add_note", "(O)", note);
    } else {
      PyObject* notes = PyObject_GetAttrString(value, "__notes__");
      // The first note finds no list and creates one; a later note appends to the same list.
      if (notes == nullptr) {
        PyErr_Clear();
        notes = PyList_New(0);
        if (notes != nullptr && PyObject_SetAttrString(value, "__notes__", notes) < 0) Py_CLEAR(notes);
      }
      if (notes != nullptr && PyList_Check(notes) && PyList_Append(notes, note) == 0) {
        // None stands for success here, so both branches leave one owned reference or null for the
        // release below.
        Py_INCREF(Py_None);
        r = Py_None;
      }
      Py_XDECREF(notes);
    }
    Py_XDECREF(r);
    Py_DECREF(note);
  }
  PyErr_Clear();  // a failed note never replaces the original error
  PyErr_Restore(type, value, tb);
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    type_error("str", obj);
    return false;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so its bytes are copied. The explicit size keeps
  // embedded NUL characters. A str with lone surrogates has no UTF-8 form and fails here with the
  // exception already set.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool to_opt_text(PyObject* obj, std::optional<std::string>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::string text;
  if (!to_text(obj, text)) return false;
  out = std::move(text);
  return true;
}

bool to_flag(PyObject* obj, bool& out) {
  if (obj == nullptr) {
    out = false;
    return true;
  }
  // Integers such as 0 and 1 are refused. True and False are single objects, so comparing the
  // pointer with Py_True is enough afterwards.
  if (!PyBool_Check(obj)) {
    type_error("bool", obj);
    return false;
  }
  out = obj == Py_True;
  return true;
}

bool to_u64(PyObject* obj, uint64_t& out) {
  // Accepts an int or an object with __index__; a float raises TypeError instead of being
  // truncated.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error marker equals the valid value 18446744073709551615, so only a pending exception
  // tells a failure from that number.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_opt_u64(PyObject* obj, std::optional<uint64_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  uint64_t v = 0;
  if (!to_u64(obj, v)) return false;
  out = v;
  return true;
}

bool to_i64(PyObject* obj, int64_t& out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is also an ordinary input, hence the check for a pending exception.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
  // A str is itself a sequence of str, so without this test "abc" would be taken as three items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    type_error("a sequence of str", obj);
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  // Items go straight into the output, so after a failure it holds those converted before the bad
  // one.
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    std::string text;
    bool ok = to_text(item, text);
    Py_DECREF(item);
    if (!ok) return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool to_opt_bytes(PyObject* obj, std::optional<std::string>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out = std::string(data, static_cast<size_t>(size));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out = std::string(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
    return true;
  }
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    type_error("bytes, bytearray or a sequence of ints", obj);
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  // Collected locally and moved out at the end, so a bad item leaves the output empty.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    uint64_t v = 0;
    bool ok = to_u64(item, v);
    Py_DECREF(item);
    if (!ok) return false;
    // Negative items have already failed in to_u64. Here 255 passes as the byte 0xFF, while 256 is
    // refused rather than wrapping to 0.
    if (v > 255) {
      PyErr_SetString(PyExc_OverflowError, "byte value out of range 0 to 255");
      return false;
    }
    bytes.push_back(static_cast<char>(v));
  }
  out = std::move(bytes);
  return true;
}

bool require_tuple(PyObject* obj) {
  if (PyTuple_Check(obj)) return true;
  type_error("tuple", obj);
  return false;
}

void missing_keyword(const char* function, const char* param) {
  PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", function, param);
}

}  // namespace tolvek_python
