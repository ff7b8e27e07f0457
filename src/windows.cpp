/*
 * Describes the program's four windows and shows, hides and places them. The main window is only
 * brought to the front; quick chat goes on the monitor under the cursor, and the chat and meeting
 * cards go next to the tray icon. The placing itself is done by functions that take monitors and
 * sizes as plain values, while the functions that take the app gather those values, move the
 * window and then show it. Results of single window calls are mostly ignored, so a step that fails
 * does not stop the ones after it.
 */
#include "windows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "page_probes.h"

namespace halvo::shell {

namespace json = boost::json;

std::vector<fw::WindowSpec> window_specs() {
  std::vector<fw::WindowSpec> specs;
  fw::WindowSpec main;
  main.label = std::string(kMainWindow);
  main.title = "Halvo Zadaz";
  main.url = "index.html";
  main.width = 1400;
  main.height = 900;
  main.min_size = {{800, 600}};
  // Only the main window gets the inspector; the panels are built without it.
  main.init_scripts.push_back(element_inspector_script());
  specs.push_back(main);

  // The panels start hidden, frameless and on top of other windows, and stay hidden until one of
  // the show functions below is called.
  auto panel = [](std::string_view label, std::string title, std::string url, int w, int h,
                  std::optional<std::pair<int, int>> min, bool resizable) {
    fw::WindowSpec s;
    s.label = std::string(label);
    s.title = std::move(title);
    s.url = std::move(url);
    s.width = w;
    s.height = h;
    s.min_size = min;
    s.visible = false;
    s.decorations = false;
    s.transparent = true;
    s.always_on_top = true;
    s.skip_taskbar = true;
    s.resizable = resizable;
    s.load_after_first = true;
    return s;
  };
  specs.push_back(panel(kQuickChatWindow, "Halvo Zadaz Quick Chat", "index.html#/quick", 620, 64,
                        std::pair{480, 56}, true));
  specs.push_back(panel(kChatCardsWindow, "Halvo Zadaz Running Chats", "index.html#/cards", 340, 72,
                        std::pair{280, 60}, false));
  // show_meeting_card works out the position from the same 440 by 72, so the two places must
  // change together.
  specs.push_back(panel(kMeetingCardWindow, "Halvo Zadaz Meeting", "index.html#/meeting-card", 440,
                        72, std::nullopt, false));
  // Added after all specs exist, so every window gets every probe, and in the main window they
  // follow the inspector.
  for (const std::string& probe : page_probe_scripts()) {
    for (auto& spec : specs) spec.init_scripts.push_back(probe);
  }
  return specs;
}

const std::string& element_inspector_script() {
  // The script stays idle until a message from the page's own origin enables it; it then outlines
  // the element under the mouse. The next click is caught in the capture phase and kept from the
  // page, the element is described to the enclosing window, and the inspector switches itself off.
  // The ready flag keeps a second run in the same page from adding a second listener. A selector
  // climbs to the nearest id or to the body and skips classes that start with an underscore: a
  // second child p with classes x and _y inside #a gives "#a > p.x:nth-child(2)".
  static const std::string script = R"JS((function () {
  if (window.__vexoInspectorReady) return;
  window.__vexoInspectorReady = true;
  var on = false, box = null, label = null;
  function describeLabel(el) {
    var t = el.tagName.toLowerCase();
    if (el.id) t += '#' + el.id;
    var cls = Array.prototype.slice.call(el.classList, 0, 2);
    if (cls.length) t += '.' + cls.join('.');
    return t;
  }
  function selectorOf(el) {
    var parts = [];
    while (el && el.nodeType === 1 && el !== document.body && el !== document.documentElement) {
      if (el.id) { parts.unshift('#' + el.id); break; }
      var part = el.tagName.toLowerCase();
      var cls = Array.prototype.filter.call(el.classList, function (c) {
        return c.charAt(0) !== '_' && c.length < 30;
      }).slice(0, 3);
      cls.forEach(function (c) { part += '.' + c; });
      var parent = el.parentElement;
      if (parent && parent.children.length > 1) {
        part += ':nth-child(' + (Array.prototype.indexOf.call(parent.children, el) + 1) + ')';
      }
      parts.unshift(part);
      el = parent;
    }
    return parts.join(' > ');
  }
  function onMove(e) {
    var el = e.target;
    if (!el || el === box || el === label || el.nodeType !== 1) return;
    var r = el.getBoundingClientRect();
    box.style.left = r.left + 'px'; box.style.top = r.top + 'px';
    box.style.width = r.width + 'px'; box.style.height = r.height + 'px';
    box.style.display = 'block';
    label.textContent = describeLabel(el);
    label.style.left = r.left + 'px';
    label.style.top = Math.max(0, r.top - 18) + 'px';
    label.style.display = 'block';
  }
  function onClick(e) {
    e.preventDefault(); e.stopPropagation(); e.stopImmediatePropagation();
    var el = e.target;
    if (!el || el === box || el === label || el.nodeType !== 1) return;
    var r = el.getBoundingClientRect();
    var payload = {
      selector: selectorOf(el),
      tagName: el.tagName.toLowerCase(),
      classes: Array.prototype.slice.call(el.classList),
      textContent: (el.textContent || '').trim().slice(0, 100),
      outerHtml: (el.outerHTML || '').slice(0, 300),
      rect: { x: r.x, y: r.y, width: r.width, height: r.height }
    };
    var msg = { type: 'vexo-element-selected', payload: payload };
    if (window.top !== window) window.top.postMessage(msg, '*');
    else if (window.parent && window.parent !== window) window.parent.postMessage(msg, '*');
    disable();
  }
  function enable() {
    if (on) return;
    on = true;
    box = document.createElement('div');
    box.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;' +
      'border:2px solid #22c55e;background:rgba(34,197,94,0.08);border-radius:3px;display:none;';
    label = document.createElement('div');
    label.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;' +
      'background:#18181b;color:#a1a1aa;font:10px monospace;padding:2px 6px;' +
      'border-radius:3px;white-space:nowrap;display:none;';
    document.documentElement.appendChild(box);
    document.documentElement.appendChild(label);
    document.addEventListener('mousemove', onMove, true);
    document.addEventListener('click', onClick, true);
    document.documentElement.style.cursor = 'crosshair';
  }
  function disable() {
    if (!on) return;
    on = false;
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('click', onClick, true);
    if (box) box.remove();
    if (label) label.remove();
    box = label = null;
    document.documentElement.style.cursor = '';
  }
  window.addEventListener('message', function (e) {
    if (e.origin !== window.location.origin) return;
    var d = e.data;
    if (!d || typeof d !== 'object' || !d.type) return;
    if (d.type === 'vexo-inspector-enable') enable();
    else if (d.type === 'vexo-inspector-disable') disable();
  });
})();
)JS";
  return script;
}

