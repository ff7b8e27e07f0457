/*
 * Turns a requested address into a text answer for the tool's caller. The scheme is settled first,
 * then the guard checks the address, and only then is the answer cache consulted. On a miss the
 * page is fetched with redirects followed by hand, so that each hop passes the guard and connects
 * to the address the guard returned. The body is decoded to UTF-8 and cut or extracted according
 * to its content type and the requested format. The cache is shared by all calls on the event
 * loop's thread, while the HTML work is handed to net::offload. Refusals and failed fetches come
 * back as text and are not cached.
 */
#include "vexo/tools/web_fetch.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/client.h"
#include "net/runtime.h"
#include "vexo/tools/html_extract.h"
#include "vexo/tools/registry.h"
#include "vexo/tools/web_guard.h"
#include "vexo/tools/utf8_text.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::web {

namespace {

using namespace std::chrono_literals;

constexpr auto kCacheTtl = 900s;
constexpr std::size_t kCacheMaxEntries = 100;
// Both limits count code points, not bytes, so a cut does not split a character.
constexpr std::size_t kContentLimit = 10'000;
constexpr std::size_t kNonHtmlLimit = 2'000;

// The browser's request headers. Accept-Encoding names only what this client decodes.
const std::pair<const char*, const char*> kBrowserHeaders[] = {
    {"User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/122.0.0.0 Safari/537.36"},
    {"Accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
     "*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Accept-Encoding", "identity"},
    {"DNT", "1"},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "none"},
    {"Sec-Fetch-User", "?1"},
    {"Upgrade-Insecure-Requests", "1"},
    {"sec-ch-ua", "\"Chromium\";v=\"122\", \"Not(A:Brand\";v=\"24\", \"Google Chrome\";v=\"122\""},
    {"sec-ch-ua-mobile", "?0"},
    {"sec-ch-ua-platform", "\"macOS\""},
};

