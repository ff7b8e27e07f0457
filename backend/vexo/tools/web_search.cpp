/*
 * Answers a search query by fetching an engine's HTML result page and scraping it into a numbered
 * list. handle_web_search asks Brave first and turns to DuckDuckGo when that throws or yields
 * nothing. Each engine has a coroutine that sends the request and throws on an HTTP error, and a
 * parser that works on the page text alone, without network access. The base addresses come from
 * one shared SearchEngines object, which also supplies the host name by which the parsers
 * recognise an engine's own links.
 */
#include "vexo/tools/web_search.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "vexo/config/settings.h"
#include "vexo/tools/html_dom.h"
#include "vexo/tools/registry.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::web {

namespace {

using namespace std::chrono_literals;
using html::Node;

constexpr std::size_t kSnippetLimit = 300;
constexpr std::size_t kBodyShown = 250;

std::string trimmed_text(const Node& n) { return std::string(html::trim(n.text_content())); }
std::string cut(std::string_view s, std::size_t n) { return std::string(utils::utf8_prefix(s, n)); }

// The engine's own domain: its host without a leading service label ("search.brave.com" and
// "html.duckduckgo.com" give "brave.com" and "duckduckgo.com").
std::string own_domain(std::string_view host) {
  std::string h(host);
  const auto dots = std::count(h.begin(), h.end(), '.');
  const bool address = !h.empty() && (std::isdigit(static_cast<unsigned char>(h.back())) || h.find(':') != std::string::npos);
  if (dots >= 2 && !address) h.erase(0, h.find('.') + 1);
  return h;
}

// True for the domain itself and for its subdomains. The character before the suffix must be a
// dot, otherwise "notbrave.com" would pass as part of "brave.com". Only the URL's host is
// lower-cased here, so `domain` has to arrive in lower case. A URL that does not parse counts as
// outside.
bool in_domain(std::string_view url, std::string_view domain) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return false;
  std::string host(parsed->host_address());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string host_of(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  return parsed ? std::string(parsed->host_address()) : std::string();
}

// The first element below `root` of class `cls` (optionally of one of the tags) with text.
const Node* first_of_class(const Node& root, std::string_view cls) {
  return html::find_first(root, [&](const Node& n) { return n.has_class(cls); });
}

// Percent-decoding; `plus` turns "+" into a blank as form values do.
std::string percent_decode(std::string_view s, bool plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the real target out of a redirect link's `uddg` parameter, or gives an empty string when
// there is none. The fragment is cut off before the pairs are split.
std::string uddg_target(std::string_view link) {
  const auto q = link.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = link.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == "uddg" && eq != std::string_view::npos) {
      // The value is decoded twice: "a%2520b" becomes "a%20b" and then "a b". "+" means a blank
      // only in the outer form encoding, so the second pass leaves it alone.
      return percent_decode(percent_decode(pair.substr(eq + 1), true), false);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string result_lines(const std::string& query, const std::vector<SearchResult>& results) {
  std::string out = "Search results for '" + query + "':\n\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += std::to_string(i + 1) + ". **" + results[i].title + "**\n   " + results[i].href +
           "\n   " + cut(results[i].body, kBodyShown);
  }
  return out;
}

// `query` is held by reference across the co_await, so the caller must keep the string alive until
// the search ends; handle_web_search does so by awaiting it directly.
net::awaitable<std::vector<SearchResult>> brave_search(const std::string& query,
                                                       std::size_t max_results) {
  boost::urls::url u(search_engines().brave);
  u.set_path("/search");
  u.params().append({"q", query});
  net::ClientRequest req;
  req.url = u.buffer();
  req.timeout = 15s;
  req.max_redirects = 5;
  req.headers.set("User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  req.headers.set("Accept", "text/html");
  req.headers.set("Accept-Language", "en-US,en;q=0.9");
  // The body goes to the parser as received, so the server is asked not to compress it.
  req.headers.set("Accept-Encoding", "identity");
  auto res = co_await net::http_client().fetch(std::move(req));
  // The exception is how a failed request reaches handle_web_search, which logs it and carries on.
  if (res.status >= 400) throw std::runtime_error("HTTP " + std::to_string(res.status));
  co_return parse_brave_results(res.body, host_of(search_engines().brave), max_results);
}

net::awaitable<std::vector<SearchResult>> ddg_search(const std::string& query,
                                                     std::size_t max_results) {
  boost::urls::url u(search_engines().ddg);
  u.set_path("/html/");
  // This URL is never requested; it only serves to encode the form. Blanks come out as "%20":
  // "down q" is sent as "q=down%20q".
  boost::urls::url form;
  form.params().append({"q", query});
  net::ClientRequest req;
  req.method = "POST";
  req.url = u.buffer();
  req.timeout = 20s;
  req.max_redirects = 5;
  req.headers.set("User-Agent",
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, "
                  "like Gecko) Chrome/122.0.0.0 Safari/537.36");
  req.headers.set("Accept",
                  "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                  "image/apng,*/*;q=0.8");
  req.headers.set("Accept-Language", "en-US,en;q=0.9");
  req.headers.set("Accept-Encoding", "identity");
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::string(form.encoded_query());
  auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status >= 400) throw std::runtime_error("HTTP " + std::to_string(res.status));
  co_return parse_ddg_results(res.body, host_of(search_engines().ddg), max_results);
}

}  // namespace

SearchEngines& search_engines() {
  // Initialised on the first call with copies of the settings, so later changes to the settings do
  // not show here. Callers get the object itself and may replace its contents.
  static SearchEngines e{config::settings().BRAVE_SEARCH_URL, config::settings().DUCKDUCKGO_URL};
  return e;
}

std::vector<SearchResult> parse_brave_results(std::string_view page, std::string_view own_host,
                                              std::size_t max_results) {
  std::vector<SearchResult> out;
  const std::string domain = own_domain(own_host);
  // The nodes found below are plain pointers into this tree, so `root` has to outlive the loop.
  auto root = html::parse(page);
  for (const Node* c : html::find_all(*root, [](const Node& n) {
         const std::string* t = n.attribute("data-type");
         return t && *t == "web";
       })) {
    if (out.size() >= max_results) break;
    const Node* link = html::find_first(*c, [](const Node& n) { return n.tag == "a"; });
    if (!link) continue;
    const std::string* href = link->attribute("href");
    // Drops site-relative links and links to the engine's own domain; what remains is taken as an
    // outside result.
    if (!href || href->empty() || href->front() == '/' || in_domain(*href, domain)) continue;
    SearchResult r;
    r.href = *href;
    const Node* title = html::find_first(*c, [](const Node& n) {
      return (n.tag == "span" || n.tag == "div") && n.has_class("title");
    });
    r.title = title ? trimmed_text(*title) : trimmed_text(*link);
    // Sources for the body in order of preference; the empty entry stands for plain `p` elements.
    // The first one with text wins, and empty matches are stepped over.
    for (std::string_view cls : {"snippet-description", "snippet-content", ""}) {
      std::vector<const Node*> found;
      html::find_all(*c, [&](const Node& n) { return cls.empty() ? n.tag == "p" : n.has_class(cls); }, found);
      for (const Node* f : found) {
        std::string t = trimmed_text(*f);
        if (!t.empty()) {
          r.body = cut(t, kSnippetLimit);
          break;
        }
      }
      if (!r.body.empty()) break;
    }
    // Last resort: the longest text among the inner divs, leaving out the title and anything that
    // looks like a URL. Lengths are compared after the cut, so of two divs beyond 300 characters
    // the earlier one stays.
    if (r.body.empty()) {
      std::vector<const Node*> divs;
      html::find_all(*c, [](const Node& n) { return n.tag == "div"; }, divs);
      for (const Node* d : divs) {
        if (d == c) continue;
        std::string t = cut(trimmed_text(*d), kSnippetLimit);
        if (utils::utf8_length(t) > utils::utf8_length(r.body) && t != r.title && !t.starts_with("http"))
          r.body = std::move(t);
      }
    }
    if (!r.title.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<SearchResult> parse_ddg_results(std::string_view page, std::string_view own_host,
                                            std::size_t max_results) {
  std::vector<SearchResult> out;
  const std::string domain = own_domain(own_host);
  auto root = html::parse(page);
  for (const Node* c : html::find_all(*root, [](const Node& n) { return n.has_class("result"); })) {
    if (out.size() >= max_results) break;
    const Node* a = first_of_class(*c, "result__a");
    if (!a) continue;
    const std::string* link = a->attribute("href");
    std::string target = link ? *link : std::string();
    // A link that contains "uddg=" but has no parameter of exactly that name gives an empty target
    // and is skipped.
    if (target.find("uddg=") != std::string::npos) target = uddg_target(target);
    if (target.empty()) continue;
    // Skips the engine's own /y.js links, relative or absolute. The same path on another host is
    // kept, and so is a decoded target that no longer parses, such as one with a blank in it.
    if (auto parsed = boost::urls::parse_uri_reference(target);
        parsed && parsed->path() == "/y.js" && (!parsed->has_authority() || in_domain(target, domain)))
      continue;
    SearchResult r;
    r.href = target;
    r.title = trimmed_text(*a);
    const Node* snippet = first_of_class(*c, "result__snippet");
    r.body = snippet ? cut(trimmed_text(*snippet), kSnippetLimit) : std::string();
    out.push_back(std::move(r));
  }
  return out;
}

net::awaitable<std::string> handle_web_search(ToolContext&, const boost::json::object& args) {
  const std::string query = string_arg(args, "query");
  if (query.empty()) co_return "Error: No query provided";
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number. With 0 both parsers return nothing and the failure text is the answer.
  const auto max_results = static_cast<std::size_t>(std::max(int_arg(args, "max_results", 5), 0LL));
  std::vector<SearchResult> results;
  try {
    results = co_await brave_search(query, max_results);
  } catch (const std::exception& e) {
    spdlog::warn("Brave search failed: {}", e.what());
  }
  // Tested after the catch block because co_await is not allowed inside a handler. This also
  // covers a first engine that answered properly but had no results.
  if (results.empty()) {
    try {
      results = co_await ddg_search(query, max_results);
    } catch (const std::exception& e) {
      spdlog::warn("DDG search failed: {}", e.what());
    }
  }
  if (results.empty())
    co_return "Search failed for '" + query + "'. Both Brave and DDG returned no results.";
  co_return result_lines(query, results);
}

}  // namespace vexo::tools::web
