// The Python boundary conversion in both directions, its errors, its bounds,
// its import cache and its reference hygiene.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "embedded_python.h"
#include "protocol/codec.h"
#include "python/convert.h"

namespace tolvek_python_test {
namespace {

using tolvek_edn::Edn;
using tolvek_python::composite_to_python;
using tolvek_python::edn_to_python;
using tolvek_python::python_to_composite;
using tolvek_python::python_to_edn;

class ConvertTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    exec(R"(
import datetime, enum, math, uuid
from tolvek.values import Keyword, Symbol, EntityId, EdnList, Tagged
class Color(enum.IntEnum):
    RED = 7
class Odd:
    pass
class IndexStr(str):
    def __index__(self):
        return 3
)");
  }

  // python_to_edn of the expression, as EDN text or "Class: message".
  static std::string to_edn(const std::string& expr) {
    PyRef obj = eval(expr);
    if (!obj) return "eval failed: " + take_error();
    std::optional<Edn> e = python_to_edn(obj.get());
    if (!e) return take_error();
    EXPECT_FALSE(PyErr_Occurred());
    return e->display();
  }
};

// Python objects to Edn: each row's expression and the EDN text it becomes.
TEST_F(ConvertTest, PythonToEdnTable) {
  struct Row {
    const char* expr;
    const char* edn;
  } rows[] = {
      {"None", "nil"},
      {"True", "true"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"Color.RED", "7"},
      // The integer test comes first, even for a str subclass.
      {"IndexStr('x')", "3"},
      {"-2**63", "-9223372036854775808"},
      {"2**63 - 1", "9223372036854775807"},
      {"float('nan')", "NaN"},
      {"-0.0", "-0.0"},
      {"'h\\u00e9'", "\"h\xc3\xa9\""},
      {"b''", "#bytes \"\""},
      {"b'\\x00\\xff'", "#bytes \"00ff\""},
      {"{'b': 1, 'a': 2}", "{\"a\" 2, \"b\" 1}"},
      {"{'a': 1, 1: 'x'}", "{1 \"x\", \"a\" 1}"},
      // Distinct keys in Python, equal in EDN: both kept, in iteration order.
      {"{datetime.datetime(1970, 1, 1): 'naive', datetime.datetime(1970, 1, 1, "
       "tzinfo=datetime.timezone.utc): 'aware'}",
       "{#inst 0 \"naive\", #inst 0 \"aware\"}"},
      {"{float('nan'), 1.5, -0.0, 2}", "#{2 -0.0 1.5 NaN}"},
      {"{3, 1, 2}", "#{1 2 3}"},
      {"frozenset({3, 1, 2})", "#{1 2 3}"},
      {"set()", "#{}"},
      {"(1, 2)", "[1 2]"},
      {"[1, 2]", "[1 2]"},
      {"[]", "[]"},
      {"EdnList([1, 2])", "(1 2)"},
      {"EdnList(x for x in (3, 4))", "(3 4)"},
      {"Keyword('person/name')", ":person/name"},
      {"Keyword('a/b/c')", ":a/b/c"},
      {"Keyword('/x')", ":/x"},
      {"Symbol('?e')", "?e"},
      {"EntityId(0)", "#eid 0"},
      {"EntityId(2**63 - 1)", "#eid 9223372036854775807"},
      {"Tagged('INST', 5)", "#INST 5"},
      {"Tagged('my/point', [1, Keyword('x')])", "#my/point [1 :x]"},
      {"datetime.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=datetime.timezone.utc)", "#inst 1500"},
      {"datetime.datetime(1970, 1, 1, 0, 0, 1, 500000)", "#inst 1500"},
      {"datetime.datetime(1970, 1, 1, 2, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))",
       "#inst 0"},
      {"datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)", "#inst -1"},
      {"uuid.UUID('12345678-1234-5678-1234-56781234ABCD')", "#uuid \"1234567812345678123456781234abcd\""},
  };
  for (const Row& row : rows) EXPECT_EQ(to_edn(row.expr), row.edn) << row.expr;
}

}  // namespace
}  // namespace tolvek_python_test

