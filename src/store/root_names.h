// Names of a database's published roots and the text fields of root records.
//
// A root name is a fixed prefix followed by the database name, with no
// separator and no escaping ("db:" + name for the root record, "meta:" +
// name for the snapshot metadata). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvek_store {

std::string db_root_name(std::string_view db_name);
std::string meta_root_name(std::string_view db_name);

// One text field of a root record (a line without its terminator): the line
// itself, except that "-" and the empty line both mean the empty text.
// Nothing is trimmed.
std::string parse_field(std::string_view line);

}  // namespace tolvek_store
