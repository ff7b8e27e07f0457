// What the office tools of macOS and Windows share: their arguments and the answers whose
// wording is the same on both systems.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace vexo::tools::families {

// `action` in lower case (empty when absent).
std::string office_action(const boost::json::object& args);
// A whole number given as a number (a fraction cut) or a text of digits; `fallback` when
// absent; nothing when it is neither.
std::optional<long long> office_whole(const boost::json::object& args, std::string_view key,
                                      long long fallback);
// "Error: unknown action '{action}'. Use: {the tool's actions}."
std::string office_unknown_action(std::string_view tool, std::string_view action);
// The macOS application for a lower-case extension, or empty text.
std::string office_mac_app_for(std::string_view ext);
// "**{name}**\nSlides: {count}\nCurrent slide: {current}"
std::string office_presentation_info(std::string_view name, std::string_view count,
                                     std::string_view current);
// The success answer of an excel_navigate action.
std::string office_excel_done(std::string_view action, std::string_view sheet, std::string_view cell,
                              std::string_view value, std::string_view output);

}  // namespace vexo::tools::families
