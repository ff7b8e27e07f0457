/*
 * Turns HTML into PDF by driving a headless Chromium over a pipe with DevTools protocol messages,
 * JSON texts each ended by a NUL byte. render_pdf takes one request at a time, starts the browser
 * if none is running and hands it to render_once, which opens a tab, loads the document and prints
 * it. Requests the page makes are caught and answered here from the given HTML or from files under
 * the resource root. The browser is kept for later renders until an idle thread closes it, a
 * render fails or shutdown_pdf_renderer is called.
 */
#include "vexo/skills/office/pdf_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "process/spawn.h"
#include "vexo/config/child_env.h"
#include "vexo/security/sandbox.h"
#include "vexo/skills/office/base64.h"

namespace vexo::office {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDocumentUrl = "http://document.invalid/doc.html";
constexpr std::string_view kDocumentOrigin = "http://document.invalid/";

std::string mime_of_file(const fs::path& p) {
  std::string ext = p.extension().string();
  // Lower-cased first, so "PHOTO.PNG" is found as ".png".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".css", "text/css"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"},    {".otf", "font/otf"},    {".bmp", "image/bmp"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// A % without two hex digits after it is copied as it stands: "a%20b%2" becomes "a b%2".
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Owns one browser process, its two pipe ends and its profile folder. It has no lock of its own;
// render_pdf's render_mutex keeps two renders from mixing their messages.
class Browser {
 public:
  Browser() {
    auto env = config::child_environment();
    std::optional<fs::path> exe;
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
      exe = halvo::process::find_program(name, env.get("PATH").value_or(""));
      if (exe) break;
    }
    if (!exe) throw RendererUnavailable("PDF renderer not available (chromium not found)");
    char tmpl[] = "/tmp/halvo-pdf-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make the renderer's profile folder");
    profile_ = tmpl;  // mkdtemp makes it 0700
    int to_child[2], from_child[2];
    // Close-on-exec keeps the pipe ends out of other children the program starts; a copy held
    // there would keep the browser from seeing its pipe close.
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the renderer's pipe");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      throw std::runtime_error("cannot make the renderer's pipe");
    }
    halvo::process::Spec spec;
    // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes answers
    // to 4, which is what `handed` sets up. `<-loopback>` removes the built-in proxy exception for
    // local addresses, so those go to the proxy address too.
    spec.argv = {exe->string(),
                 "--headless",
                 "--remote-debugging-pipe",
                 "--user-data-dir=" + profile_.string(),
                 "--proxy-server=127.0.0.1:9",
                 "--proxy-bypass-list=<-loopback>",
                 "--no-first-run",
                 "--no-default-browser-check",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--disable-gpu",
                 "--mute-audio"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) spec.argv.push_back("--no-sandbox");
    spec.env = env;
    spec.out = halvo::process::Stream::null();
    spec.err = halvo::process::Stream::null();
    spec.handed = {{to_child[0], 3}, {from_child[1], 4}};
    try {
      pid_ = halvo::process::spawn(spec).pid;
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the descriptors and
      // the folder are released here.
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
      std::error_code ec;
      fs::remove_all(profile_, ec);
      throw;
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends were closed just above: while this process held the write end of the answer
    // pipe, reading would never report that the browser had ended.
    write_fd_ = to_child[1];
    read_fd_ = from_child[0];
  }

