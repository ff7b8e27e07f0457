// The icon on a StatusNotifier host, through libayatana-appindicator.
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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
  auto dir = write_image(spec.id, spec.png);
  if (!dir) return make_error(dir.error());
  AppIndicator* indicator = app_indicator_new_with_path(
      spec.id.c_str(), spec.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  if (!indicator) return make_error("cannot create the StatusNotifier icon");
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  auto owned = std::make_unique<Indicator>(std::move(spec), indicator);
  app_indicator_set_menu(indicator, GTK_MENU(owned->menu()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return keep_icon(std::move(owned));
}

}  // namespace halvo::fw
