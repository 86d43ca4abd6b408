/*
 * Splits a NAME=VALUE argument at its first '=', checks the name and fills a section from a file
 * or from the text itself. section_arg_file makes the same split without reading or checking the
 * name, so the path can be known beforehand.
 */
#include "section-arg.h"

#include <algorithm>

#include "file-io.h"

namespace tools {

static bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_known_section_name(std::string_view name) {
  return std::find(std::begin(known_section_names), std::end(known_section_names), name) !=
         std::end(known_section_names);
}

status check_section_name(std::string_view name) {
  std::string quoted = "section name '" + std::string(name) + "'";
  if (name.size() > PE_SECTION_NAME_MAX) return fail(quoted + " is longer than 8 bytes");
  // The size test comes first so that name[0] and begin() + 1 exist; a lone "." fails here.
  if (name.size() < 2 || name[0] != '.' || !std::all_of(name.begin() + 1, name.end(), is_name_char))
    return fail(quoted + " is not of the form '.name' (letters, digits and '_' after the dot)");
  return {};
}

std::string section_arg_file(const std::string& arg) {
  size_t eq = arg.find('=');
  // "NAME=" and "NAME=@" both give "": eq + 1 and eq + 2 are then at most arg.size(), which
  // compare and substr accept.
  if (eq == std::string::npos || arg.compare(eq + 1, 1, "@") != 0) return "";
  return arg.substr(eq + 2);
}

// *out is assigned only on success, so a failure leaves it untouched.
status parse_section_arg(const std::string& arg, pe_new_section* out) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos) return fail("section '" + arg + "' is not of the form NAME=@FILE or NAME=TEXT");
  pe_new_section s;
  s.name = arg.substr(0, eq);
  status st = check_section_name(s.name);
  if (!st.ok()) return st;
  // Later '=' stay in the value: ".cmdline=a=b" gives "a=b".
  std::string value = arg.substr(eq + 1);
  if (!value.empty() && value[0] == '@') {
    if (value.size() == 1) return fail("section " + s.name + ": no file name after '@'");
    st = read_file(value.substr(1), &s.data);
    if (!st.ok()) return fail("section " + s.name + ": " + st.message());
  } else {
    append_bytes(s.data, value);
  }
  *out = std::move(s);
  return {};
}

}  // namespace tools
