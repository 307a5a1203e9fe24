// Conversion between Python objects and Edn values at the Python boundary,
// and the helpers it rests on (epoch milliseconds to datetime, hexadecimal
// byte text).
//
// Every function runs attached to the interpreter. A failure is a pending
// Python exception: functions answering std::optional or a PyObject* answer
// nullopt / null with the exception set, and leave nothing half-built. Any
// exception raised by Python code the conversion calls (constructors,
// iterators, attribute lookups, _unix_millis) propagates unchanged.
//
// Four tags are reserved for types with a Python class of their own: "eid"
// (EntityId), "inst" (datetime), "uuid" (UUID) and "bytes" (bytes).
//
// Both directions recurse once per nesting level and refuse values nested
// more than kMaxConversionDepth deep with RecursionError, so a
// self-referential list raises instead of exhausting the stack. A dict or set
// that changes size while it is converted raises RuntimeError. Every object
// is held by a strong reference across each call back into Python.
//
// Ownership: returned PyObject* are new references owned by the caller.
// Thread-safety: as the interpreter's C API (any thread, attached).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edn/edn.h"
#include "ffi/composite.h"
#include "query/result_table.h"

namespace tolvek_python {

class ConversionMemo;

// The deepest nesting either direction converts. Below the codec's bound:
// each level is a few native frames (several hundred bytes, more under
// sanitizers), and conversions also run on worker threads with smaller
// stacks than the main thread's.
inline constexpr std::size_t kMaxConversionDepth = 1000;

// A Python object as Edn: None, bool, int (signed 64-bit, or anything with
// __index__), float, str, bytes, the value classes of tolvek.values,
// datetime, UUID, dict, list, tuple, set and frozenset; TypeError
// "unsupported Tolvek boundary value: {qualname}" for anything else.
std::optional<tolvek_edn::Edn> python_to_edn(PyObject* obj);

// The elements of `iterator` as an Edn set: converted in order, sorted by the
// Edn order, equal neighbours dropped.
std::optional<tolvek_edn::Edn> python_set_to_edn(PyObject* iterator);

// An Edn value as a new Python object (vectors become lists, maps dicts, sets
// frozensets, lists EdnList, reserved tags their Python types). Values that
// share a text, keyword or tag (a decoded reply's interned texts) share one
// immutable Python object made of it; the overload with a memo shares them
// across several values converted for one result.
PyObject* edn_to_python(const tolvek_edn::Edn& edn);
PyObject* edn_to_python(const tolvek_edn::Edn& edn, ConversionMemo& memo);

// An aware UTC datetime for `ms` milliseconds since the Unix epoch.
PyObject* datetime_from_millis(std::int64_t ms);

// Bytes as lowercase hexadecimal text, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Hexadecimal text (either case) as bytes; ValueError "byte value has
// odd-length hex" or "byte value contains invalid hex".
std::optional<std::string> hex_decode(std::string_view text);

// A Python object as a composite value: its Edn value as the codec's bytes
// would decode to (maps and sets in the codec's order). A value that does
// not decode again raises tolvek.errors.DecodeError(message,
// grpc_code=None). A value python_to_edn builds in that form already (the
// usual case) skips the encoding and decoding.
std::optional<tolvek_ffi::CompositeValue> python_to_composite(PyObject* obj);

// A composite value as a Python object: what edn_to_python gives for the
// decoding of its codec bytes. A value already in the codec's normal form
// (the form peers build) is converted directly; any other goes through the
// codec, whose failure raises ValueError with the codec error's text. The
// check of the normal form reads each shared text once.
PyObject* composite_to_python(const tolvek_ffi::CompositeValue& value);
PyObject* composite_to_python(const tolvek_ffi::CompositeValue& value, ConversionMemo& memo);

// True when the codec would hand `edn` back unchanged as far as Python can
// see (maps and sets in its order, every text valid UTF-8): then
// composite_to_python converts it directly. `edn` must nest at most
// kMaxConversionDepth deep.
bool codec_normal(const tolvek_edn::Edn& edn, ConversionMemo& memo);

// A query's result table as a Python object: exactly what
// composite_to_python gives for table.to_edn(), made from the rows without
// building that value (a list of row lists for a relation, a list for a
// collection, a row list or None for a tuple, a value or None for a
// scalar). Each distinct keyword, and each long text the rows share,
// becomes one Python object. A table holding a value the codec would not
// hand back unchanged (a text that is not UTF-8) is converted as
// composite_to_python converts table.to_edn(), with its errors.
PyObject* table_to_python(const tolvek_query::ResultTable& table);

// Codec bytes as a Python object; ValueError with the codec error's text
// when they do not decode.
PyObject* codec_bytes_to_python(std::span<const std::uint8_t> payload);

}  // namespace tolvek_python