// ---------------------------------------------------------------------------------------------

fw::Result<MeetingCardPayload> parse_meeting_card_payload(const json::value& v) {
  // Accepts an object or an array of exactly four values in the order recap_id, title,
  // starts_at_iso, meeting_url. In an object the last three may be missing; in an array they must
  // be there but may be null.
  MeetingCardPayload p;
  // Returns the error text, or nothing on success; a missing or null field leaves `out` empty.
  auto opt = [](const json::value* f, std::optional<std::string>& out,
                const char* key) -> std::optional<std::string> {
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_string()) return std::string(key) + ": expected a string or null";
    out = std::string(f->get_string());
    return std::nullopt;
  };
  // These point into `v` and are not owned, so they hold only while `v` does.
  const json::value* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  if (v.is_object()) {
    const json::object& o = v.get_object();
    fields[0] = o.if_contains("recap_id");
    fields[1] = o.if_contains("title");
    fields[2] = o.if_contains("starts_at_iso");
    fields[3] = o.if_contains("meeting_url");
    if (!fields[0]) return fw::make_error("missing field recap_id");
  } else if (v.is_array()) {
    const json::array& a = v.get_array();
    if (a.size() != 4) return fw::make_error("expected an array of 4 values");
    for (size_t i = 0; i < 4; ++i) fields[i] = &a[i];
  } else {
    return fw::make_error("expected a meeting card object");
  }
  // Not a null pointer here: the object branch has checked it and the array branch has set it.
  if (!fields[0]->is_string()) return fw::make_error("recap_id: expected a string");
  p.recap_id = std::string(fields[0]->get_string());
  if (auto e = opt(fields[1], p.title, "title")) return fw::make_error(*e);
  if (auto e = opt(fields[2], p.starts_at_iso, "starts_at_iso")) return fw::make_error(*e);
  if (auto e = opt(fields[3], p.meeting_url, "meeting_url")) return fw::make_error(*e);
  return p;
}

