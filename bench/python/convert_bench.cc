// Converting a query result of 10,000 rows of four scalars (an integer, a
// text, a float and a keyword) to Python objects and back, and 10,000 maps
// from Python objects.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ffi/composite.h"
#include "python/convert.h"
#include "python/py_ref.h"
#include "python/python_runtime.h"

namespace {

using tolvek_python::PyRef;
using tolvek_query::Edn;

constexpr int kRows = 10000;

Edn result_rows() {
  std::vector<Edn> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(
        Edn::Vector({Edn::Long(1000000 + i), Edn::Str("person-" + std::to_string(i)), Edn::Double(i * 0.5),
                     Edn::keyword(i % 2 ? "status/active" : "status/gone")}));
  }
  return Edn::Vector(std::move(rows));
}

void BM_EdnToPython(benchmark::State& state) {
  const Edn rows = result_rows();
  for (auto _ : state) {
    PyRef obj = PyRef::steal(tolvek_python::edn_to_python(rows));
    if (!obj) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(obj.get());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EdnToPython)->Unit(benchmark::kMillisecond);

// What an awaited query hands back: the result's codec bytes, decoded and
// converted (the composite value's path).
void BM_CompositeToPython(benchmark::State& state) {
  const tolvek_ffi::CompositeValue rows = tolvek_ffi::CompositeValue::from_edn(result_rows());
  for (auto _ : state) {
    PyRef obj = PyRef::steal(tolvek_python::composite_to_python(rows));
    if (!obj) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(obj.get());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CompositeToPython)->Unit(benchmark::kMillisecond);

void BM_PythonToEdn(benchmark::State& state) {
  PyRef obj = PyRef::steal(tolvek_python::edn_to_python(result_rows()));
  for (auto _ : state) {
    std::optional<Edn> e = tolvek_python::python_to_edn(obj.get());
    if (!e) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PythonToEdn)->Unit(benchmark::kMillisecond);

// Transaction data: 10,000 maps of four entries each, as plain dicts
// (argument 0) and as OrderedDicts (argument 1), which are walked through
// their own iterator.
void BM_PythonMapsToEdn(benchmark::State& state) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  const std::string code = std::string("import collections\nmake = ") +
                           (state.range(0) ? "collections.OrderedDict" : "dict") +
                           "\nmaps = [make([('id', i), ('name', 'person-' + str(i)), ('score', i * 0.5), "
                           "('tags', ['a', 'b'])]) for i in range(" +
                           std::to_string(kRows) + ")]\n";
  PyRef text = PyRef::steal(PyUnicode_FromString(code.c_str()));
  PyRef exec = PyRef::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "exec"));
  PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(exec.get(), text.get(), globals.get(), nullptr));
  if (!done) {
    PyErr_Print();
    state.SkipWithError("setup failed");
    return;
  }
  PyObject* maps = PyDict_GetItemString(globals.get(), "maps");
  for (auto _ : state) {
    std::optional<Edn> e = tolvek_python::python_to_edn(maps);
    if (!e) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PythonMapsToEdn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Py_Initialize();
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  PyRef path = PyRef::steal(PyObject_GetAttrString(sys.get(), "path"));
  PyRef dir = PyRef::steal(PyUnicode_FromString(TOLVEK_PYTHON_DIR));
  PyList_Insert(path.get(), 0, dir.get());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
