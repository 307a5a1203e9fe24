// Edn to Python objects, the composite path, and datetimes from milliseconds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "embedded_python.h"
#include "protocol/codec.h"
#include "python/convert.h"

namespace tolvek_python_test {
namespace {

using tolvek_edn::Edn;
using tolvek_python::composite_to_python;
using tolvek_python::datetime_from_millis;
using tolvek_python::edn_to_python;
using tolvek_python::python_to_composite;

// The suite setup defines names in the shared Python globals, and the expected expressions in the
// tables rely on them: Keyword, EntityId, UTC, uuid and same must exist before any row is
// evaluated.
class ToPythonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // same is stricter than ==, under which 1 equals True and 0.0 equals -0.0: it compares types
    // first, then the sign of floats, and it lets nan match nan. Dicts must also list their keys
    // in the same order.
    exec(R"(
import datetime, math, uuid
from tolvek.values import Keyword, Symbol, EntityId, EdnList, Tagged
UTC = datetime.timezone.utc
def same(a, b):
    """Equal, and of the same type all the way down (frozenset and list included)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1, a) == math.copysign(1, b) and (a == b or (a != a and b != b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b
)");
  }

  // Whether edn_to_python(edn) is the value of `expected` (same types).
  static testing::AssertionResult converts_to(const Edn& edn, const std::string& expected) {
    // Both sides become Python objects and same judges them inside Python. Each early return calls
    // take_error, so a failed row leaves no pending exception to disturb the next one.
    PyRef got = PyRef::steal(edn_to_python(edn));
    if (!got) return testing::AssertionFailure() << edn.display() << " raised " << take_error();
    PyRef want = eval(expected);
    if (!want) return testing::AssertionFailure() << "eval " << expected << ": " << take_error();
    PyRef same = eval("same");
    PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(same.get(), got.get(), want.get(), nullptr));
    // PyObject_IsTrue returns -1 on error, so only an exact 1 counts as success; a null r, when
    // same itself raised, falls through to the failure.
    if (r && PyObject_IsTrue(r.get()) == 1) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << edn.display() << " gave " << repr(got.get()) << ", not " << expected;
  }

  // An unexpected success comes back as text too, so it shows up as a mismatch that names the
  // value instead of passing for an empty error.
  static std::string error_of(const Edn& edn) {
    PyRef got = PyRef::steal(edn_to_python(edn));
    if (got) return "no error: " + repr(got.get());
    return take_error();
  }
};

Edn kw(const char* text) { return Edn::keyword(text); }
Edn str(const char* text) { return Edn::Str(text); }

// Each row pairs a value with Python source for its expected result. For instant -1 the result is
// one millisecond before the epoch, 23:59:59 plus 999000 microseconds, so the fraction stays
// positive. In the map row 'b' keeps its first position but takes the later value 3.
TEST_F(ToPythonTest, EdnToPythonTable) {
  struct Row {
    Edn edn;
    const char* python;
  } rows[] = {
      {Edn::Nil(), "None"},
      {Edn::Bool(true), "True"},
      {Edn::Long(INT64_MIN), "-2**63"},
      {Edn::Double(-0.0), "-0.0"},
      {Edn::Double(NAN), "float('nan')"},
      {str("h\xc3\xa9"), "'h\\u00e9'"},
      {kw("person/name"), "Keyword('person/name')"},
      {kw("a/b/c"), "Keyword('a/b/c')"},
      {kw("name"), "Keyword('name')"},
      {Edn::Symbol("?e"), "Symbol('?e')"},
      {Edn::List({Edn::Long(1), str("x")}), "EdnList([1, 'x'])"},
      {Edn::Vector({Edn::Long(1), Edn::Vector({})}), "[1, []]"},
      // Stored order; a later equal key replaces the earlier value.
      {Edn::Map({{str("b"), Edn::Long(1)}, {str("a"), Edn::Long(2)}, {str("b"), Edn::Long(3)}}),
       "{'b': 3, 'a': 2}"},
      {Edn::Set({Edn::Long(1), Edn::Long(2)}), "frozenset({1, 2})"},
      {Edn::Set({}), "frozenset()"},
      {Edn::Tagged("eid", Edn::Long(0)), "EntityId(0)"},
      {Edn::Tagged("eid", Edn::Long(INT64_MAX)), "EntityId(2**63 - 1)"},
      {Edn::Tagged("inst", Edn::Long(-1)), "datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)"},
      {Edn::Tagged("inst", Edn::Long(1500)), "datetime.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC)"},
      {Edn::Tagged("uuid", str("1234567812345678123456781234abcd")),
       "uuid.UUID('12345678-1234-5678-1234-56781234abcd')"},
      {Edn::Tagged("bytes", str("")), "b''"},
      {Edn::Tagged("bytes", str("AbCd")), "b'\\xab\\xcd'"},
      // A reserved tag over another payload variant stays a Tagged value.
      {Edn::Tagged("inst", str("2020")), "Tagged('inst', '2020')"},
      {Edn::Tagged("eid", str("x")), "Tagged('eid', 'x')"},
      {Edn::Tagged("my/tag", Edn::Vector({kw("k")})), "Tagged('my/tag', [Keyword('k')])"},
  };
  // EXPECT_TRUE prints the message carried by the AssertionResult and goes on, so one run reports
  // all failing rows.
  for (const Row& row : rows) EXPECT_TRUE(converts_to(row.edn, row.python));
}

// The bytes rows separate two checks: "abc" has three digits and fails on length, while "zz" and
// the two UTF-8 bytes of one accented letter have even length and fail on the digits. The
// unhashable rows show that an error raised by Python while a dict or set is being filled reaches
// the caller unchanged.
TEST_F(ToPythonTest, EdnToPythonErrorTable) {
  struct Row {
    Edn edn;
    const char* error;
  } rows[] = {
      {Edn::Tagged("eid", Edn::Long(-1)), "ValueError: negative entity id from native boundary"},
      {Edn::Tagged("bytes", str("abc")), "ValueError: byte value has odd-length hex"},
      {Edn::Tagged("bytes", str("zz")), "ValueError: byte value contains invalid hex"},
      {Edn::Tagged("bytes", str("\xc3\xa9")), "ValueError: byte value contains invalid hex"},
      {Edn::Tagged("uuid", str("xyz")), "ValueError: badly formed hexadecimal UUID string"},
      {Edn::Map({{Edn::Vector({}), Edn::Long(1)}}), "TypeError: unhashable type: 'list'"},
      {Edn::Set({Edn::Map({})}), "TypeError: unhashable type: 'dict'"},
      {Edn::Tagged("inst", Edn::Long(INT64_MAX)), "ValueError: year 292278994 is out of range"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_of(row.edn), row.error) << row.edn.display();
}

// Values round-trip through the codec bytes a composite carries, reaching
// Python in the codec's order.
TEST_F(ToPythonTest, CompositeRoundTrip) {
  // The keys are deliberately out of codec order: they go in as 'b', 'a', Keyword('k'), 'u' and
  // come back as 'a', 'b', 'u', Keyword('k'). The set returns as a frozenset.
  PyRef obj = eval("{'b': [1, 2.5, None], 'a': {3, 1}, Keyword('k'): EntityId(9), 'u': b'\\x01'}");
  std::optional<tolvek_ffi::CompositeValue> composite = python_to_composite(obj.get());
  ASSERT_TRUE(composite) << take_error();
  PyRef back = PyRef::steal(composite_to_python(*composite));
  ASSERT_TRUE(back) << take_error();
  // Comparing repr text checks the key order as well, which dict equality would ignore.
  EXPECT_EQ(
      repr(back.get()),
      "{'a': frozenset({1, 3}), 'b': [1, 2.5, None], 'u': b'\\x01', Keyword(value='k'): EntityId(value=9)}");
}

// A result goes to Python without the codec round trip when it is already
// in the codec's normal form; every value must come out exactly as the
// codec path gives it, whether or not it is in that form.
TEST_F(ToPythonTest, ResultConversionMatchesTheCodecPath) {
  auto kw = [](const char* t) { return Edn::keyword(t); };
  auto pair = [](Edn k, Edn v) { return tolvek_edn::EdnPair{std::move(k), std::move(v)}; };
  Edn deep = Edn::Long(1);
  // The loop runs kMaxConversionDepth + 1 times, so Long(1) ends up under one vector more than
  // that constant. Both paths must then agree on what happens to nesting this deep.
  for (std::size_t i = 0; i <= tolvek_python::kMaxConversionDepth; ++i) deep = Edn::Vector({std::move(deep)});
  const double nan = std::nan("");
  // The byte 0xff cannot occur anywhere in UTF-8, and the 0xc3 that ends the keyword below is a
  // lead byte with no continuation. Both come after 100 valid characters, so a check that stops
  // early would miss them.
  const Edn long_bad = Edn::Str(std::string(100, 'a') + "\xff");
  const Edn long_bad_kw =
      Edn::Keyword(tolvek_core::Keyword(std::string(100, 'n'), std::string(100, 'b') + "\xc3"));
  // The values come in near pairs, one in codec order and one not, such as the sets {1, 2} and {3,
  // 1}, or with a duplicate added. The malformed texts sit in a different kind of holder each
  // time: string, symbol, tag, list element and keyword.
  const Edn values[] = {
      Edn::Vector({Edn::Long(1), Edn::Str("a"), kw("x/y"), Edn::Double(-0.0), Edn::Nil()}),
      Edn::Map({pair(kw("a"), Edn::Long(1)), pair(kw("b"), Edn::Long(2))}),
      // Built out of order (the constructors do not check): the codec sorts.
      Edn::Map({pair(kw("b"), Edn::Long(2)), pair(kw("a"), Edn::Long(1))}),
      Edn::Vector({Edn::Map({pair(Edn::Str("z"), Edn::Long(1)), pair(Edn::Str("y"), Edn::Long(2))})}),
      Edn::Map({pair(kw("a"), Edn::Long(1)), pair(kw("a"), Edn::Long(2))}),  // equal keys: the last wins
      Edn::Set({Edn::Long(1), Edn::Long(2)}),
      Edn::Set({Edn::Long(3), Edn::Long(1)}),
      Edn::Set({Edn::Long(1), Edn::Long(1), Edn::Long(2)}),
      Edn::Set({Edn::Double(nan), Edn::Double(nan)}),
      Edn::Tagged("my/tag", Edn::Set({Edn::Long(2), Edn::Long(1)})),
      Edn::Keyword(tolvek_core::Keyword(std::string("a/b"), "c")),
      Edn::Str("bad \xff"),
      Edn::Symbol("bad \xc3"),
      Edn::Tagged("bad \xff", Edn::Long(1)),
      Edn::List({Edn::Str("ok"), Edn::Str("\xe2\x82")}),
      // Long texts are checked once per shared buffer; a bad one still
      // sends the value through the codec.
      Edn::Vector({long_bad, long_bad, Edn::Symbol(long_bad.shared_text())}),
      Edn::Vector(
          {Edn::Tagged(long_bad.shared_text(), Edn::Nil()), Edn::Tagged(long_bad.shared_text(), Edn::Nil())}),
      Edn::Vector({long_bad_kw, long_bad_kw}),
      deep,
  };
  // Gives the repr of a result or the text of its error, so a value that fails must fail with the
  // same message on both paths. Comparing text also lets nan match nan, which == would not.
  auto outcome = [](PyObject* obj) { return obj ? repr(obj) : take_error(); };
  for (const Edn& value : values) {
    // The outcome is read before the second conversion starts, because reading it clears a pending
    // exception that would otherwise still be set during the codec call.
    PyRef direct = PyRef::steal(composite_to_python(tolvek_ffi::CompositeValue::from_edn(value)));
    const std::string got = outcome(direct.get());
    // The reference result: the value is encoded to bytes and those are decoded into Python, with
    // nothing skipped.
    PyRef via_codec = PyRef::steal(tolvek_python::codec_bytes_to_python(tolvek_protocol::encode_edn(value)));
    // repr shows the types all the way down, and dict order.
    EXPECT_EQ(got, outcome(via_codec.get())) << value.debug();
  }
}

// Values that share a text (as a decoded reply's interned texts do), a
// keyword or a tag come out as one immutable Python object, so a reply that
// names one long text many times costs that text once in Python too.
TEST_F(ToPythonTest, SharedPayloadsBecomeOnePythonObject) {
  // The sizes make sharing matter: 1000 separate copies of a 65536-character text would take about
  // 65 MB. The hex text has two digits per byte, so it becomes 32768 bytes of 0xcc.
  const std::string long_text(64 * 1024, 'a');
  const std::string long_hex(64 * 1024, 'c');
  constexpr std::size_t kRefs = 1000;
  auto many = [&](const Edn& one) { return Edn::Vector(std::vector<Edn>(kRefs, one)); };
  // The payloads run from 0 to 999, so the Tagged objects differ and only their tag text can be
  // shared. That is why the check compares x.tag by identity, and r[5].value == 5 shows that the
  // values themselves were not merged.
  auto tagged_many = [&](const std::string& tag) {
    const tolvek_core::SharedBytes shared = tolvek_core::SharedBytes::copy_of(tag);
    std::vector<Edn> items;
    for (std::size_t i = 0; i < kRefs; ++i)
      items.push_back(Edn::Tagged(shared, Edn::Long(static_cast<int64_t>(i))));
    return Edn::Vector(std::move(items));
  };
  std::vector<Edn> keywords;  // equal keywords made one by one
  for (std::size_t i = 0; i < kRefs; ++i) keywords.push_back(Edn::keyword("person/name"));
  const struct {
    const char* name;
    Edn value;
    const char* check;  // over the converted list r
  } rows[] = {
      {"a long string", many(Edn::Str(long_text)), "all(x is r[0] for x in r) and r[0] == 'a' * 65536"},
      {"a long symbol", many(Edn::Symbol(long_text)),
       "all(x is r[0] for x in r) and r[0] == Symbol('a' * 65536)"},
      {"a long keyword", many(Edn::keyword(long_text)),
       "all(x is r[0] for x in r) and r[0] == Keyword('a' * 65536)"},
      {"equal short keywords", Edn::Vector(keywords),
       "all(x is r[0] for x in r) and r[0] == Keyword('person/name')"},
      {"a long tag", tagged_many(long_text),
       "all(x.tag is r[0].tag for x in r) and r[0].tag == 'a' * 65536 and r[5].value == 5"},
      {"long bytes", many(Edn::Tagged("bytes", Edn::Str(long_hex))),
       "all(x is r[0] for x in r) and r[0] == b'\\xcc' * 32768"},
      {"a uuid", many(Edn::Tagged("uuid", Edn::Str("1234567812345678123456781234abcd"))),
       "all(x is r[0] for x in r) and r[0] == uuid.UUID('12345678-1234-5678-1234-56781234abcd')"},
  };
  // The list is passed to the check as a global named r, since a generator expression inside eval
  // cannot see the caller's separate locals. dict() copies the shared globals first, so r does not
  // stay behind in them and keep the list alive.
  PyRef check_fn = eval("lambda r, check: eval(check, dict(globals(), r=r))");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PyRef direct = PyRef::steal(edn_to_python(row.value));
    ASSERT_TRUE(direct) << take_error();
    PyRef composite = PyRef::steal(composite_to_python(tolvek_ffi::CompositeValue::from_edn(row.value)));
    ASSERT_TRUE(composite) << take_error();
    // The direct and the composite conversion must both share objects. The loop only borrows the
    // pointers; direct and composite own them until the row ends.
    for (PyObject* got : {direct.get(), composite.get()}) {
      PyRef check = PyRef::steal(PyUnicode_FromString(row.check));
      PyRef ok = PyRef::steal(PyObject_CallFunctionObjArgs(check_fn.get(), got, check.get(), nullptr));
      ASSERT_TRUE(ok) << take_error();
      EXPECT_EQ(PyObject_IsTrue(ok.get()), 1);
    }
  }
}

TEST_F(ToPythonTest, CompositeThatDoesNotDecodeRaisesValueError) {
  std::vector<std::uint8_t> payload = tolvek_protocol::encode_edn(Edn::Long(1));
  // One extra byte after a complete Long makes the payload too long, while the empty payload below
  // is too short. Each take_error also clears the exception before the next call.
  payload.push_back(0);
  EXPECT_EQ(PyRef::steal(tolvek_python::codec_bytes_to_python(payload)).get(), nullptr);
  EXPECT_EQ(take_error(), "ValueError: trailing bytes after wire payload");
  EXPECT_EQ(PyRef::steal(tolvek_python::codec_bytes_to_python({})).get(), nullptr);
  EXPECT_EQ(take_error(), "ValueError: truncated wire payload");
}

// For -1001 the seconds round down to -2 and 999 ms are left over, since -2000 + 999 = -1001,
// which gives 23:59:58.999. Truncating toward zero would give -1 second and a negative remainder.
// The -1000 row covers an exact second, where nothing may be borrowed.
TEST_F(ToPythonTest, DatetimeFromMillisRoundsTowardNegativeInfinity) {
  struct Row {
    std::int64_t ms;
    const char* iso;
  } rows[] = {
      {0, "1970-01-01T00:00:00+00:00"},           {-1, "1969-12-31T23:59:59.999000+00:00"},
      {-1000, "1969-12-31T23:59:59+00:00"},       {-1001, "1969-12-31T23:59:58.999000+00:00"},
      {1500, "1970-01-01T00:00:01.500000+00:00"},
  };
  for (const Row& row : rows) {
    PyRef dt = PyRef::steal(datetime_from_millis(row.ms));
    ASSERT_TRUE(dt) << take_error();
    PyRef iso = PyRef::steal(PyObject_CallMethod(dt.get(), "isoformat", nullptr));
    ASSERT_TRUE(iso) << take_error();
    // Wrapping the expected text in std::string makes the comparison go by content; two char
    // pointers would be compared by address.
    EXPECT_EQ(PyUnicode_AsUTF8AndSize(iso.get(), nullptr), std::string(row.iso)) << row.ms;
  }
}

}  // namespace
}  // namespace tolvek_python_test
