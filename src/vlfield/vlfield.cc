/*
 * Puts a backslash before each of six special characters and takes such escapes out again; both
 * directions return a plain copy at once when there is nothing to change.
 */
#include "vlfield/vlfield.h"

namespace orvinta::vlfield {
namespace {

bool special(char c) noexcept {
  return c == '\\' || c == '.' || c == '[' || c == ']' || c == '"' || c == '\'';
}

}  // namespace

bool NeedsEscape(std::string_view name) noexcept {
  for (char c : name) {
    if (special(c)) return true;
  }
  return false;
}

std::string Escape(std::string_view name) {
  if (!NeedsEscape(name)) return std::string(name);
  std::string out;
  // Eight spare bytes leave room for a few escapes before the buffer has to grow.
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (special(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Unescape(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Stepping past the escaped byte keeps an escaped backslash from escaping the byte after it:
    // "a\\b" gives "a\b".
    if (field[i] == '\\' && i + 1 < field.size()) ++i;
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace orvinta::vlfield
