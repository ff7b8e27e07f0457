// The presentation tools that write decks: create_presentation builds a deck from slide objects
// on the default deck or a template's masters and layouts; edit_presentation adds, removes,
// reorders and restyles slides and replaces text, saving in place or not at all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/skills/deck_package.h"
#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_create_presentation(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_edit_presentation(tools::ToolContext& ctx, const boost::json::object& args);

namespace deck {
// Applies a style object (bg_color, title_color, text_color, font, title_size, text_size,
// bold_title) to one slide part; an empty style does nothing. std::runtime_error for a colour
// that is not six hex digits (with or without "#") or a size that is not a number.
void apply_slide_style(Deck& d, const std::string& slide, const boost::json::object& style);
}  // namespace deck

tools::HandlerMap presentation_handlers();

}  // namespace vexo::skills
