// Converting a query result of 10,000 rows of four scalars (an integer, a
// text, a float and a keyword) to Python objects and back; 10,000 maps
// from Python objects; and a reply that names one large interned text very
// many times, decoded and converted as a remote read hands it to Python.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi/composite.h"
#include "protocol/codec.h"
#include "python/convert.h"
#include "python/py_ref.h"
#include "python/python_runtime.h"

namespace {

using tolvek_edn::Edn;
using tolvek_python::PyRef;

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

// A payload of at most 4 MiB: a vector whose first element introduces a
// 1 MiB text and whose other elements refer to it by number (two bytes
// each, three for a tagged nil), as `tag` (0x71 string, 0x61 keyword, 0xA5
// symbol, 0xA4 tagged).
std::vector<std::uint8_t> interned_bomb(std::uint8_t tag, std::size_t refs) {
  constexpr std::size_t kText = 1 << 20;
  std::vector<std::uint8_t> out;
  auto varint = [&out](std::uint64_t n) {
    for (; n >= 0x80; n >>= 7) out.push_back(static_cast<std::uint8_t>(n | 0x80));
    out.push_back(static_cast<std::uint8_t>(n));
  };
  out.push_back(0xA1);
  varint(refs);
  for (std::size_t i = 0; i < refs; ++i) {
    out.push_back(tag);
    if (i == 0) {
      varint(0);
      varint(kText);
      out.insert(out.end(), kText, 'x');
    } else {
      varint(1);
    }
    if (tag == 0xA4) out.push_back(0x00);
  }
  return out;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peak before any benchmark ran: the interpreter and the library.
long g_start_rss_kib = 0;

// Decoding and converting the bomb: the work of one remote read's reply.
// Run one variant per process for a meaningful peak.
void BM_InternedBombToPython(benchmark::State& state) {
  const auto tag = static_cast<std::uint8_t>(state.range(0));
  // 0: as many references as a 4 MiB reply holds beside the text.
  const std::size_t per_ref = tag == 0xA4 ? 3 : 2;
  const auto refs = state.range(1) != 0 ? static_cast<std::size_t>(state.range(1)) : (3 << 20) / per_ref - 16;
  const std::vector<std::uint8_t> payload = interned_bomb(tag, refs);
  for (auto _ : state) {
    auto decoded = tolvek_protocol::decode_edn(payload);
    if (!decoded.ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    PyRef obj = PyRef::steal(
        tolvek_python::composite_to_python(tolvek_ffi::CompositeValue::from_edn(std::move(decoded).value())));
    if (!obj) {
      PyErr_Clear();
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(obj.get());
  }
  state.counters["wire_MiB"] = static_cast<double>(payload.size()) / (1 << 20);
  // The process's peak over its start: meaningful when one variant runs
  // per process (--benchmark_filter).
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_rss_kib() - g_start_rss_kib) / 1024;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(refs));
}
// About 1.5 million references (a million tagged ones) fill a 4 MiB reply;
// the smaller counts show how the cost grows.
BENCHMARK(BM_InternedBombToPython)
    ->ArgNames({"tag", "refs"})
    ->ArgsProduct({{0x71, 0x61, 0xA5, 0xA4}, {100, 1000, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Py_Initialize();
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  PyRef path = PyRef::steal(PyObject_GetAttrString(sys.get(), "path"));
  PyRef dir = PyRef::steal(PyUnicode_FromString(TOLVEK_PYTHON_DIR));
  PyList_Insert(path.get(), 0, dir.get());
  g_start_rss_kib = peak_rss_kib();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