  ~Browser() { close(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Closes the pipe (the browser leaves on its own), waits up to 2 s, then kills the group.
  void close() {
    // Each handle is reset once released, so a second call, such as the destructor's after
    // kill_now, does nothing more.
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    write_fd_ = read_fd_ = -1;
    if (pid_ > 0) {
      const auto until = Clock::now() + std::chrono::seconds(2);
      int status = 0;
      // waitpid gives 0 only while the child still runs; its exit or an error ends the loop.
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= until) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    std::error_code ec;
    if (!profile_.empty()) fs::remove_all(profile_, ec);
    profile_.clear();
  }

  // For a browser that may hang: killing the group first spares close() its two-second wait, and
  // close() still reaps the process and removes the profile.
  void kill_now() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    close();
  }

  using EventHandler = std::function<void(const json::object&)>;

  // Sends a command and reads until its answer, handing events to `on_event` meanwhile.
  json::object command(const std::string& method, json::object params, const std::string& session,
                       Clock::time_point deadline, const std::atomic<bool>* stop, const EventHandler& on_event) {
    const std::int64_t id = send(method, std::move(params), session);
    for (;;) {
      json::object msg = read_message(deadline, stop);
      // Answers with another id belong to messages sent with send() alone; they carry no "method"
      // and are dropped here.
      if (const auto* mid = msg.if_contains("id"); mid && mid->is_int64() && mid->as_int64() == id) {
        if (const auto* err = msg.if_contains("error")) {
          const auto* m = err->is_object() ? err->as_object().if_contains("message") : nullptr;
          throw std::runtime_error(method + " failed: " +
                                   (m && m->is_string() ? std::string(m->as_string()) : json::serialize(*err)));
        }
        const auto* result = msg.if_contains("result");
        return result && result->is_object() ? result->as_object() : json::object{};
      }
      // The handler runs inside this loop, so it may send but must not wait for an answer: a
      // nested command could swallow the one awaited here.
      if (msg.contains("method") && on_event) on_event(msg);
    }
  }

  // Writes the whole message, repeating after a partial write, and returns its id without waiting
  // for the answer.
  std::int64_t send(const std::string& method, json::object params, const std::string& session) {
    const std::int64_t id = next_id_++;
    json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = json::serialize(msg);
    text.push_back('\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(write_fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the PDF renderer closed its pipe");
      done += static_cast<std::size_t>(n);
    }
    return id;
  }

  json::object read_message(Clock::time_point deadline, const std::atomic<bool>* stop) {
    for (;;) {
      // One read can bring several messages or part of one, so the rest stays in `buffer_` between
      // calls. Messages already complete are returned before the stop flag and the deadline are
      // looked at.
      const auto nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        std::string text = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        json::value v = json::parse(text);
        if (v.is_object()) return std::move(v.as_object());
        continue;
      }
      if (stop && stop->load()) throw std::runtime_error("stopped");
      const auto now = Clock::now();
      if (now >= deadline) throw std::runtime_error("the PDF renderer did not answer in time");
      pollfd p{read_fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Waits at most 100 ms at a time, so a stop request is noticed soon even when the browser is
      // silent.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      char buf[64 * 1024];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the PDF renderer ended");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  fs::path profile_;
  std::string buffer_;
  std::int64_t next_id_ = 1;
};

struct RendererState {
  // When both mutexes are held, this one is taken first; the idle thread, which needs them the
  // other way round, only tries it.
  std::mutex render_mutex;  // one render at a time
  std::mutex mutex;         // the fields below
  std::condition_variable wake;
  std::unique_ptr<Browser> browser;
  Clock::time_point last_use;
  std::thread idle_watch;
  bool stopping = false;
  int starts = 0;

  ~RendererState() {
    {
      // The thread must be joined before it is destroyed, or the program terminates. The lock is
      // let go before the join because the loop needs it to see `stopping`.
      std::lock_guard lock(mutex);
      stopping = true;
      wake.notify_all();
    }
    if (idle_watch.joinable()) idle_watch.join();
  }
};

RendererState& state() {
  static RendererState s;
  return s;
}

void idle_loop() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    if (s.browser && Clock::now() - s.last_use >= kRendererIdle) {
      // Only between renders: a render holds render_mutex for its whole run.
      std::unique_lock render(s.render_mutex, std::try_to_lock);
      if (render.owns_lock()) {
        auto closing = std::move(s.browser);
        // Closing can take two seconds, so it happens without `mutex`. render_mutex is still held,
        // so no render starts a new browser meanwhile.
        lock.unlock();
        closing.reset();
        lock.lock();
        continue;
      }
    }
    // The wait is long when there is no browser; a finished render wakes the loop, which then
    // switches to the idle time.
    s.wake.wait_for(lock, s.browser ? kRendererIdle : std::chrono::minutes(60));
  }
}

// Answers one caught request.
void answer_request(Browser& b, const json::object& params, const std::string& session, const RenderRequest& req) {
  const std::string request_id(params.at("requestId").as_string());
  const std::string url(params.at("request").as_object().at("url").as_string());
  const auto fail = [&] {
    // Uses send() and not command(), since this runs from the event handler while another command
    // is waiting for its answer.
    b.send("Fetch.failRequest", json::object{{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, session);
  };
  const auto fulfill = [&](const std::string& body, const std::string& type) {
    json::array headers{json::object{{"name", "Content-Type"}, {"value", type}}};
    b.send("Fetch.fulfillRequest",
           json::object{{"requestId", request_id}, {"responseCode", 200}, {"responseHeaders", std::move(headers)},
                        {"body", base64_encode(body)}},
           session);
  };
  if (url == kDocumentUrl) {
    fulfill(req.html, "text/html; charset=utf-8");
    return;
  }
  // Without a resource root nothing but the document itself is served.
  if (!req.resource_root) return fail();
  std::string path;
  if (url.starts_with(kDocumentOrigin)) {
    path = url.substr(kDocumentOrigin.size());
  } else if (url.starts_with("file://")) {
    path = url.substr(7);
  } else {
    return fail();
  }
  // The query and fragment are cut before decoding, so an encoded "%23" stays part of the file
  // name.
  path = percent_decoded(path.substr(0, path.find_first_of("?#")));
  try {
    const fs::path root = fs::canonical(*req.resource_root);
    // relative_path drops leading slashes. Without it, a path such as "/etc/x" would replace the
    // root when joined instead of being looked up below it.
    const fs::path candidate = url.starts_with("file://") ? fs::path(path) : root / fs::path(path).relative_path();
    const fs::path resolved = security::validate_path(candidate.string());
    std::error_code ec;
    if (!security::is_within(resolved, root) || !fs::is_regular_file(resolved, ec) ||
        fs::file_size(resolved, ec) > kMaxResourceBytes) {
      return fail();
    }
    std::ifstream in(resolved, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    fulfill(bytes.str(), mime_of_file(resolved));
  } catch (const std::exception&) {
    fail();
  }
}

// Builds a script that shrinks tables and block quotes too large for the page. With 600 px of
// room, an element 1200 px wide and low enough gets s = 0.5 and a zoom of 0.5 * 0.98 = 0.49; if it
// then measures 588 px, s is above 1 and the loop ends. The braces and percent signs pass through
// snprintf, so a literal % added here would have to be doubled.
std::string fit_script(const PageBox& box) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "(function(w, h) {"
                "  let n = 0;"
                // The body's own margin and the element's vertical margins take part of the area.
                "  const bs = getComputedStyle(document.body);"
                "  w -= parseFloat(bs.marginLeft) + parseFloat(bs.marginRight);"
                "  h -= parseFloat(bs.marginTop) + parseFloat(bs.marginBottom) + 8;"
                "  for (const el of document.querySelectorAll('table, blockquote')) {"
                "    const cs = getComputedStyle(el);"
                "    const room = h - parseFloat(cs.marginTop) - parseFloat(cs.marginBottom);"
                // Zoomed rows round to whole pixels, so the zoom is checked again until it fits.
                "    let z = 1;"
                "    for (let i = 0; i < 8; i++) {"
                "      const r = el.getBoundingClientRect();"
                "      const s = Math.min(w / Math.max(r.width, el.scrollWidth * z), room / r.height);"
                "      if (s >= 1) break;"
                "      z = z * s * 0.98;"
                "      el.style.zoom = String(z);"
                "    }"
                "    if (z < 1) n++;"
                "  }"
                "  return n;"
                "})(%.3f, %.3f)",
                box.width_px, box.height_px);
  return buf;
}

std::string render_once(Browser& b, const RenderRequest& req, const std::atomic<bool>* stop) {
  // One deadline covers the whole render, not each command.
  const auto deadline = Clock::now() + kRenderLimit;
  std::string session;
  bool loaded = false;
  const Browser::EventHandler on_event = [&](const json::object& msg) {
    const std::string method(msg.at("method").as_string());
    const auto* sid = msg.if_contains("sessionId");
    // `session` is empty until the tab is attached, so earlier events are passed over, as are
    // those of other sessions.
    if (!sid || !sid->is_string() || sid->as_string() != session) return;
    if (method == "Fetch.requestPaused") answer_request(b, msg.at("params").as_object(), session, req);
    if (method == "Page.loadEventFired") loaded = true;
  };
  const json::object target =
      b.command("Target.createTarget", json::object{{"url", "about:blank"}}, "", deadline, stop, on_event);
  const std::string target_id(target.at("targetId").as_string());
  // Closes the tab however the render ends, so that a browser kept for reuse does not gather tabs.
  struct CloseTarget {
    Browser& b;
    std::string id;
    Clock::time_point deadline;
    const std::atomic<bool>* stop;
    bool armed = true;
    ~CloseTarget() {
      if (!armed) return;
      // Nothing may leave a destructor during unwinding, or the program ends. After a failed
      // render the browser is dropped anyway.
      try {
        b.command("Target.closeTarget", json::object{{"targetId", id}}, "", deadline, stop, nullptr);
      } catch (...) {
      }
    }
  } closer{b, target_id, deadline, stop};
  const json::object attached = b.command("Target.attachToTarget", json::object{{"targetId", target_id}, {"flatten", true}},
                                          "", deadline, stop, on_event);
  session = std::string(attached.at("sessionId").as_string());
  // Scripts are turned off and requests caught before the navigation; set later, the document
  // could already have run code, and its own address would have nobody to answer it.
  b.command("Emulation.setScriptExecutionDisabled", json::object{{"value", true}}, session, deadline, stop, on_event);
  json::array patterns{json::object{{"urlPattern", "*"}}};
  b.command("Fetch.enable", json::object{{"patterns", std::move(patterns)}}, session, deadline, stop, on_event);
  b.command("Page.enable", json::object{}, session, deadline, stop, on_event);
  if (req.fit) {
    // Print rules and the page's size have to be in force before loading, so that the script
    // measures the layout that will be printed. The viewport takes whole pixels (700.6 becomes
    // 700), while the script gets the exact box.
    b.command("Emulation.setEmulatedMedia", json::object{{"media", "print"}}, session, deadline, stop, on_event);
    b.command("Emulation.setDeviceMetricsOverride",
              json::object{{"width", static_cast<std::int64_t>(req.fit->width_px)},
                           {"height", static_cast<std::int64_t>(req.fit->height_px)},
                           {"deviceScaleFactor", 1},
                           {"mobile", false}},
              session, deadline, stop, on_event);
  }
  const json::object nav =
      b.command("Page.navigate", json::object{{"url", std::string(kDocumentUrl)}}, session, deadline, stop, on_event);
  if (const auto* e = nav.if_contains("errorText"); e && e->is_string() && !e->as_string().empty()) {
    throw std::runtime_error("the document did not load (" + std::string(e->as_string()) + ")");
  }
  // The load event can arrive while the navigate command is still waiting for its answer, in which
  // case `loaded` is already set and nothing more is read.
  while (!loaded) {
    json::object msg = b.read_message(deadline, stop);
    if (msg.contains("method")) on_event(msg);
  }
  if (req.fit) {
    b.command("Runtime.evaluate", json::object{{"expression", fit_script(*req.fit)}, {"returnByValue", true}}, session,
              deadline, stop, on_event);
    // The viewport override was for measuring; it is lifted before printing, while the zoom set on
    // the elements stays.
    b.command("Emulation.clearDeviceMetricsOverride", json::object{}, session, deadline, stop, on_event);
  }
  // Without the tag tree (the browser's accessibility structure written into the file), which
  // took most of the print time of a long document.
  const json::object printed = b.command(
      "Page.printToPDF",
      json::object{{"preferCSSPageSize", true}, {"printBackground", true}, {"generateTaggedPDF", false}}, session,
      deadline, stop, on_event);
  return base64_decode(std::string(printed.at("data").as_string()));
}

}  // namespace

std::string render_pdf(const RenderRequest& request, const std::atomic<bool>* stop) {
  auto& s = state();
  std::lock_guard render(s.render_mutex);
  Browser* browser = nullptr;
  {
    std::lock_guard lock(s.mutex);
    // A render after a shutdown starts everything anew, so the flag is cleared before the idle
    // thread is made.
    s.stopping = false;
    if (!s.browser) {
      // If this throws, `browser` stays empty, the start is not counted and the next render tries
      // again.
      s.browser = std::make_unique<Browser>();
      ++s.starts;
      if (!s.idle_watch.joinable()) s.idle_watch = std::thread(idle_loop);
    }
    browser = s.browser.get();
    s.last_use = Clock::now();
  }
  try {
    std::string pdf = render_once(*browser, request, stop);
    std::lock_guard lock(s.mutex);
    s.last_use = Clock::now();
    // Wakes the idle loop so that it counts from this use; it may still be in the long wait it
    // began when there was no browser.
    s.wake.notify_all();
    return pdf;
  } catch (const std::exception& e) {
    // A browser that failed a render may hang or be gone: the next render starts a new one.
    std::unique_ptr<Browser> dead;
    {
      std::lock_guard lock(s.mutex);
      // Taken out under the lock but killed outside it. A stopped or timed-out render ends here
      // too, so it also costs the browser.
      dead = std::move(s.browser);
    }
    if (dead) dead->kill_now();
    spdlog::warn("PDF render failed: {}", e.what());
    throw;
  }
}

void shutdown_pdf_renderer() {
  auto& s = state();
  std::unique_ptr<Browser> closing;
  std::thread watch;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // The browser and the thread are moved out under the lock and dealt with after it: the loop
    // needs `mutex` to see `stopping`, so joining while holding it would hang. With nothing
    // running, both are empty and the call does nothing.
    closing = std::move(s.browser);
    watch = std::move(s.idle_watch);
    s.wake.notify_all();
  }
  if (watch.joinable()) watch.join();
  closing.reset();
}

// Counts browsers started, not renders: two renders sharing one browser add 1.
int pdf_renderer_starts() {
  std::lock_guard lock(state().mutex);
  return state().starts;
}

}  // namespace vexo::office
