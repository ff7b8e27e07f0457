/*
 * Registers system-wide shortcuts by grabbing keys on the X11 root window and turns the key events
 * that come back into handler calls. The factory at the end chooses between the X11 class and one
 * that refuses registration, depending on the default display. A registration is kept as keycode
 * and modifier mask; the event filter searches that list, and releasing uses the same pair, so the
 * list must mirror the grabs the server holds.
 */
#include "framework/global_shortcut.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "framework/x11.h"

namespace halvo::fw {

namespace {

constexpr std::string_view kNoX11 =
    "this session offers no global key grabs (not an X11 display; on Wayland set the shortcut "
    "in the desktop's own keyboard settings)";

unsigned x_mask(uint32_t mods) {
  unsigned m = 0;
  if (mods & kModShift) m |= ShiftMask;
  if (mods & kModControl) m |= ControlMask;
  if (mods & kModAlt) m |= Mod1Mask;
  if (mods & kModSuper) m |= Mod4Mask;
  return m;
}

// Caps Lock and Num Lock must not stop a shortcut: each grab is made under all four.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Strips lock and mouse button bits from an event's state: Ctrl+K with Num Lock on arrives as
// ControlMask | Mod2Mask and is compared as ControlMask.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Releasing succeeds because nothing can ever be held, so callers can clean up without asking
// which class they have.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(const Shortcut&) override { return make_error(std::string(kNoX11)); }
  Status unregister(const Shortcut&) override { return ok_status(); }
  Status unregister_all() override { return ok_status(); }
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(GdkDisplay* display, Handler handler)
      : display_(display), handler_(std::move(handler)) {
    xdisplay_ = GDK_DISPLAY_XDISPLAY(display_);
    root_ = DefaultRootWindow(xdisplay_);
    // Without detectable auto-repeat a held key would report a release before every repeat.
    XkbSetDetectableAutoRepeat(xdisplay_, x11::kTrue, nullptr);
    // A null window means the filter sees events for all windows. It holds a raw `this`, so the
    // destructor must remove it.
    gdk_window_add_filter(nullptr, &X11Shortcuts::filter, this);
  }
  ~X11Shortcuts() override {
    gdk_window_remove_filter(nullptr, &X11Shortcuts::filter, this);
    (void)unregister_all();
  }

  Status register_shortcut(const Shortcut& s) override {
    KeyCode code = XKeysymToKeycode(xdisplay_, s.keysym);
    if (code == 0) return make_error("the key " + s.key + " is not on this keyboard");
    for (const auto& g : grabs_) {
      if (g.shortcut == s)
        return make_error("the shortcut " + to_string(s) + " is already registered");
    }
    unsigned mask = x_mask(s.modifiers);
    // X errors arrive later than the request that caused them, and an untrapped one ends the
    // program under GDK. XSync waits for the server's replies, so the error is known when the trap
    // is popped.
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : kLockVariants) {
      XGrabKey(xdisplay_, code, mask | extra, root_, x11::kFalse, GrabModeAsync, GrabModeAsync);
    }
    XSync(xdisplay_, x11::kFalse);
    int error = gdk_x11_display_error_trap_pop(display_);
    if (error != 0) {
      // Some of the four lock variants may have been granted before one failed, so all are
      // released.
      ungrab(code, mask);
      if (error == BadAccess) {
        return make_error("the shortcut " + to_string(s) + " is already taken by another program");
      }
      return make_error("the X server refused the key grab (error " + std::to_string(error) + ")");
    }
    grabs_.push_back({s, code, mask});
    return ok_status();
  }

  Status unregister(const Shortcut& s) override {
    auto it =
        std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.shortcut == s; });
    if (it == grabs_.end())
      return make_error("the shortcut " + to_string(s) + " is not registered");
    ungrab(it->code, it->mask);
    grabs_.erase(it);
    return ok_status();
  }

  Status unregister_all() override {
    for (const auto& g : grabs_) ungrab(g.code, g.mask);
    grabs_.clear();
    return ok_status();
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mask;
  };

  void ungrab(KeyCode code, unsigned mask) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : kLockVariants) XUngrabKey(xdisplay_, code, mask | extra, root_);
    XSync(xdisplay_, x11::kFalse);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* me = static_cast<X11Shortcuts*>(self);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // The grabs are on the root window with owner_events off, so their events are reported there.
    if (ev->xkey.window != me->root_) return GDK_FILTER_CONTINUE;
    unsigned state = ev->xkey.state & kRelevant;
    for (const auto& g : me->grabs_) {
      if (g.code != ev->xkey.keycode || g.mask != state) continue;
      Shortcut s = g.shortcut;  // the handler may change the grabs
      if (me->handler_) {
        me->handler_(s, ev->type == KeyPress ? KeyState::kPressed : KeyState::kReleased);
      }
      // Returns without touching the loop again, as the handler may have changed the list; GDK
      // does not process the event further.
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* xdisplay_;
  ::Window root_;
  Handler handler_;
  std::vector<Grab> grabs_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(GlobalShortcuts::Handler handler) {
  GdkDisplay* display = gdk_display_get_default();
  // Also covers a missing default display, as when GTK could not open one.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::make_unique<UnavailableShortcuts>();
  return std::make_unique<X11Shortcuts>(display, std::move(handler));
}

}  // namespace halvo::fw
