#include "vexo/routers/preview.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <chrono>
#include <memory>

#include "net/client.h"
#include "net/notice.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/web_fetch.h"

namespace vexo::routers {
namespace preview_detail {

constexpr std::string_view kPrefix = "/api/preview/";
constexpr auto kFetchTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxAnswerBytes = 50u << 20;
constexpr int kMaxFetches = 16;

// Headers of the dev server's answer that never reach the frame: framing and policy headers,
// the body's framing (ours is set again), and a worker scope wider than one dev server's
// (previews of different dev servers share the preview origin).
constexpr std::array<std::string_view, 6> kDroppedHeaders = {
    "content-length",          "x-frame-options",   "content-encoding",
    "transfer-encoding",       "content-security-policy", "service-worker-allowed",
};

struct Ports {
  std::uint16_t api = 0;
  std::uint16_t preview = 0;
};

Ports& own_ports_set() {
  static Ports p;
  return p;
}

Ports own_ports() {
  Ports p = own_ports_set();
  if (p.api == 0) p.api = static_cast<std::uint16_t>(config::settings().BACKEND_PORT);
  if (p.preview == 0) p.preview = configured_preview_port();
  return p;
}

bool local_host(std::string_view host) {
  const std::string h = halvo::text::ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1";
}

// "http://host[:port]" (user information dropped) as a target without path; nothing when it
// is not one, or names another host.
std::optional<ProxyTarget> parse_origin(std::string_view origin) {
  ProxyTarget t;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    t.scheme = "http";
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    t.scheme = "https";
    rest = origin.substr(8);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port_text;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (!local_host(host)) return std::nullopt;
  unsigned port = t.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::nullopt;
  }
  t.host = std::string(host);
  t.port = static_cast<std::uint16_t>(port);
  t.origin = t.scheme + "://" + std::string(rest);
  return t;
}

// The request's query without the backend's own `token` parameter, as it was written.
std::string forwarded_query(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  std::string out;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const std::string_view key = item.substr(0, item.find('='));
    std::string decoded;
    if (!net::percent_decode(key, decoded)) decoded = std::string(key);
    if (!item.empty() && decoded != "token") {
      if (!out.empty()) out += '&';
      out += item;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// A failure that answers 502 "Proxy error".
struct ProxyFailure {
  std::string error;
};
// The dev server refused the connection: 502 "Dev server not reachable".
struct NotReachable {};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool refused(const net::ClientError& e) {
  return std::string_view(e.what()).find("Connection refused") != std::string_view::npos;
}

// What one fetch of the proxy shares with the answer that sends it on: the head of an answer
// that streams, then its body one piece at a time, each piece held until it is written (the
// dev server is read no faster than the client takes its answer). A page to rewrite is kept
// whole instead, as is every answer that is not a success (redirects among them).
struct Relay {
  explicit Relay(const boost::asio::any_io_executor& ex) : changed(ex) {}
  net::Notice changed;                        // fired on every change below
  std::optional<net::ClientResponse> head;    // an answer that streams: its status and headers
  bool page = false;                          // a page to rewrite: its body is kept in `body`
  std::string body;
  std::string_view piece;                     // the piece waiting to be written; empty: none
  std::uint64_t relayed = 0;                  // bytes of the body read so far
  bool done = false;                          // the fetch has ended
  std::optional<net::ClientResponse> whole;   // when done: an answer read whole
  bool not_reachable = false;                 // when done: the dev server refused the connection
  std::optional<std::string> error;           // when done: what failed
  bool gone = false;                          // nothing sends the answer on any more
};

// The answer's end of a relay: once it is dropped (sent, abandoned, or never streamed), the
// fetch stops at its next piece.
struct RelayEnd {
  std::shared_ptr<Relay> relay;
  explicit RelayEnd(std::shared_ptr<Relay> r) : relay(std::move(r)) {}
  RelayEnd(const RelayEnd&) = delete;
  RelayEnd& operator=(const RelayEnd&) = delete;
  ~RelayEnd() {
    relay->gone = true;
    relay->changed.fire();
  }
};

bool is_page(const net::ClientResponse& res) {
  return halvo::text::ascii_lower(res.headers.get("Content-Type").value_or("")).find("text/html") !=
         std::string::npos;
}

// The body's length the dev server announced (the client holds the body to it), when the
// body has no other framing.
std::optional<std::uint64_t> announced_length(const net::Headers& headers) {
  const auto text = headers.get("Content-Length");
  if (!text || headers.has("Transfer-Encoding")) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

const std::string kTooBig = "answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes";

// One GET of `url` at the target's host: localhost is tried at 127.0.0.1, then at ::1. A
// successful answer's body goes to the relay as it arrives.
net::awaitable<net::ClientResponse> get_once(net::HttpClient& client, const ProxyTarget& target,
                                             const std::string& url,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::shared_ptr<Relay>& relay) {
  const bool named = halvo::text::ascii_lower(target.host) == "localhost";
  const std::array<const char*, 2> addresses = {"127.0.0.1", "::1"};
  const net::HeadSink on_head = [relay](const net::ClientResponse& head) {
    if (const auto n = announced_length(head.headers); n && *n > kMaxAnswerBytes)
      throw ProxyFailure{kTooBig};
    relay->page = is_page(head);
    if (relay->page) return;
    relay->head = head;
    relay->changed.fire();
  };
  const net::ChunkSink sink = [relay](std::string_view data) -> net::awaitable<bool> {
    Relay& r = *relay;
    if (r.gone) co_return false;
    if (data.size() > kMaxAnswerBytes - r.relayed) throw ProxyFailure{kTooBig};
    r.relayed += data.size();
    if (r.page) {
      r.body.append(data);
      co_return true;
    }
    r.piece = data;
    r.changed.fire();
    while (!r.piece.empty() && !r.gone) co_await r.changed.wait();
    co_return !r.gone;
  };
  for (std::size_t i = 0;; ++i) {
    net::ClientRequest req;
    req.url = url;
    req.connect_address = addresses[i];
    req.max_body_bytes = kMaxAnswerBytes;
    req.timeout = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::steady_now()),
        std::chrono::milliseconds(1));
    std::optional<net::ClientError> failure;
    try {
      net::ClientResponse res = co_await client.fetch_stream(std::move(req), sink, kFetchTimeout, on_head);
      co_return res;
    } catch (const net::ClientError& e) {
      failure = e;
    }
    if (!refused(*failure)) throw ProxyFailure{failure->what()};
    if (!named || i + 1 == addresses.size()) throw NotReachable{};
  }
}

// GET the target, following redirects that stay on this machine's dev servers.
net::awaitable<net::ClientResponse> fetch_target(ProxyTarget target, std::string url, Ports ports,
                                                 std::shared_ptr<Relay> relay) {
  net::HttpClient& client = net::http_client();
  const auto deadline = net::steady_now() + kFetchTimeout;
  for (int hop = 0;; ++hop) {
    net::ClientResponse res = co_await get_once(client, target, url, deadline, relay);
    const auto location = res.headers.get("Location");
    if (!is_redirect(res.status) || !location) co_return res;
    if (hop == kMaxRedirects) throw ProxyFailure{"too many redirects"};
    auto ref = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(boost::urls::url_view(url), *ref, next))
      throw ProxyFailure{"invalid redirect location"};
    next.remove_fragment();
    const std::string scheme(next.scheme());
    auto hop_target = parse_origin(scheme + "://" + std::string(next.encoded_authority()));
    if (!hop_target || hop_target->port == ports.api || hop_target->port == ports.preview)
      throw ProxyFailure{"redirect leaves the local dev servers"};
    target = std::move(*hop_target);
    url = std::string(next.buffer());
  }
}

// The fetches running now; a further one waits for a free place.
struct FetchSlots {
  int in_use = 0;
  std::unique_ptr<net::Notice> freed;
};

FetchSlots& slots() {
  static FetchSlots s;
  return s;
}

class SlotHold {
 public:
  SlotHold() = default;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    --slots().in_use;
    if (slots().freed) slots().freed->fire();
  }
};