// Empty fields are written as null rather than left out, so all four keys are present and
// parse_meeting_card_payload can read the result back.
json::value to_json(const MeetingCardPayload& p) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? json::value(*s) : json::value(nullptr);
  };
  json::object o;
  o["recap_id"] = p.recap_id;
  o["title"] = opt(p.title);
  o["starts_at_iso"] = opt(p.starts_at_iso);
  o["meeting_url"] = opt(p.meeting_url);
  return o;
}

// The limits are checked before the cast because converting a double outside the target's range is
// undefined. NaN becomes 0, and -7.5 becomes -7.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);  // truncation toward zero
}

// Sizes cannot be negative, so NaN, zero and anything below give 0. 24.5 becomes 25, 0.4 becomes
// 0, and values too large stop at the maximum.
uint32_t round_to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  double r = std::round(v);  // half away from zero
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Chooses the first monitor that contains the cursor, else the current one, else the primary one;
// with none of them there is no position. The window is centred across and its top is 15 percent
// down: 620 wide on a 1920 by 1080 monitor at the origin gives x = 650 and y = 162.
std::optional<fw::PhysicalPosition> quick_chat_position(
    const std::optional<fw::CursorPosition>& cursor,
    const std::optional<std::vector<fw::Monitor>>& monitors,
    const std::optional<fw::Monitor>& current, const std::optional<fw::Monitor>& primary,
    fw::PhysicalSize window) {
  std::optional<fw::Monitor> chosen;
  if (cursor && monitors) {
    int64_t cx = saturate_i32(cursor->x);
    int64_t cy = saturate_i32(cursor->y);
    for (const auto& m : *monitors) {
      // The right and bottom edges are exclusive, so with monitors side by side, x = 1920 belongs
      // to the one that starts there. The 64-bit sums cannot overflow.
      if (m.x <= cx && cx < int64_t{m.x} + m.width && m.y <= cy && cy < int64_t{m.y} + m.height) {
        chosen = m;
        break;
      }
    }
  }
  if (!chosen) chosen = current;
  if (!chosen) chosen = primary;
  if (!chosen) return std::nullopt;
  // Made signed before subtracting, so a window wider than the monitor gets a negative offset
  // instead of a huge unsigned one.
  int32_t mw = static_cast<int32_t>(chosen->width);
  int32_t ww = static_cast<int32_t>(window.width);
  int32_t x = chosen->x + (mw - ww) / 2;
  int32_t y = chosen->y + static_cast<int32_t>(chosen->height * 0.15);
  return fw::PhysicalPosition{x, y};
}

