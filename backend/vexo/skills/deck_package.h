// A deck as the presentation tools open, change and save it: the package with its main part,
// the slides in presentation order, the layouts of the first master, and the one save that
// writes a synced file and reopens it before anyone relies on it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "vexo/skills/office/package.h"

namespace vexo::skills::deck {

struct Deck {
  std::filesystem::path file;  // empty for a deck made in memory
  office::Package pkg;
  std::string main;
};

// Opens a .pptx; std::runtime_error when it is not a presentation.
Deck load(const std::filesystem::path& file);
// A deck made of parts in memory (the default template).
Deck from_package(office::Package pkg);

// The slide parts in presentation order.
std::vector<std::string> slide_parts(Deck& d);
// The layout parts of the deck's first master, in order.
std::vector<std::string> layouts(Deck& d);
// The layout at `index`, or the last when the deck has fewer.
std::string get_layout(Deck& d, std::size_t index);

// A new slide at the end of the deck on `layout`, holding empty copies of the layout's
// placeholders (not the date, footer and slide number); its part name.
std::string new_slide(Deck& d, const std::string& layout);

// Every attribute in the relationships namespace (r:id, r:embed, r:link, r:pict, …) below `n`.
std::vector<xmlAttr*> relationship_attrs(xmlNode* n);

// Writes the deck to `tmp`, forces it to disk and opens it again: every part parsed, every
// internal relationship resolved. A deck that does not reload raises.
void save_pptx(Deck& d, const std::filesystem::path& tmp);

}  // namespace vexo::skills::deck