net::awaitable<void> take_slot() {
  auto& s = slots();
  while (s.in_use >= kMaxFetches) {
    if (!s.freed) s.freed = std::make_unique<net::Notice>(co_await boost::asio::this_coro::executor);
    co_await s.freed->wait();
  }
  ++s.in_use;
}

// The fetch behind a relay, within the limit of fetches at once.
net::awaitable<void> relay_fetch(std::shared_ptr<Relay> relay, ProxyTarget target, std::string url,
                                 Ports ports) {
  Relay& r = *relay;
  try {
    co_await take_slot();
    const SlotHold hold;
    net::ClientResponse res = co_await fetch_target(std::move(target), url, ports, relay);
    if (r.page) res.body = std::move(r.body);
    if (!r.head) r.whole = std::move(res);
  } catch (const NotReachable&) {
    r.not_reachable = true;
  } catch (const ProxyFailure& f) {
    r.error = f.error;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (r.error) spdlog::debug("[preview-proxy] Error fetching {}: {}", url, *r.error);
  r.done = true;
  r.changed.fire();
}

// Writes a streamed answer's body as it arrives. A body that breaks off (the dev server ended
// it early, or it passed the size limit) throws, which ends the connection: the client sees a
// broken answer, never a shorter one.
net::awaitable<void> relay_body(Relay& r, net::StreamWriter& w) {
  for (;;) {
    while (r.piece.empty() && !r.done) co_await r.changed.wait();
    if (r.piece.empty()) break;
    const bool written = co_await w.write(r.piece);
    r.piece = {};
    if (!written) r.gone = true;
    r.changed.fire();
    if (!written) co_return;
  }
  if (r.error) throw std::runtime_error("the dev server's answer broke off: " + *r.error);
}

bool dropped(std::string_view name) {
  const std::string lower = halvo::text::ascii_lower(name);
  for (const auto d : kDroppedHeaders)
    if (lower == d) return true;
  return false;
}

// The media type with its charset named UTF-8.
std::string utf8_content_type(std::string_view content_type) {
  const auto semi = content_type.find(';');
  return std::string(halvo::text::trim(content_type.substr(0, semi))) + "; charset=utf-8";
}

net::Response answer_of(net::ClientResponse res, const ProxyTarget& target) {
  net::Response out;
  out.status = res.status;
  for (auto& [name, value] : res.headers.items())
    if (!dropped(name)) out.headers.add(name, value);
  const std::string content_type(res.headers.get("Content-Type").value_or(""));
  if (halvo::text::ascii_lower(content_type).find("text/html") == std::string::npos) {
    out.body = std::move(res.body);
    return out;
  }
  // Most pages are UTF-8 already: only others are decoded.
  const std::string lower = halvo::text::ascii_lower(content_type);
  const bool utf8 = lower.find("charset=") == std::string::npos ||
                    lower.find("charset=utf-8") != std::string::npos;
  const std::string text = utf8 && halvo::text::valid_utf8(res.body)
                               ? std::move(res.body)
                               : tools::web::decode_body(res.body, content_type);
  out.body = rewrite_page(text, proxy_base(target.origin));
  // The body is UTF-8 now, whatever the dev server's charset was.
  out.headers.set("Content-Type", utf8_content_type(content_type));
  return out;
}

net::Response plain(int status, const char* text) { return net::Response::text(text, status); }

constexpr const char* kInspector = R"JS((function () {
  if (window.__vexoInspectorBootstrap) return;
  window.__vexoInspectorBootstrap = true;
  var active = false, overlay = null, label = null;
  var top = 2147483647;
  function classText(el) { return typeof el.className === "string" ? el.className.trim() : ""; }
  function classList(el) { var t = classText(el); return t ? t.split(/\s+/) : []; }
  function selectorOf(el) {
    var steps = [];
    while (el && el.nodeType === 1 && el !== document.body && el !== document.documentElement) {
      if (el.id) { steps.unshift("#" + el.id); break; }
      var step = el.tagName.toLowerCase();
      var kept = classList(el).filter(function (c) { return c.charAt(0) !== "_" && c.length < 30; }).slice(0, 3);
      if (kept.length) step += "." + kept.join(".");
      var parent = el.parentElement;
      if (parent && parent.children.length > 1)
        step += ":nth-child(" + (Array.prototype.indexOf.call(parent.children, el) + 1) + ")";
      steps.unshift(step);
      el = parent;
    }
    return steps.join(" > ");
  }
  function ours(el) { return el === overlay || el === label; }
  function onMove(e) {
    var el = e.target;
    if (!el || el.nodeType !== 1 || ours(el)) return;
    var r = el.getBoundingClientRect();
    overlay.style.left = r.left + "px";
    overlay.style.top = r.top + "px";
    overlay.style.width = r.width + "px";
    overlay.style.height = r.height + "px";
    overlay.style.display = "block";
    var text = el.tagName.toLowerCase();
    if (el.id) text += "#" + el.id;
    var classes = classList(el);
    if (classes.length) text += "." + classes.slice(0, 2).join(".");
    label.textContent = text;
    label.style.left = r.left + "px";
    label.style.top = Math.max(0, r.top - 18) + "px";
    label.style.display = "block";
  }
  function onClick(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
    var el = e.target;
    if (!el || el.nodeType !== 1 || ours(el)) return;
    var r = el.getBoundingClientRect();
    window.parent.postMessage({ type: "vexo-element-selected", payload: {
      selector: selectorOf(el),
      tagName: el.tagName.toLowerCase(),
      classes: classList(el),
      textContent: (el.textContent || "").trim().slice(0, 100),
      outerHtml: (el.outerHTML || "").slice(0, 300),
      rect: { x: r.x, y: r.y, width: r.width, height: r.height }
    } }, "*");
    disable();
  }
  function box(css) {
    var b = document.createElement("div");
    b.style.cssText = "position:fixed;pointer-events:none;display:none;z-index:" + top + ";" + css;
    document.body.appendChild(b);
    return b;
  }
  function enable() {
    if (active || !document.body) return;
    active = true;
    overlay = box("border:2px solid #22c55e;background:rgba(34,197,94,0.08);border-radius:3px;transition:all 0.05s;");
    label = box("background:#18181b;color:#a1a1aa;font:10px monospace;padding:2px 6px;border-radius:3px;white-space:nowrap;");
    document.addEventListener("mousemove", onMove, true);
    document.addEventListener("click", onClick, true);
    document.body.style.cursor = "crosshair";
  }
  function disable() {
    if (!active) return;
    active = false;
    document.removeEventListener("mousemove", onMove, true);
    document.removeEventListener("click", onClick, true);
    overlay.remove();
    label.remove();
    overlay = label = null;
    document.body.style.cursor = "";
  }
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (!d || typeof d !== "object") return;
    if (d.type === "vexo-inspector-enable") enable();
    else if (d.type === "vexo-inspector-disable") disable();
  });
})();)JS";

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the value of an attribute named at `at` begins with "/": that position, else npos.
std::size_t root_relative_value(std::string_view html, std::size_t at, std::size_t name_len) {
  if (at > 0 && name_char(html[at - 1])) return std::string_view::npos;
  std::size_t i = at + name_len;
  while (i < html.size() && blank(html[i])) ++i;
  if (i >= html.size() || html[i] != '=') return std::string_view::npos;
  ++i;
  while (i < html.size() && blank(html[i])) ++i;
  if (i + 1 >= html.size() || (html[i] != '"' && html[i] != '\'') || html[i + 1] != '/')
    return std::string_view::npos;
  return i + 1;
}

}  // namespace preview_detail