fw::PhysicalPosition tray_anchored_position(const fw::Monitor& m,
                                            const std::optional<TrayRect>& anchor, uint32_t w,
                                            uint32_t h) {
  // Margins in logical pixels, cut to whole physical ones: at scale 1.5 they are 6, 18 and 48.
  const int64_t s4 = static_cast<int32_t>(4 * m.scale);
  const int64_t s12 = static_cast<int32_t>(12 * m.scale);
  const int64_t s32 = static_cast<int32_t>(32 * m.scale);
  const int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
  const int64_t W = w, H = h;
  int64_t x, y;
  // The anchor counts only if the whole icon lies on this monitor. An icon on another monitor, or
  // partly outside this one, is treated like no anchor.
  bool inside = anchor && anchor->x >= mx && anchor->y >= my &&
                int64_t{anchor->x} + anchor->width <= mx + mw &&
                int64_t{anchor->y} + anchor->height <= my + mh;
  if (inside) {
    const int64_t ax = anchor->x, ay = anchor->y, aw = anchor->width, ah = anchor->height;
    x = ax + aw / 2 - W / 2;
    // An icon whose centre is in the lower half, as with a bottom panel, gets the window above it;
    // otherwise, and exactly at the middle, the window goes below.
    if (ay + ah / 2 > my + mh / 2) {
      y = ay - H - s4;
    } else {
      y = ay + ah + s4;
    }
  } else {
    // Without a usable anchor the window goes near the top right corner: 340 wide on a 1920 wide
    // monitor at the origin with scale 1 gives x = 1568 and y = 32.
    x = mx + mw - W - s12;
    y = my + s32;
  }
  // Keeps the window on the monitor, with a margin kept at the bottom only. The outer max wins, so
  // a window larger than the monitor is aligned to its left or top edge and runs over the opposite
  // one.
  x = std::max(mx, std::min(x, mx + mw - W));
  y = std::max(my, std::min(y, my + mh - H - s12));
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  return fw::PhysicalPosition{clamp32(x), clamp32(y)};
}

// ---------------------------------------------------------------------------------------------

void show_main(fw::AppHandle& app) {
  // Without a main window this does nothing, so callers need not check for it.
  if (fw::Window* w = app.get_window(kMainWindow)) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  }
}

fw::Status show_quick_chat_window(fw::AppHandle& app) {
  fw::Window* w = app.get_window(kQuickChatWindow);
  if (!w) return fw::make_error("quick-chat window not found");
  // A failed cursor or monitor query leaves its value empty, and quick_chat_position then falls
  // back to the current or primary monitor.
  std::optional<fw::CursorPosition> cursor;
  if (auto c = w->cursor_position()) cursor = *c;
  std::optional<std::vector<fw::Monitor>> monitors;
  if (auto m = w->available_monitors()) monitors = *m;
  std::optional<fw::Monitor> current = w->current_monitor();
  std::optional<fw::Monitor> primary = current ? std::nullopt : w->primary_monitor();
  // If the size or a monitor is unknown, the window is still shown, at the place it already has.
  if (auto size = w->outer_size()) {
    if (auto pos = quick_chat_position(cursor, monitors, current, primary, *size)) {
      (void)w->set_outer_position(*pos);
    }
  }
  (void)w->show();
  (void)w->set_focus();
  (void)app.emit("quick-chat:opened", nullptr);
  return fw::ok_status();
}

// The closed event goes out even when there is no window to hide.
void hide_quick_chat_window(fw::AppHandle& app) {
  if (fw::Window* w = app.get_window(kQuickChatWindow)) (void)w->hide();
  (void)app.emit("quick-chat:closed", nullptr);
}

void toggle_quick_chat(fw::AppHandle& app) {
  fw::Window* w = app.get_window(kQuickChatWindow);
  if (!w) return;
  auto visible = w->is_visible();
  auto focused = w->is_focused();
  // Hides only a window that is both visible and focused. One that is open behind others is placed
  // again and focused instead, and a failed query counts as a no.
  if (visible && *visible && focused && *focused) {
    (void)w->hide();
    return;
  }
  (void)show_quick_chat_window(app);
}

