// Filter values of the cloud database's PostgREST-style query strings. A value written after
// its operator travels as one percent-encoded query value; inside `or=(…)` and `in.(…)` lists,
// where commas and parentheses separate conditions, each value is double-quoted with `\` and
// `"` escaped, so that no value can add or change a condition.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo::llm::filters {

// `"<value>"` with backslash and double quote escaped by a backslash.
std::string quoted(std::string_view value);
// "eq.<value>"
std::string eq(std::string_view value);
// "ilike.*<text>*" (for a top-level parameter; the value is not quoted there).
std::string ilike_contains(std::string_view text);
// `<column>.ilike."*<text>*"`: one condition of an `or` list.
std::string ilike_condition(std::string_view column, std::string_view text);
// `in.("<a>","<b>")`, or with `negate` `not.in.(…)`.
std::string in_list(const std::vector<std::string>& values, bool negate = false);
// "(<c1>,<c2>)": the value of an `or` parameter.
std::string any_of(const std::vector<std::string>& conditions);

}  // namespace vexo::llm::filters
