#include "vexo/llm/postgrest_filters.h"

namespace vexo::llm::filters {

std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string eq(std::string_view value) { return "eq." + std::string(value); }

std::string ilike_contains(std::string_view text) { return "ilike.*" + std::string(text) + "*"; }

// quoted is called by its qualified name: with a std::string argument, unqualified lookup would
// also find std::quoted through the argument's namespace, and prefer it.
std::string ilike_condition(std::string_view column, std::string_view text) {
  return std::string(column) + ".ilike." + filters::quoted("*" + std::string(text) + "*");
}

std::string in_list(const std::vector<std::string>& values, bool negate) {
  std::string out = negate ? "not.in.(" : "in.(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += filters::quoted(values[i]);
  }
  out += ')';
  return out;
}

std::string any_of(const std::vector<std::string>& conditions) {
  std::string out = "(";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) out += ',';
    out += conditions[i];
  }
  out += ')';
  return out;
}

}  // namespace vexo::llm::filters
