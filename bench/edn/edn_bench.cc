// Printing and comparing EDN values of the shapes queries produce: result
// rows (vectors of scalars) and pulled maps.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "edn/edn.h"

namespace tolvek_edn {
namespace {

// Takes three draws from the generator per row; the keyword is the same in every row. Dividing by
// 7.0 gives most doubles a long fraction, as 1 / 7.0 is 0.142857..., so printing them takes many
// digits.
Edn make_row(std::mt19937_64& rng) {
  std::vector<Edn> cells;
  cells.push_back(Edn::Long(static_cast<int64_t>(rng() % 1000000)));
  cells.push_back(Edn::Str("name-" + std::to_string(rng() % 1000)));
  cells.push_back(Edn::keyword("person/email"));
  cells.push_back(Edn::Double(static_cast<double>(rng() % 100000) / 7.0));
  return Edn::Vector(std::move(cells));
}

// Only the id and the age vary, taking two draws per map; name and tags are constant.
Edn make_pulled_map(std::mt19937_64& rng) {
  std::vector<EdnPair> pairs;
  pairs.emplace_back(Edn::keyword("db/id"), Edn::Long(static_cast<int64_t>(rng() % 1000000)));
  pairs.emplace_back(Edn::keyword("person/age"), Edn::Long(static_cast<int64_t>(rng() % 100)));
  pairs.emplace_back(Edn::keyword("person/name"), Edn::Str("Ada Lovelace"));
  pairs.emplace_back(Edn::keyword("person/tags"), Edn::Set({Edn::keyword("a"), Edn::keyword("b")}));
  return Edn::Map(std::move(pairs));
}

// The fixed seed makes every run, and every benchmark using the same maker, work on the same
// values. The maker is passed in to choose the shape, and the one generator is carried through all
// calls so that successive values differ.
std::vector<Edn> rows(size_t n, Edn (*make)(std::mt19937_64&)) {
  std::mt19937_64 rng(42);
  std::vector<Edn> out;
  for (size_t i = 0; i < n; ++i) out.push_back(make(rng));
  return out;
}

// Displays the values in turn into one reused buffer, so the figure is the
// printer's alone, not the allocator's.
void display_each(benchmark::State& state, const std::vector<Edn>& values) {
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    // The index wraps, so 1024 values serve any number of iterations. The list must not be empty,
    // or the remainder would divide by zero.
    values[i++ % values.size()].display_to(out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DisplayRow(benchmark::State& state) {
  const auto values = rows(1024, make_row);
  display_each(state, values);
}
BENCHMARK(BM_DisplayRow);

void BM_DisplayPulledMap(benchmark::State& state) {
  const auto values = rows(1024, make_pulled_map);
  display_each(state, values);
}
BENCHMARK(BM_DisplayPulledMap);

void BM_DisplayDouble(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<Edn> values;
  for (int i = 0; i < 1024; ++i)
    values.push_back(Edn::Double(std::uniform_real_distribution<>(-1e6, 1e6)(rng)));
  display_each(state, values);
}
BENCHMARK(BM_DisplayDouble);

void BM_CompareRows(benchmark::State& state) {
  const auto values = rows(1024, make_row);
  size_t i = 0;
  for (auto _ : state) {
    // Compares each row with its neighbour, the last one wrapping to the first: 1023 against 0.
    // Neighbours nearly always differ already in their first cell, which has a million possible
    // values.
    const auto c = values[i % values.size()].cmp(values[(i + 1) % values.size()]);
    benchmark::DoNotOptimize(c);
    ++i;
  }
}
BENCHMARK(BM_CompareRows);

void BM_ComparePulledMapsEqualPrefix(benchmark::State& state) {
  // Distinct nodes with equal contents: the walk reaches the last pair.
  std::mt19937_64 a(1), b(1);
  // Both generators start from seed 1, so id and age come out equal; different seeds would almost
  // surely make the maps differ at the first pair.
  const Edn x = make_pulled_map(a);
  const Edn y = make_pulled_map(b);
  for (auto _ : state) benchmark::DoNotOptimize(x.cmp(y));
}
BENCHMARK(BM_ComparePulledMapsEqualPrefix);

void BM_SortRows(benchmark::State& state) {
  const auto values = rows(static_cast<size_t>(state.range(0)), make_row);
  for (auto _ : state) {
    // Sorting needs a fresh unsorted copy each time, since a second pass over the same vector
    // would find it already in order. The copy is therefore part of the figure.
    auto copy = values;
    // The comparison must be strictly less: returning true for equal rows would break the ordering
    // that std::stable_sort requires.
    std::stable_sort(copy.begin(), copy.end(), [](const Edn& x, const Edn& y) { return x.cmp(y) < 0; });
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortRows)->Arg(10000);

}  // namespace
}  // namespace tolvek_edn
