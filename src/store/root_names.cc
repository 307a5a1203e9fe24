/*
 * Builds prefixed root names and decodes a record's text field.
 */
#include "store/root_names.h"

namespace tolvek_store {

std::string db_root_name(std::string_view db_name) { return "db:" + std::string(db_name); }

std::string meta_root_name(std::string_view db_name) { return "meta:" + std::string(db_name); }

std::string parse_field(std::string_view line) {
  // Exact match: "--" comes back unchanged.
  if (line == "-") return {};
  return std::string(line);
}

}  // namespace tolvek_store
