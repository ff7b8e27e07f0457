// HTML to PDF through headless Chromium over its DevTools pipe. One browser per backend (not
// the browser tools' one), started on first use with a fresh private profile and a proxy
// that reaches nothing; each render runs in a target of its own with page scripts disabled
// and every request caught: the document is served from memory, files below the resource
// folder pass the sandbox, everything else fails. Wide or tall tables and quotes are zoomed
// to the page's text area before printing. One render at a time, each bounded; a browser
// that fails is killed and the next render starts a new one; it closes after five idle
// minutes and at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "vexo/skills/office/markdown_html.h"

namespace vexo::office {

// No browser on this machine: "PDF renderer not available (chromium not found)".
class RendererUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uintmax_t kMaxResourceBytes = 20u << 20;
inline constexpr std::chrono::seconds kRenderLimit{60};
inline constexpr std::chrono::minutes kRendererIdle{5};

struct RenderRequest {
  std::string html;
  // Pictures, style sheets and fonts are served from below this folder only.
  std::optional<std::filesystem::path> resource_root;
  // The page's text area, for the fit step; nothing: no fitting.
  std::optional<PageBox> fit;
};

// The PDF file's bytes. Blocking; `stop`, when raised, ends the render (the browser is
// killed). Throws RendererUnavailable or std::runtime_error.
std::string render_pdf(const RenderRequest& request, const std::atomic<bool>* stop = nullptr);

// Closes the browser (within 2 s) and its idle watch; a later render starts it again.
void shutdown_pdf_renderer();

// How many browsers were started so far (tests).
int pdf_renderer_starts();

}  // namespace vexo::office
