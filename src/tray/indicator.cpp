// The icon on a StatusNotifier host, through libayatana-appindicator, opened the first time such
// an icon is made: linked, it and the four libraries it brings would be loaded and their symbols
// bound at every start, before the window, on desktops that never ask for it.
#include <dlfcn.h>
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tray/tray_menu.h"

namespace halvo::fw {

namespace {

namespace fs = std::filesystem;

class Indicator final : public MenuIcon {
 public:
  Indicator(TrayIconSpec spec, AppIndicator* indicator)
      : MenuIcon(std::move(spec)), indicator_(indicator) {}
  ~Indicator() override { g_object_unref(indicator_); }
  std::optional<TrayRectangle> rect() override { return std::nullopt; }
  AppIndicator* indicator() const { return indicator_; }

 private:
  AppIndicator* indicator_;
};

// The library's functions used here, typed after its own declarations.
struct IndicatorLibrary {
  decltype(&::app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&::app_indicator_set_title) set_title = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
};

// Opened once and kept; the error says why when it cannot be (the next icon tries again).
Result<const IndicatorLibrary*> indicator_library() {
  static std::mutex mu;
  static IndicatorLibrary table;
  static bool opened = false;
  std::lock_guard lock(mu);
  if (opened) return &table;
  // By the name the build found (HALVO_INDICATOR_SONAME, from CMake).
  void* lib = ::dlopen(HALVO_INDICATOR_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return make_error(std::string("cannot open the StatusNotifier library: ") + ::dlerror());
  IndicatorLibrary t;
  const auto bind = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    return fn != nullptr;
  };
  if (!bind(t.new_with_path, "app_indicator_new_with_path") ||
      !bind(t.set_title, "app_indicator_set_title") || !bind(t.set_menu, "app_indicator_set_menu") ||
      !bind(t.set_status, "app_indicator_set_status")) {
    ::dlclose(lib);
    return make_error(std::string(HALVO_INDICATOR_SONAME) + " lacks a function used here");
  }
  table = t;
  opened = true;
  return &table;
}

// The indicator names its image by file: the PNG goes into a folder of the user's own, as
// "<id>.png", written whole before it takes the name.
Result<fs::path> write_image(const std::string& id, const std::string& png) {
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "halvo-phone" / "tray";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  fs::path file = dir / (id + ".png");
  fs::path part = dir / (id + ".png.part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot write " + part.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(part.c_str(), file.c_str()) != 0) {
    std::string message = "cannot write " + file.string() + ": " + std::strerror(errno);
    ::unlink(part.c_str());
    return make_error(message);
  }
  return dir;
}

}  // namespace

Result<MenuIcon*> build_status_notifier_icon(TrayIconSpec spec) {
  auto pixbuf = decode_tray_image(spec.png);
  if (!pixbuf) return make_error(pixbuf.error());
  g_object_unref(*pixbuf);
  if (spec.menu.empty()) return make_error("a StatusNotifier icon needs a menu");
  auto lib = indicator_library();
  if (!lib) return make_error(lib.error());
  const IndicatorLibrary& ai = **lib;
  auto dir = write_image(spec.id, spec.png);
  if (!dir) return make_error(dir.error());
  AppIndicator* indicator = ai.new_with_path(spec.id.c_str(), spec.id.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  if (!indicator) return make_error("cannot create the StatusNotifier icon");
  ai.set_title(indicator, spec.tooltip.c_str());
  auto owned = std::make_unique<Indicator>(std::move(spec), indicator);
  ai.set_menu(indicator, GTK_MENU(owned->menu()));
  ai.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return keep_icon(std::move(owned));
}

}  // namespace halvo::fw
