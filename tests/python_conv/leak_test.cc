// Reference hygiene: conversions in both directions, successful and failing,
// leave no Python object behind.
#include <gtest/gtest.h>

#include "embedded_python.h"
#include "python/convert.h"

namespace tolvek_python_test {
namespace {

using tolvek_edn::Edn;
using tolvek_python::edn_to_python;
using tolvek_python::python_to_edn;

long traced_bytes() {
  PyRef r = eval("tracemalloc.get_traced_memory()[0]");
  return r ? PyLong_AsLong(r.get()) : -1;
}

TEST(LeakTest, HundredThousandConversionsKeepMemoryFlat) {
  exec(R"(
import datetime, tracemalloc, uuid
from tolvek.values import Keyword, Symbol, EntityId, EdnList, Tagged
mixed = {
    'name': 'x' * 20, Keyword('k/v'): [1, 2.5, None, True], 'set': {1, 2, 3},
    'tuple': (EntityId(5), Symbol('?e'), EdnList([1])), 'tag': Tagged('t', b'\x01\x02'),
    'when': datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
    'id': uuid.UUID(int=7), 'big': 2**62,
}
bad = [1, 2, bytearray(b'x')]
)");
  PyRef mixed = eval("mixed");
  PyRef bad = eval("bad");
  auto round = [&] {
    std::optional<Edn> e = python_to_edn(mixed.get());
    ASSERT_TRUE(e) << take_error();
    PyRef back = PyRef::steal(edn_to_python(*e));
    ASSERT_TRUE(back) << take_error();
    ASSERT_FALSE(python_to_edn(bad.get()));
    PyErr_Clear();
  };
  // Warm up with tracing on: caches and free lists fill once (a few hundred
  // kilobytes, whatever the number of rounds).
  exec("tracemalloc.start()");
  for (int i = 0; i < 10000; ++i) round();
  const Py_ssize_t mixed_refs = Py_REFCNT(mixed.get());
  const long before = traced_bytes();
  for (int i = 0; i < 100000; ++i) round();
  const long after = traced_bytes();
  exec("tracemalloc.stop()");
  // One leaked object per round would be several megabytes.
  EXPECT_LT(after - before, 64 * 1024) << before << " -> " << after;
  EXPECT_EQ(Py_REFCNT(mixed.get()), mixed_refs);
}

}  // namespace
}  // namespace tolvek_python_test
