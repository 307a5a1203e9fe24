// Argument conversion at call time: Python objects to native values.
//
// Each converter takes a borrowed reference and answers false with a Python
// exception set (TypeError for a wrong type, OverflowError for a negative or
// over-wide unsigned integer). `note_param` then adds the note
// "while processing '<param>'" to the pending exception, so the caller sees
// which parameter failed.
//
// Thread safety: called attached to the interpreter only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek_python {

// Adds "while processing '<param>'" to the pending exception's notes.
void note_param(const char* param);

bool to_text(PyObject* obj, std::string& out);
bool to_opt_text(PyObject* obj, std::optional<std::string>& out);  // None or absent: empty
bool to_flag(PyObject* obj, bool& out);                            // bool only; absent: false
bool to_u64(PyObject* obj, uint64_t& out);
bool to_opt_u64(PyObject* obj, std::optional<uint64_t>& out);
bool to_i64(PyObject* obj, int64_t& out);
// A sequence of str; a single str is refused.
bool to_text_list(PyObject* obj, std::vector<std::string>& out);
// None, bytes, bytearray or a sequence of ints 0..255; a str is refused.
bool to_opt_bytes(PyObject* obj, std::optional<std::string>& out);
// A tuple (or a subclass of tuple).
bool require_tuple(PyObject* obj);

// Raises the interpreter's wording for a missing keyword-only argument.
void missing_keyword(const char* function, const char* param);

}  // namespace tolvek_python