namespace tolvek_python_test {
namespace {

// A dict subclass's entries are taken in its iteration order, not in the
// order the dict stores them. Keys that are distinct in Python but equal in
// EDN (a naive and an aware datetime at the epoch) show that order.
TEST_F(ConvertTest, DictSubclassesConvertInTheirIterationOrder) {
  exec(R"(
import collections
naive = datetime.datetime(1970, 1, 1)
aware = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
moved = collections.OrderedDict([(naive, 'naive'), (aware, 'aware')])
moved.move_to_end(naive)
class Reversed(dict):
    def __iter__(self):
        return reversed(list(dict.__iter__(self)))
reversed_dict = Reversed([(naive, 'naive'), (aware, 'aware')])
class Stranger(dict):
    def __iter__(self):
        return iter(['absent'])
)");
  struct Row {
    const char* expr;
    const char* edn;
  } rows[] = {
      {"moved", "{#inst 0 \"aware\", #inst 0 \"naive\"}"},
      {"collections.OrderedDict([(naive, 'naive'), (aware, 'aware')])",
       "{#inst 0 \"naive\", #inst 0 \"aware\"}"},
      {"reversed_dict", "{#inst 0 \"aware\", #inst 0 \"naive\"}"},
      // The first failing entry in iteration order is the one reported.
      {"collections.OrderedDict([('a', Odd()), ('b', bytearray())])",
       "TypeError: unsupported Tolvek boundary value: Odd"},
      {"Reversed([('a', Odd()), ('b', bytearray())])",
       "TypeError: unsupported Tolvek boundary value: bytearray"},
      // An iterator that names a key the dict does not hold.
      {"Stranger(x=1)", "KeyError: 'absent'"},
  };
  for (const Row& row : rows) EXPECT_EQ(to_edn(row.expr), row.edn) << row.expr;
}

// python_to_edn errors: each row's expression and its exception.
// The value an argument's composite carries is the one its codec bytes
// decode to, whether or not the conversion skips the codec round trip.
TEST_F(ConvertTest, CompositeArgumentIsWhatItsBytesDecodeTo) {
  const char* exprs[] = {
      "[Keyword('find'), Symbol('?e'), Keyword('where'), [Symbol('?e'), Keyword('a/b/c'), 'x']]",
      "{'b': 1, 'a': {3, 1, 2}, Keyword('k'): [EntityId(9), b'\\x01']}",
      "{datetime.datetime(1970, 1, 1): 'naive', datetime.datetime(1970, 1, 1, "
      "tzinfo=datetime.timezone.utc): 'aware'}",
      "{float('nan'), -0.0, 0.0, 1.5}",
      "frozenset({(1, 2), (0, 3)})",
      "[EdnList([Symbol('>'), 1]), Tagged('my/tag', {'z': 1, 'y': 2}), 'h\\u00e9', None, True]",
      "uuid.UUID(int=5)",
      "Keyword('/')",
  };
  for (const char* expr : exprs) {
    PyRef obj = eval(expr);
    ASSERT_TRUE(obj) << expr << ": " << take_error();
    std::optional<tolvek_ffi::CompositeValue> composite = python_to_composite(obj.get());
    ASSERT_TRUE(composite) << expr << ": " << take_error();
    std::optional<Edn> carried = composite->edn();
    ASSERT_TRUE(carried) << expr << ": " << take_error();
    std::optional<Edn> plain = python_to_edn(obj.get());
    ASSERT_TRUE(plain) << take_error();
    auto decoded = tolvek_protocol::decode_edn(tolvek_protocol::encode_edn(*plain));
    ASSERT_TRUE(decoded.ok()) << expr;
    EXPECT_TRUE(*carried == decoded.value())
        << expr << ": " << carried->debug() << " vs " << decoded->debug();
    EXPECT_EQ(carried->debug(), decoded->debug()) << expr;
  }
}

TEST_F(ConvertTest, PythonToEdnErrorTable) {
  exec(R"(
selfref = [1]
selfref.append(selfref)
deep = []
for _ in range(100000):
    deep = [deep]
def tagged(tag):
    return Tagged(tag, 5)
class Boom:
    def __index__(self):
        raise KeyboardInterrupt('stop')
class BadHex(uuid.UUID):
    @property
    def hex(self):
        return 5
)");
  struct Row {
    const char* expr;
    const char* error;
  } rows[] = {
      {"2**63", "TypeError: unsupported Tolvek boundary value: int"},
      {"-2**63 - 1", "TypeError: unsupported Tolvek boundary value: int"},
      {"bytearray(b'x')", "TypeError: unsupported Tolvek boundary value: bytearray"},
      {"memoryview(b'x')", "TypeError: unsupported Tolvek boundary value: memoryview"},
      {"datetime.date(2020, 1, 1)", "TypeError: unsupported Tolvek boundary value: date"},
      {"Odd()", "TypeError: unsupported Tolvek boundary value: Odd"},
      {"[1, {2: Odd()}]", "TypeError: unsupported Tolvek boundary value: Odd"},
      {"tagged('eid')", "ValueError: tag \"eid\" is reserved for a dedicated Tolvek boundary type"},
      {"tagged('inst')", "ValueError: tag \"inst\" is reserved for a dedicated Tolvek boundary type"},
      {"tagged('uuid')", "ValueError: tag \"uuid\" is reserved for a dedicated Tolvek boundary type"},
      {"tagged('bytes')", "ValueError: tag \"bytes\" is reserved for a dedicated Tolvek boundary type"},
      {"EntityId(2**63)", "OverflowError: entity id exceeds the boundary range"},
      {"EntityId.__new__(EntityId)", "AttributeError: 'EntityId' object has no attribute 'value'"},
      {"'\\ud800'",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not "
       "allowed"},
      {"EdnList.__new__(EdnList)", "AttributeError: 'EdnList' object has no attribute 'items'"},
      {"BadHex(int=1)", "TypeError: UUID hex must be a str"},
      {"selfref", "RecursionError: Tolvek boundary value nests deeper than 1000 levels"},
      {"deep", "RecursionError: Tolvek boundary value nests deeper than 1000 levels"},
      // Only TypeError, ValueError and OverflowError of the integer test are
      // discarded; an interrupt propagates.
      {"Boom()", "KeyboardInterrupt: stop"},
  };
  for (const Row& row : rows) EXPECT_EQ(to_edn(row.expr), row.error) << row.expr;
}

// A negative EntityId value fails in the interpreter's unsigned conversion.
TEST_F(ConvertTest, NegativeEntityIdValueRaisesTheInterpretersOverflowError) {
  exec("neg = EntityId(0)\nobject.__setattr__(neg, 'value', -1)\n");
  EXPECT_EQ(to_edn("neg"), "OverflowError: can't convert negative int to unsigned");
}

// The deepest value the bound allows still converts both ways.
TEST_F(ConvertTest, NestingUpToTheBoundConverts) {
  exec("edge = 1\nfor _ in range(1000):\n    edge = [edge]\n");
  PyRef obj = eval("edge");
  std::optional<Edn> e = python_to_edn(obj.get());
  ASSERT_TRUE(e) << take_error();
  PyRef back = PyRef::steal(edn_to_python(*e));
  ASSERT_TRUE(back) << take_error();
  std::optional<Edn> again = python_to_edn(back.get());
  ASSERT_TRUE(again) << take_error();
  EXPECT_EQ(*again, *e);

  Edn deeper = Edn::Vector({*e});
  EXPECT_EQ(PyRef::steal(edn_to_python(deeper)).get(), nullptr);
  EXPECT_EQ(take_error(), "RecursionError: Tolvek boundary value nests deeper than 1000 levels");
}

// Python code run by the conversion (here __index__) changes the container.
TEST_F(ConvertTest, ContainerChangingSizeDuringConversionRaises) {
  exec(R"(
import collections
class Grow:
    def __init__(self, target):
        self.target = target
    def __index__(self):
        if isinstance(self.target, dict):
            self.target[len(self.target) + 100] = 0
        else:
            self.target.add(len(self.target) + 100)
        return 1
growing_dict = {}
growing_dict['k'] = Grow(growing_dict)
growing_ordered = collections.OrderedDict()
growing_ordered['k'] = Grow(growing_ordered)
growing_set = set()
growing_set.add(Grow(growing_set))
growing_set.add(2)
)");
  EXPECT_EQ(to_edn("growing_dict"), "RuntimeError: dictionary changed size during iteration");
  EXPECT_EQ(to_edn("growing_ordered"), "RuntimeError: dictionary changed size during iteration");
  EXPECT_EQ(to_edn("growing_set"), "RuntimeError: Set changed size during iteration");
  // A list that shrinks under the conversion ends where the list now ends.
  exec(R"(
class Shrink:
    def __init__(self, target):
        self.target = target
    def __index__(self):
        del self.target[1:]
        return 1
shrinking = []
shrinking.extend([Shrink(shrinking), 2, 3])
)");
  EXPECT_EQ(to_edn("shrinking"), "[1]");
}

}  // namespace
}  // namespace tolvek_python_test