namespace {

// Uses the window's own monitor, unlike main_window_scale, which asks about the main window.
double scale_of(fw::Window& w) {
  if (auto m = w.current_monitor()) return m->scale;
  if (auto m = w.primary_monitor()) return m->scale;
  return 1.0;
}

}  // namespace

// Takes the size from the caller, in physical pixels, so a window can be placed for a size it is
// only about to have. Without any monitor the window stays where it is.
void position_chat_cards_with_size(fw::AppHandle& app, fw::Window& window, uint32_t w, uint32_t h) {
  std::optional<fw::Monitor> monitor = window.current_monitor();
  if (!monitor) monitor = window.primary_monitor();
  if (!monitor) return;
  std::optional<TrayRect> anchor = fresh_anchor(app);
  // No fresh place for the icon, so the last stored one is used. If that is empty too,
  // tray_anchored_position picks the corner.
  if (!anchor) {
    std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
    anchor = TRAY_ANCHOR_PHYS.value;
  }
  (void)window.set_outer_position(tray_anchored_position(*monitor, anchor, w, h));
}

// Quick chat is hidden in either case; the focus event is sent only when a conversation is given.
// It reports success even if the main window does not exist.
fw::Status show_main_window(fw::AppHandle& app, const std::optional<std::string>& conversation_id) {
  show_main(app);
  if (conversation_id)
    (void)app.emit("halvo-phone:focus-conversation", json::value(*conversation_id));
  hide_quick_chat_window(app);
  return fw::ok_status();
}

fw::Status show_chat_cards(fw::AppHandle& app) {
  fw::Window* w = app.get_window(kChatCardsWindow);
  if (!w) return fw::make_error("chat-cards window not found");
  // Placed before it is shown, so it does not appear at its old place first. If the size cannot be
  // read, it is shown where it is. Unlike quick chat, the cards do not ask for focus.
  if (auto size = w->outer_size())
    position_chat_cards_with_size(app, *w, size->width, size->height);
  (void)w->show();
  return fw::ok_status();
}

// A missing window counts as hidden, so this succeeds.
fw::Status hide_chat_cards(fw::AppHandle& app) {
  if (fw::Window* w = app.get_window(kChatCardsWindow)) (void)w->hide();
  return fw::ok_status();
}

fw::Status resize_chat_cards(fw::AppHandle& app, double width, double height) {
  fw::Window* w = app.get_window(kChatCardsWindow);
  if (!w) return fw::ok_status();
  (void)w->set_inner_size(width, height);
  double s = scale_of(*w);
  // Uses the requested size times the scale rather than the window's reported size, so the result
  // does not depend on whether the resize has taken effect yet. 340 by 72 at scale 1.5 is placed
  // as 510 by 108.
  position_chat_cards_with_size(app, *w, round_to_u32(width * s), round_to_u32(height * s));
  return fw::ok_status();
}

fw::Status show_meeting_card(fw::AppHandle& app, const MeetingCardPayload& payload) {
  fw::Window* w = app.get_window(kMeetingCardWindow);
  if (!w) return fw::make_error("meeting-card window not found");
  double s = scale_of(*w);
  // The card's fixed logical size from window_specs, at scale 1.5 a size of 660 by 108. The
  // payload is sent after this and before the window is shown.
  position_chat_cards_with_size(app, *w, round_to_u32(440 * s), round_to_u32(72 * s));
  (void)app.emit_to(kMeetingCardWindow, "meeting-card:show", to_json(payload));
  (void)w->show();
  return fw::ok_status();
}

fw::Status hide_meeting_card(fw::AppHandle& app) {
  // The card's page is told first and the window hidden after that; with no window there is nobody
  // to tell, and the call still succeeds.
  if (fw::Window* w = app.get_window(kMeetingCardWindow)) {
    (void)app.emit_to(kMeetingCardWindow, "meeting-card:hide", nullptr);
    (void)w->hide();
  }
  return fw::ok_status();
}

}  // namespace halvo::shell