namespace pd = preview_detail;

std::optional<ProxyTarget> _parse_proxy_path(std::string_view raw_path, std::string_view target_url) {
  std::string_view text = raw_path.starts_with(pd::kPrefix) ? raw_path.substr(pd::kPrefix.size()) : target_url;
  if (text.empty()) return std::nullopt;
  if (text.front() == '/') text.remove_prefix(1);
  std::string origin;
  std::string path = "/";
  if (text.starts_with("http://") || text.starts_with("https://")) {
    const auto slash = text.find('/', text.find("://") + 3);
    origin = std::string(text.substr(0, slash));
    if (slash != std::string_view::npos) path = std::string(text.substr(slash));
  } else {
    const auto slash = text.find('/');
    if (!net::percent_decode(text.substr(0, slash), origin)) return std::nullopt;
    if (slash != std::string_view::npos) path = std::string(text.substr(slash));
  }
  auto target = pd::parse_origin(origin);
  if (!target) return std::nullopt;
  target->path = std::move(path);
  return target;
}

std::string proxy_base(std::string_view origin) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(pd::kPrefix);
  for (const char ch : origin) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string rewrite_page(std::string_view html, std::string_view base) {
  static constexpr std::array<std::string_view, 3> kNames = {"src", "href", "action"};
  std::string out;
  out.reserve(html.size() + html.size() / 16 + inspector_script().size() + 32);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c != 's' && c != 'h' && c != 'a') continue;
    for (const auto name : kNames) {
      if (html.compare(i, name.size(), name) != 0) continue;
      const std::size_t value = pd::root_relative_value(html, i, name.size());
      if (value == std::string_view::npos) break;
      out.append(html, copied, value - copied);
      out += base;
      copied = value;
      i = value - 1;
      break;
    }
  }
  out.append(html, copied);
  if (const auto head = out.find("</head>"); head != std::string::npos)
    out.insert(head, "<script>" + inspector_script() + "</script>");
  return out;
}

