// Python objects to and from composite values.
#include <span>
#include <string_view>
#include <utility>

#include "core/keyword.h"
#include "core/utf8.h"
#include "python/conversion_memo.h"
#include "python/convert.h"
#include "python/py_ref.h"

namespace tolvek_python {
namespace {

using tolvek_edn::Edn;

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

// The value a codec round trip gave, or ValueError with the codec's text.
PyObject* value_to_python(const tolvek_ffi::FfiResult<tolvek_ffi::CompositeValue>& value) {
  if (!value.ok()) {
    PyErr_SetString(PyExc_ValueError, value.error().message().c_str());
    return nullptr;
  }
  return edn_to_python(value->edn());
}

}  // namespace

// A keyword's text survives decoding as is. Values a peer builds are in this
// form; the recursion here is bounded by kMaxConversionDepth.
bool codec_normal(const Edn& edn, ConversionMemo& memo) {
  switch (edn.kind()) {
    case Edn::Kind::Nil:
    case Edn::Kind::Bool:
    case Edn::Kind::Long:
    case Edn::Kind::Double:
      return true;
    case Edn::Kind::Str:
    case Edn::Kind::Symbol:
      return memo.valid_utf8(edn.shared_text().data(), edn, edn.text());
    case Edn::Kind::Keyword: {
      const tolvek_core::Keyword& kw = edn.keyword_value();
      return memo.valid_utf8(&kw.name, edn, kw.name) &&
             (!kw.namespace_ || memo.valid_utf8(&*kw.namespace_, edn, *kw.namespace_));
    }
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      const std::span<const Edn> items = edn.items();
      const bool set = edn.is(Edn::Kind::Set);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (set && i > 0 && items[i - 1].cmp(items[i]) >= 0) return false;
        if (!codec_normal(items[i], memo)) return false;
      }
      return true;
    }
    case Edn::Kind::Map: {
      const std::span<const tolvek_edn::EdnPair> pairs = edn.pairs();
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0 && pairs[i - 1].first.cmp(pairs[i].first) > 0) return false;
        if (!codec_normal(pairs[i].first, memo) || !codec_normal(pairs[i].second, memo)) return false;
      }
      return true;
    }
    case Edn::Kind::Tagged:
      return memo.valid_utf8(edn.shared_tag().data(), edn, edn.tag()) && codec_normal(edn.inner(), memo);
  }
  return false;
}

std::optional<tolvek_ffi::CompositeValue> python_to_composite(PyObject* obj) {
  std::optional<tolvek_edn::Edn> edn = python_to_edn(obj);
  if (!edn) return std::nullopt;
  // What python_to_edn builds is normally in the codec's form already
  // (dicts and sets sorted, texts from str), and then decoding its bytes
  // gives it back unchanged; python_to_edn also bounds the nesting.
  ConversionMemo memo;
  if (codec_normal(*edn, memo)) return tolvek_ffi::CompositeValue::from_edn(std::move(*edn));
  // A composite value is only ever built from a value the codec hands back.
  auto normal = tolvek_ffi::CompositeValue::normalized(*edn);
  if (!normal.ok()) {
    raise_decode_error(normal.error().message());
    return std::nullopt;
  }
  return std::move(*normal);
}

PyObject* composite_to_python(const tolvek_ffi::CompositeValue& value) {
  ConversionMemo memo;
  return composite_to_python(value, memo);
}

PyObject* composite_to_python(const tolvek_ffi::CompositeValue& value, ConversionMemo& memo) {
  const tolvek_edn::Edn& edn = value.edn();
  if (!edn.exceeds_depth(kMaxConversionDepth) && codec_normal(edn, memo)) return edn_to_python(edn, memo);
  return value_to_python(tolvek_ffi::CompositeValue::normalized(edn));
}

PyObject* codec_bytes_to_python(std::span<const std::uint8_t> payload) {
  return value_to_python(tolvek_ffi::CompositeValue::from_bytes(payload));
}

}  // namespace tolvek_python
