// The canvas panel of a conversation: an HTML page or a slide deck that the canvas tools build
// step by step, its marker in the chat stream, and its saving as one self-contained HTML file
// in the documents folder. Lives in memory only, as long as its agent context.
// Thread: the loop thread (saving blocks briefly on the file system).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace vexo {

struct AgentContext;

// The fixed marker that replaces the state's marker once the canvas is closed.
inline constexpr std::string_view kCanvasClosedMarker = "\xF0\x9F\x8E\xA8" "CANVAS:closed\xF0\x9F\x8E\xA8";

struct CanvasSlide {
  std::string title;
  std::string content;           // an HTML fragment
  std::string layout = "default";  // "default", "centered" or "split"
};

struct CanvasState {
  bool is_open = false;
  std::string canvas_type = "html";  // "html" or "slides"
  std::string title;
  std::string content;  // the page of an html canvas
  std::vector<CanvasSlide> slides;
  int current_slide = 0;

  // {is_open, type, title, content, slides: [{title, content, layout}], current_slide}
  boost::json::object to_dict() const;
  // "\n🎨CANVAS:" + to_dict() as compact JSON with every non-ASCII character escaped + "🎨".
  std::string to_marker() const;
  // Writes the canvas as a new file (never over an earlier one): the page of an html canvas
  // with content under DOCUMENTS_DIR, otherwise the slide deck under DOCUMENTS_DIR/slides; a
  // canvas with neither writes nothing. The written path, or nothing (a failure is logged).
  std::optional<std::filesystem::path> save_to_file() const;
};

// The context's canvas, created closed and attached on first use; without a context a fresh
// state attached to nothing.
std::shared_ptr<CanvasState> get_canvas_state(AgentContext* ctx);

// The file stem of a title: word characters of any script, white space and "-" kept, trimmed,
// white space turned into "_", at most 80 characters; "canvas" when nothing is left.
std::string canvas_file_stem(std::string_view title);
// The slide deck document of a canvas.
std::string slide_deck_html(const CanvasState& state);
// Creates `dir/<stem>.html`, or the first free `dir/<stem>_<n>.html`, exclusively, and writes
// `text` into it. Throws std::system_error.
std::filesystem::path write_new_html_file(const std::filesystem::path& dir, const std::string& stem,
                                          std::string_view text);

}  // namespace vexo
