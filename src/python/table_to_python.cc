// A query's result table to Python objects, straight from its cells.
#include <cstddef>
#include <vector>

#include "core/utf8.h"

#include "python/conversion_memo.h"
#include "python/convert.h"
#include "python/py_ref.h"

namespace tolvek_python {
namespace {

using tolvek_query::FindSpec;
using tolvek_query::ResultTable;

// One conversion: the objects made of the table's texts and other values,
// each made once, by index.
class TableConverter {
 public:
  explicit TableConverter(const ResultTable& table)
      : table_(table), texts_(table.texts().size()), others_(table.others().size()) {}

  // The result, or null with an exception set; diverted() then says
  // whether a value the codec would change was met (no exception is set
  // for that).
  PyObject* convert() {
    switch (table_.kind()) {
      case FindSpec::Kind::Rel: {
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(table_.rows())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < table_.rows(); ++i) {
          PyObject* row = row_list(i);
          if (!row) return nullptr;
          PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), row);  // steals row
        }
        return out.release();
      }
      case FindSpec::Kind::Coll: {
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(table_.rows())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < table_.rows(); ++i) {
          PyObject* item = cell(table_.row(i)[0]);
          if (!item) return nullptr;
          PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item);  // steals item
        }
        return out.release();
      }
      case FindSpec::Kind::Tuple:
        if (table_.rows() == 0) Py_RETURN_NONE;
        return row_list(0);
      case FindSpec::Kind::Scalar:
        if (table_.rows() == 0) Py_RETURN_NONE;
        return cell(table_.row(0)[0]);
    }
    PyErr_SetString(PyExc_SystemError, "unknown find kind");
    return nullptr;
  }

  bool diverted() const { return diverted_; }

 private:
  PyObject* row_list(std::size_t i) {
    const auto cells = table_.row(i);
    PyRef row = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(cells.size())));
    if (!row) return nullptr;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      PyObject* item = cell(cells[k]);
      if (!item) return nullptr;
      PyList_SetItem(row.get(), static_cast<Py_ssize_t>(k), item);  // steals item
    }
    return row.release();
  }

  PyObject* cell(const ResultTable::Cell& c) {
    switch (c.kind) {
      case ResultTable::CellKind::Long:
        return PyLong_FromLongLong(c.number);
      case ResultTable::CellKind::Bool:
        return PyBool_FromLong(c.flag ? 1 : 0);
      case ResultTable::CellKind::Text:
        return text(c.index);
      case ResultTable::CellKind::Other:
        return other(c.index);
    }
    PyErr_SetString(PyExc_SystemError, "unknown result cell kind");
    return nullptr;
  }

  PyObject* text(uint32_t index) {
    const std::string_view t = table_.texts()[index].view();
    // A short text has a cell of its own (the table shares only long ones).
    const bool shared = t.size() >= kMinSharedText;
    if (shared && texts_[index]) return PyRef::borrow(texts_[index].get()).release();
    if (!tolvek_core::utf8_valid(t)) {
      // The codec refuses it: the value path gives the caller its error.
      diverted_ = true;
      return nullptr;
    }
    PyObject* made = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
    if (made && shared) texts_[index] = PyRef::borrow(made);
    return made;
  }

  PyObject* other(uint32_t index) {
    PyRef& slot = others_[index];
    if (!slot) {
      const tolvek_edn::Edn& value = table_.others()[index];
      if (!codec_normal(value, memo_)) {
        diverted_ = true;
        return nullptr;
      }
      slot = PyRef::steal(edn_to_python(value, memo_));
      if (!slot) return nullptr;
    }
    return PyRef::borrow(slot.get()).release();
  }

  static constexpr std::size_t kMinSharedText = tolvek_query::ResultTable::kMinSharedText;

  const ResultTable& table_;
  std::vector<PyRef> texts_;
  std::vector<PyRef> others_;
  ConversionMemo memo_;
  bool diverted_ = false;
};

// Pauses the collector for its lifetime when asked to and it was running;
// leaves it as it was either way.
class CollectorPause {
 public:
  explicit CollectorPause(bool wanted) : paused_(wanted && PyGC_Disable() != 0) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (paused_) PyGC_Enable();
  }

 private:
  bool paused_;
};

}  // namespace

PyObject* table_to_python(const ResultTable& table) {
  if (table.is_whole()) return composite_to_python(tolvek_ffi::CompositeValue::from_edn(table.whole_edn()));
  PyObject* out = nullptr;
  bool diverted = false;
  {
    // A table of longs, booleans and texts only runs no Python code, so no
    // other thread runs meanwhile: the collector is paused while its lists
    // are made (each would count towards a collection that can free
    // nothing of them), and its state is as it was when this returns.
    const CollectorPause pause(table.others().empty());
    TableConverter converter(table);
    out = converter.convert();
    diverted = converter.diverted();
  }
  if (out || !diverted) return out;
  PyErr_Clear();
  return composite_to_python(tolvek_ffi::CompositeValue::from_edn(table.to_edn()));
}

}  // namespace tolvek_python
