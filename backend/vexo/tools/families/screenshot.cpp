/*
 * Captures the screen or one window into a temporary PNG, shrinks it when a side is too long, and
 * hands it on as base64. The handler creates the file first, lets the child process fill it, and
 * then has fit_screenshot read it on a worker thread. When shrinking is needed the file is
 * overwritten too, so the path and the returned bytes hold the same image. With an agent context
 * the picture joins its pending images; otherwise it is embedded in the answer.
 */
#include "vexo/tools/families/screenshot.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/security/secret_box.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/osa_process.h"
#include "vexo/tools/registry.h"
#include "vexo/utils/vips_library.h"

namespace vexo::tools::families {

namespace fs = std::filesystem;

namespace {

// Owns one libvips reference and drops it on every way out, including the throws in
// fit_screenshot.
struct ShotImage {
  VipsImage* p = nullptr;
  ~ShotImage() {
    if (p) g_object_unref(p);
  }
};

std::string shot_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The libvips error buffer accumulates, so it is cleared after reading; otherwise the next failure
// would repeat this text.
std::string shot_vips_error(const std::string& what) {
  std::string text = what + ": " + halvo::text::trimmed(utils::vips().error_buffer());
  utils::vips().error_clear();
  return text;
}

// An empty file of its own (0600) in the temporary folder.
std::string shot_temp_file() {
  std::string name = (fs::temp_directory_path() / "vexo_screenshot_XXXXXX.png").string();
  // The 4 is the length of ".png", which mkstemps leaves alone while it replaces the X characters
  // in place.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the screenshot file");
  ::close(fd);
  return name;
}

}  // namespace

std::string fit_screenshot(const std::string& path) {
  const utils::Vips& vips = utils::vips();
  ShotImage in;
  in.p = vips.image_new_from_file(path.c_str(), nullptr);
  if (!in.p) throw std::runtime_error(shot_vips_error("cannot read the screenshot"));
  const int w = vips.image_get_width(in.p);
  const int h = vips.image_get_height(in.p);
  // An image that already fits is returned byte for byte, without being encoded again.
  if (w <= kScreenshotMaxSide && h <= kScreenshotMaxSide) return shot_read(path);
  // The smaller ratio makes both sides fit: 3136x1960 gives min(0.5, 0.8) = 0.5, hence 1568x980.
  const double r = std::min(static_cast<double>(kScreenshotMaxSide) / w, static_cast<double>(kScreenshotMaxSide) / h);
  const int nw = static_cast<int>(w * r);
  const int nh = static_cast<int>(h * r);
  ShotImage out;
  // Each axis has its own scale because the sides were cut to whole pixels: 3000x2000 has a height
  // of 1045.33, cut to 1045.
  if (vips.resize(in.p, &out.p, static_cast<double>(nw) / w, "vscale", static_cast<double>(nh) / h, "kernel",
                  VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
    throw std::runtime_error(shot_vips_error("cannot resize the screenshot"));
  }
  void* buf = nullptr;
  size_t len = 0;
  // Every row filter, chosen per row, at zlib level 6: as small as an optimised PNG of the usual
  // tools, in a third of level 9's time.
  if (vips.pngsave_buffer(out.p, &buf, &len, "compression", 6, "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr) != 0) {
    throw std::runtime_error(shot_vips_error("cannot write the screenshot"));
  }
  std::string bytes(static_cast<const char*>(buf), len);
  // libvips allocated the buffer with GLib, so it is released with g_free once copied.
  g_free(buf);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write the screenshot file");
  }
  spdlog::info("\xF0\x9F\x93\xB7 Resized screenshot: {}x{} \xE2\x86\x92 {}x{}", w, h, vips.image_get_width(out.p),
               vips.image_get_height(out.p));
  return bytes;
}

boost::asio::awaitable<std::string> handle_take_screenshot(ToolContext& ctx, const boost::json::object& args) {
  const std::string app = string_arg(args, "app");
  std::string failure;
  try {
    const std::string path = shot_temp_file();
    ChildRun run;
    run.spec.argv = {"screencapture", "-x"};
    if (!app.empty()) {
      const automation::ScriptResult id = co_await osa_runner().cg_window_id(app, 5, ctx.sequence_id());
      if (id.ok) {
        run.spec.argv.push_back("-l");
        run.spec.argv.push_back(id.text);
      } else {
        spdlog::warn("Could not get window ID for '{}': {}", app, id.text);
      }
    }
    run.spec.argv.push_back(path);
    run.spec.env = config::child_environment();
    run.timeout = std::chrono::seconds(10);
    run.track_as = "screencapture";
    run.sequence_id = ctx.sequence_id();
    const ChildResult r = co_await run_child(std::move(run));
    if (r.timed_out) co_return "Error: screencapture timed out";
    if (r.status != 0) co_return "Error: screencapture failed: " + halvo::text::trimmed(r.err);
    std::error_code ec;
    // file_size returns the largest value, not 0, on failure, so the final `ec` test is what
    // catches that case.
    if (!fs::exists(path, ec) || fs::file_size(path, ec) == 0 || ec) {
      co_return "Error: screenshot file was not created or is empty";
    }
    // The lambda borrows `path`, which stays alive in the suspended coroutine.
    const std::string bytes = co_await net::offload([&]() { return fit_screenshot(path); });
    std::string data = security::base64_encode(bytes);
    const std::string target = app.empty() ? std::string("full screen") : "'" + app + "' window";
    if (AgentContext* agent = ctx.agent()) {
      agent->pending_images.push_back(PendingImage{std::move(data), "image/png", path});
      co_return "Screenshot captured (" + target + "). The image is now in my visual context \xE2\x80\x94 I can see it.";
    }
    // Measures the PNG, not the longer base64 text; 1536 bytes is 1.5 and rounds to 2KB.
    const long long kb = std::llround(static_cast<double>(bytes.size()) / 1024.0);
    co_return "Screenshot captured (" + target + ", " + std::to_string(kb) + "KB).\n\n\xF0\x9F\x93\xB7IMAGE:data:image/png;base64," +
        data;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "Error taking screenshot: " + failure;
}

}  // namespace vexo::tools::families
