/*
 * Turns the in-memory canvas into its three outward forms: a JSON marker for the chat stream, a
 * standalone slide deck page, and a file on disk. Saving picks the page or the deck, derives a
 * file stem from the title and hands both to a writer that claims a new name exclusively. Failures
 * to write are thrown by the writer and turned into a log line and an empty result by
 * save_to_file.
 */
#include "vexo/agent/canvas.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include "text/text.h"
#include "vexo/agent/agent_context.h"
#include "vexo/config/settings.h"
#include "vexo/utils/html_escape.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Counted in code points, not bytes: 80 two-byte letters make a stem of 160 bytes.
constexpr std::size_t kStemLength = 80;

// Decided by Unicode general category, letters and numbers of any script plus the underscore. A
// combining mark belongs to neither, so an accent stored as a separate code point is dropped while
// a precomposed "é" stays.
bool is_word_char(char32_t c) {
  return c == U'_' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// A layout name that is not known falls through to the left-aligned style of "default" instead of
// failing.
std::string_view layout_style(std::string_view layout) {
  if (layout == "centered") {
    return "display: flex; flex-direction: column; align-items: center; justify-content: center; "
           "text-align: center;";
  }
  if (layout == "split") return "display: grid; grid-template-columns: 1fr 1fr; gap: 2rem;";
  return "text-align: left;";
}

constexpr std::string_view kDeckStyle = R"CSS(
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif; background: #0f1117; color: #e4e4e7; }
.slide { display: none; min-height: 100vh; padding: 3rem; }
.slide.active { display: flex; flex-direction: column; }
.slide.active[style*="grid"] { display: grid; }
.slide:not(.active)[style*="grid"] { display: none; }
.slide[style*="center"] { align-items: center; }
h1 { font-size: 2.5rem; margin-bottom: 1.5rem; color: #a78bfa; }
h2 { font-size: 1.8rem; margin-bottom: 1rem; color: #c4b5fd; }
p { font-size: 1.1rem; line-height: 1.7; margin-bottom: 1rem; }
ul, ol { padding-left: 1.5rem; margin-bottom: 1rem; }
li { margin-bottom: 0.5rem; }
code { background: #1e1e2e; padding: 0.2em 0.4em; border-radius: 4px; font-size: 0.9em; }
pre { background: #1e1e2e; padding: 1rem; border-radius: 8px; overflow-x: auto; margin-bottom: 1rem; }
table { border-collapse: collapse; width: 100%; margin-bottom: 1rem; }
th, td { border: 1px solid #374151; padding: 0.75rem; text-align: left; }
th { background: #1e1e2e; }
img { max-width: 100%; border-radius: 8px; }
.nav { position: fixed; bottom: 1.5rem; left: 50%; transform: translateX(-50%); display: flex; align-items: center; gap: 1rem; background: #1e1e2e; padding: 0.5rem 1.5rem; border-radius: 9999px; border: 1px solid #374151; z-index: 10; }
.nav button { background: none; border: none; color: #a78bfa; font-size: 1.2rem; cursor: pointer; padding: 0.3rem 0.6rem; border-radius: 6px; }
.nav button:hover { background: #374151; }
.nav button:disabled { opacity: 0.3; cursor: default; }
#counter { color: #9ca3af; font-size: 0.85rem; min-width: 3rem; text-align: center; }
)CSS";

// Moves are clamped to the range of slides: with 4 slides, a step forward from index 3 gives
// min(3, 4) = 3. The closing show() is needed because the markup marks no slide as active. The
// text sits inside a script element, so it must not contain that element's closing tag.
constexpr std::string_view kDeckScript = R"JS(
let current = 0;
const slides = document.querySelectorAll('.slide');
const counter = document.getElementById('counter');
const prev = document.getElementById('prev');
const next = document.getElementById('next');
function show() {
  slides.forEach((s, i) => s.classList.toggle('active', i === current));
  counter.textContent = (current + 1) + '/' + slides.length;
  prev.disabled = current === 0;
  next.disabled = current === slides.length - 1;
}
function step(d) {
  current = Math.max(0, Math.min(slides.length - 1, current + d));
  show();
}
prev.addEventListener('click', () => step(-1));
next.addEventListener('click', () => step(1));
document.addEventListener('keydown', (e) => {
  if (e.key === 'ArrowLeft') step(-1);
  if (e.key === 'ArrowRight') step(1);
});
show();
)JS";

// write() may take only part of the bytes, so the loop drops what was accepted and goes on with
// the rest. An empty text writes nothing and succeeds.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

json::object CanvasState::to_dict() const {
  json::array slide_list;
  for (const auto& s : slides) {
    slide_list.push_back(json::object{{"title", s.title}, {"content", s.content}, {"layout", s.layout}});
  }
  return json::object{{"is_open", is_open},     {"type", canvas_type},
                      {"title", title},         {"content", content},
                      {"slides", std::move(slide_list)}, {"current_slide", current_slide}};
}

std::string CanvasState::to_marker() const {
  // Escaping every non-ASCII character keeps the closing sign out of the JSON.
  return "\n\xF0\x9F\x8E\xA8" "CANVAS:" + halvo::text::ascii_escaped(json::serialize(to_dict())) +
         "\xF0\x9F\x8E\xA8";
}

std::string canvas_file_stem(std::string_view title) {
  // Decoded to code points, so that the character tests and the length cut cannot split a UTF-8
  // sequence.
  std::u32string kept;
  for (const char32_t c : utils::utf8_decode(title)) {
    // Dots and slashes fail these tests, so "../../etc/passwd" becomes "etcpasswd" and a title
    // cannot lead out of the target folder.
    if (is_word_char(c) || is_unicode_space(c) || c == U'-') kept += c;
  }
  std::size_t a = 0, b = kept.size();
  while (a < b && is_unicode_space(kept[a])) ++a;
  while (b > a && is_unicode_space(kept[b - 1])) --b;
  // Trimmed first and cut second, so outer white space does not use up the 80 characters. If only
  // white space was left, a equals b and the stem is empty.
  std::u32string stem = kept.substr(a, std::min(b - a, kStemLength));
  for (auto& c : stem) {
    // Each white space character gets its own underscore: two spaces between words give two.
    if (is_unicode_space(c)) c = U'_';
  }
  return stem.empty() ? std::string("canvas") : utils::utf8_encode(stem);
}

// Titles are escaped as plain text, whereas a slide's content is inserted unchanged because it is
// an HTML fragment. Style and script are embedded, so the page needs no other file.
std::string slide_deck_html(const CanvasState& state) {
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    utils::html_escape(state.title) + "</title>\n<style>" + std::string(kDeckStyle) +
                    "</style>\n</head>\n<body>\n";
  for (std::size_t i = 0; i < state.slides.size(); ++i) {
    const auto& s = state.slides[i];
    out += "<div class=\"slide\" data-index=\"" + std::to_string(i) + "\" style=\"" +
           std::string(layout_style(s.layout)) + "\">\n<h1>" + utils::html_escape(s.title) + "</h1>\n" +
           s.content + "\n</div>\n";
  }
  // The counter starts at 1 of the number of slides, matching what the script shows first.
  out += "<div class=\"nav\"><button id=\"prev\">\xE2\x86\x90</button><span id=\"counter\">1/" +
         std::to_string(state.slides.size()) +
         "</span><button id=\"next\">\xE2\x86\x92</button></div>\n<script>" + std::string(kDeckScript) +
         "</script>\n</body>\n</html>\n";
  return out;
}

fs::path write_new_html_file(const fs::path& dir, const std::string& stem, std::string_view text) {
  fs::create_directories(dir);
  for (int n = 0;; ++n) {
    // With stem "Report" the names tried are Report.html, Report_1.html, Report_2.html and so on.
    const fs::path path = dir / (n == 0 ? stem + ".html" : stem + "_" + std::to_string(n) + ".html");
    // O_EXCL makes the check for an existing file and its creation one step, so two savers cannot
    // both get the same name. Testing for existence first would leave a gap between the two.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number. Other errors, such as a missing permission,
      // would repeat for each name and end the loop by throwing.
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    try {
      write_all(fd, text, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // close() can report a write error that was held back until now. It stands outside the try
    // block, so the descriptor is not closed a second time.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    return path;
  }
}

std::optional<fs::path> CanvasState::save_to_file() const {
  const fs::path documents = config::settings().DOCUMENTS_DIR;
  const std::string stem = canvas_file_stem(title);
  // An html canvas with content is saved as its page, and a failure there does not fall back to
  // the deck. An html canvas without content, or a slides canvas whatever its content, goes on to
  // the slides.
  if (canvas_type == "html" && !content.empty()) {
    try {
      return write_new_html_file(documents, stem, content);
    } catch (const std::exception& e) {
      spdlog::error("Failed to save html canvas: {}", e.what());
      return std::nullopt;
    }
  }
  if (slides.empty()) return std::nullopt;
  try {
    return write_new_html_file(documents / "slides", stem, slide_deck_html(*this));
  } catch (const std::exception& e) {
    spdlog::error("Failed to save slides: {}", e.what());
    return std::nullopt;
  }
}

// The context shares ownership of the state, so later calls with it return the same object and see
// earlier changes. A null context gets a new object on each call.
std::shared_ptr<CanvasState> get_canvas_state(AgentContext* ctx) {
  if (!ctx) return std::make_shared<CanvasState>();
  if (!ctx->canvas_state) ctx->canvas_state = std::make_shared<CanvasState>();
  return ctx->canvas_state;
}

}  // namespace vexo