const std::string& inspector_script() {
  static const std::string script = pd::kInspector;
  return script;
}

std::uint16_t configured_preview_port() {
  const std::string text = automation::env_setting("PREVIEW_PORT", "");
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && port > 0 &&
      port <= 65535)
    return static_cast<std::uint16_t>(port);
  return static_cast<std::uint16_t>(config::settings().BACKEND_PORT + 1);
}

void set_own_ports(std::uint16_t api_port, std::uint16_t preview_port) {
  pd::own_ports_set() = {api_port, preview_port};
}

net::awaitable<net::Response> proxy_preview(net::Request& req) {
  const std::string target_url = req.path_param("target_url");
  auto target = _parse_proxy_path(req.raw_path, target_url);
  const pd::Ports ports = pd::own_ports();
  if (target && (target->port == ports.api || target->port == ports.preview)) target.reset();
  if (!target) {
    spdlog::debug("[preview-proxy] Bad URL — raw_path={} target_url={}", req.raw_path, target_url);
    co_return pd::plain(400, "Bad preview URL");
  }
  std::string url = target->origin + target->path;
  if (const std::string query = pd::forwarded_query(req.target); !query.empty())
    url += (target->path.find('?') != std::string::npos ? "&" : "?") + query;

  auto relay = std::make_shared<pd::Relay>(co_await boost::asio::this_coro::executor);
  auto end = std::make_shared<pd::RelayEnd>(relay);
  net::spawn("preview fetch", pd::relay_fetch(relay, *target, url, ports));
  while (!relay->head && !relay->done) co_await relay->changed.wait();

  if (relay->head) {
    // A success that is not a page to rewrite: its body goes on as it arrives.
    net::Response out;
    out.status = relay->head->status;
    for (const auto& [name, value] : relay->head->headers.items())
      if (!pd::dropped(name)) out.headers.add(name, value);
    if (const auto n = pd::announced_length(relay->head->headers))
      out.headers.set("Content-Length", std::to_string(*n));
    out.stream = [end](net::StreamWriter& w) -> net::awaitable<void> {
      co_await pd::relay_body(*end->relay, w);
    };
    co_return out;
  }
  if (relay->not_reachable) co_return pd::plain(502, "Dev server not reachable");
  if (!relay->whole) co_return pd::plain(502, "Proxy error");
  co_return pd::answer_of(std::move(*relay->whole), *target);
}

net::Router preview_origin_router() {
  net::Router r("/api/preview");
  r.get("/{target_url:path}", proxy_preview);
  return r;
}

// On the API's origin the same answers, for clients that read them: framed there, nothing of
// the page runs and it sends no referrer. Frames use the preview origin.
net::Router preview_router() {
  net::Router r("/api/preview");
  r.get("/{target_url:path}", [](net::Request& req) -> net::awaitable<net::Response> {
    net::Response res = co_await proxy_preview(req);
    res.headers.set("Content-Security-Policy", "sandbox");
    res.headers.set("Referrer-Policy", "no-referrer");
    co_return res;
  });
  return r;
}

}  // namespace vexo::routers
