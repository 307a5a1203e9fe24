// Python objects to and from the codec bytes a composite value carries.
#include "protocol/codec.h"
#include "python/convert.h"
#include "python/py_ref.h"

namespace tolvek_python {
namespace {

// Raises tolvek.errors.DecodeError(message, grpc_code=None).
void raise_decode_error(const std::string& message) {
  PyRef cls = import_attr("tolvek.errors", "DecodeError");
  if (!cls) return;
  PyRef text =
      PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyRef args = PyRef::steal(PyTuple_New(1));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!text || !args || !kwargs) return;
  PyTuple_SetItem(args.get(), 0, text.release());  // steals
  if (PyDict_SetItemString(kwargs.get(), "grpc_code", Py_None) < 0) return;
  PyRef error = PyRef::steal(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  if (!error) return;
  PyErr_SetObject(cls.get(), error.get());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> python_to_composite(PyObject* obj) {
  std::optional<tolvek_query::Edn> edn = python_to_edn(obj);
  if (!edn) return std::nullopt;
  std::vector<std::uint8_t> payload = tolvek_protocol::encode_edn(*edn);
  // A composite value is only ever built from bytes that decode.
  auto decoded = tolvek_protocol::decode_edn(payload);
  if (!decoded.ok()) {
    raise_decode_error(decoded.error().display());
    return std::nullopt;
  }
  return payload;
}

PyObject* composite_to_python(const std::vector<std::uint8_t>& payload) {
  auto decoded = tolvek_protocol::decode_edn(payload);
  if (!decoded.ok()) {
    PyErr_SetString(PyExc_ValueError, decoded.error().display().c_str());
    return nullptr;
  }
  return edn_to_python(decoded.value());
}

}  // namespace tolvek_python
