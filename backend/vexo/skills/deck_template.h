// The default deck new presentations start from: 4:3, 10 × 7.5 in, one master, a theme, and
// eleven layouts with their placeholders, in this order: Title Slide (0), Title and Content
// (1), Section Header (2), Two Content, Comparison, Title Only (5), Blank (6), Content with
// Caption, Picture with Caption, Title and Vertical Text, Vertical Title and Text. The title
// placeholder of each layout has index 0, the body or subtitle index 1, further bodies 2, 3, 4.
#pragma once

#include <map>
#include <string>

namespace vexo::skills::deck {

// The parts of the empty default deck, by part name.
std::map<std::string, std::string> default_deck_parts();

}  // namespace vexo::skills::deck