// The scheme the address begins with ("ftp" of "ftp://x", "mailto" of "mailto:a@b"), as
// written; nothing when it has none. "example.org:8080/page" is a host and port, not a scheme.
std::optional<std::string_view> scheme_of(std::string_view url) {
  // A colon at the start or no colon at all means there is no scheme to judge.
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.')
      return std::nullopt;
  const std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return scheme;
  // Without "//", digits alone up to the first "/", "?" or "#" are read as a port.
  // "example.org:8080/page" yields "8080" and so has no scheme; "mailto:a@b" yields "a@b" and
  // keeps "mailto". An empty port, as in "host:", also counts as no scheme.
  const std::string_view port = rest.substr(0, rest.find_first_of("/?#"));
  if (port.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  return scheme;
}

// Other 3xx codes, such as 304, are not followed and their response is taken as the final one.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Answers by "{url}:{format}", oldest stored first. Thread: the event loop's.
struct Cache {
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    std::string answer;
  };
  // The map and the queue hold the same keys, each once; whatever adds or removes a key must
  // change both, or eviction goes wrong.
  std::map<std::string, Entry, std::less<>> entries;
  std::deque<std::string> order;

  // The pointer leads into the map and holds only until that entry is erased or replaced, so copy
  // the answer before anything else touches the cache.
  const std::string* find(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    // Expiry is noticed only on lookup; an old entry that nobody asks for stays until it is
    // evicted or the cache is cleared.
    if (net::steady_now() - it->second.stored > kCacheTtl) {
      entries.erase(it);
      std::erase(order, key);
      return nullptr;
    }
    // A stored empty answer is reported as a miss.
    return it->second.answer.empty() ? nullptr : &it->second.answer;
  }
  void store(const std::string& key, std::string answer) {
    // Storing a key again drops its old place in the queue, so it is listed once and counts as the
    // newest.
    if (entries.erase(key) > 0) std::erase(order, key);
    // Makes room before inserting: with 100 entries the oldest stored one goes, leaving 99 plus
    // the new one. Lookups do not change the order.
    while (entries.size() >= kCacheMaxEntries && !order.empty()) {
      entries.erase(order.front());
      order.pop_front();
    }
    entries[key] = Entry{net::steady_now(), std::move(answer)};
    order.push_back(key);
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

// Gives the charset in lower case without quotes or blanks, or an empty string when none is
// declared: 'text/html; Charset="ISO-8859-1"' gives "iso-8859-1".
std::string declared_charset(std::string_view content_type) {
  const std::string ct = utf8::lower(content_type);
  const auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  // 8 is the length of "charset="; the next line drops any parameters after a semicolon and keeps
  // the whole rest when there is none.
  std::string_view v = std::string_view(ct).substr(pos + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// The round trip through code points leaves well-formed UTF-8 whatever bytes came in.
std::string valid_utf8(std::string_view s) { return utils::utf8_encode(utils::utf8_decode(s)); }

// Either `error` is set and `response` is left at its default, or `error` is empty and `response`
// is the final one.
struct Fetched {
  net::ClientResponse response;
  std::string error;  // the tool's answer when the fetch ended early
};

// GET through the guard, each redirect target checked before it is requested.
// `check` is the guard's verdict on `url`, already safe.
net::awaitable<Fetched> guarded_get(std::string url, UrlCheck check) {
  // One deadline covers the whole chain, so a series of slow redirects cannot add up to several
  // time-outs.
  const auto deadline = net::steady_now() + fetch_timeout();
  for (int hop = 0;; ++hop) {
    // The first hop uses the verdict the caller already has; later hops have a new address and
    // need their own.
    if (hop > 0) check = co_await validate_url(url);
    if (!check.safe) co_return Fetched{{}, "Error: " + check.message};
    net::ClientRequest req;
    req.url = url;
    // Ties the connection to the address that was checked, while the URL keeps the host name.
    req.connect_address = check.connect_address;
    for (const auto& [name, value] : kBrowserHeaders) req.headers.set(name, value);
    // The time left may be zero or negative after a slow hop or lookup; the floor of 1 ms keeps
    // the time-out positive.
    req.timeout = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::steady_now()), 1ms);
    req.max_body_bytes = kMaxPageBytes;
    net::ClientResponse res = co_await net::http_client().fetch(std::move(req));
    const auto location = res.headers.get("Location");
    // A redirect status without a Location leads nowhere, so it is returned as an ordinary
    // response.
    if (!is_redirect(res.status) || !location) co_return Fetched{std::move(res), {}};
    // Hops count from 0, so with a limit of 10 up to eleven requests are sent: ten redirects are
    // followed and the next one ends the fetch.
    if (hop == kMaxRedirects)
      co_return Fetched{{}, "Error fetching URL: too many redirects (" +
                                std::to_string(kMaxRedirects) + ")"};
    auto ref = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(boost::urls::url_view(url), *ref, next))
      co_return Fetched{{}, "Error fetching URL: invalid redirect location"};
    // A fragment is meant for the client and is no part of a request.
    next.remove_fragment();
    url = next.buffer();
  }
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = declared_charset(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return valid_utf8(body);
  // The name comes from the server; one that iconv does not know falls back to reading the body as
  // UTF-8.
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return valid_utf8(body);
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  // iconv takes a pointer to non-const input, hence the copy.
  std::string in(body);
  char* src = in.data();
  std::size_t left = in.size();
  char buf[4096];
  // Each pass converts as much as fits in the buffer; iconv moves `src` and `left` forward, so the
  // next pass goes on where this one stopped.
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    // Must come before the error check: iconv may have converted good text ahead of the byte it
    // stopped at.
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // The buffer is merely full, nothing is wrong with the input.
      if (errno == E2BIG) continue;
      // An invalid or cut sequence: one replacement character, then on past it.
      out += "\xEF\xBF\xBD";
      // Skipping one byte guarantees progress, so the loop ends even on a body that is invalid
      // throughout.
      ++src;
      --left;
    }
  }
  ::iconv_close(cd);
  return out;
}

// Returns a reference to the one shared value, so an assignment through it applies to later
// fetches.
std::chrono::milliseconds& fetch_timeout() {
  static std::chrono::milliseconds t = 20s;
  return t;
}

void clear_fetch_cache() {
  cache().entries.clear();
  cache().order.clear();
}

net::awaitable<std::string> handle_web_fetch(ToolContext&, const boost::json::object& args) {
  std::string url = string_arg(args, "url");
  const std::string format = string_arg(args, "format", "markdown");
  if (url.empty()) co_return "Error: No URL provided";
  // The scheme is judged before any lookup, whatever its case; an address without one is
  // taken as https.
  if (const auto scheme = scheme_of(url)) {
    const std::string lowered = utf8::lower(*scheme);
    if (lowered != "http" && lowered != "https")
      co_return "Error: Only http and https addresses can be fetched";
    url = lowered + url.substr(scheme->size());
  } else {
    url = "https://" + url;
  }

  // Runs before the cache lookup, so even a cached answer is given only while its address still
  // passes the guard.
  UrlCheck first = co_await validate_url(url);
  if (!first.safe) co_return "Error: " + first.message;
  // The format is part of the key because the same page gives a different answer in each format.
  const std::string key = url + ":" + format;
  if (const std::string* hit = cache().find(key)) co_return *hit;

  Fetched got;
  try {
    // Hands on the verdict just obtained, so the first hop needs no second lookup.
    got = co_await guarded_get(url, std::move(first));
  } catch (const net::ClientError& e) {
    // The messages name the requested address, even when a later hop was the one that failed.
    if (e.timed_out) co_return "Timeout fetching " + url;
    const std::string_view what = e.what();
    if (what.find("connect failed") != std::string_view::npos ||
        what.find("TLS handshake failed") != std::string_view::npos ||
        what.find("cannot resolve host") != std::string_view::npos)
      co_return "Connection error: could not reach " + url;
    co_return "Error fetching URL: " + std::string(what);
  }
  if (!got.error.empty()) co_return got.error;
  const net::ClientResponse& res = got.response;
  if (res.status >= 400) {
    co_return "HTTP error " + std::to_string(res.status) + " fetching " + url + ": " + res.reason;
  }
  const std::string content_type(res.headers.get("Content-Type").value_or(""));
  const std::string type = utf8::lower(content_type);
  std::string text = decode_body(res.body, content_type);

  std::string answer;
  // A missing Content-Type leaves `type` empty and so lands here as well.
  if (type.find("text/html") == std::string::npos &&
      type.find("application/xhtml") == std::string::npos) {
    answer = "Non-HTML content (" + content_type + "). First 2000 chars:\n\n" +
             std::string(utils::utf8_prefix(text, kNonHtmlLimit));
  } else if (format == "html") {
    // The lambda may refer to locals because they live in the coroutine frame, which stays in
    // place while this await is suspended.
    const std::string title = co_await net::offload([&text] { return page_title(text); });
    answer = "**" + title + "** (" + url + ")\n\n" +
             std::string(utils::utf8_prefix(text, kContentLimit));
  } else {
    ExtractedContent page = co_await net::offload(
        [&text, &url, &format] { return extract_content(text, url, format, kContentLimit); });
    answer = "**" + page.title + "** (" + url + ")\n\n" + page.content;
    // The heading is added after extraction and can push the answer over the limit: 10,000 code
    // points of content under a 40-point heading make 10,040, which are cut to 10,000 before the
    // marker is added.
    if (utils::utf8_length(answer) > kContentLimit) {
      answer = std::string(utils::utf8_prefix(answer, kContentLimit)) + "\n\n... [truncated]";
    }
  }
  // Stored under the address that was asked for, not the one a redirect led to.
  cache().store(key, answer);
  co_return answer;
}

}  // namespace vexo::tools::web
