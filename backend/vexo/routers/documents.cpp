// The local documents under /api/documents: previews, downloads and thumbnails of the user's
// files, the system's file search, the full-text index's search, rescan and progress, and the
// streamed search over every tier.
//
// Previews and raw files are answered on the backend's own origin while their address carries
// the per-launch token, so none of them may run script there: every answer says nosniff and no
// referrer, and HTML, SVG, Markdown and Word answers are sandboxed by their content policy.
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/content_types.h"
#include "net/runtime.h"
#include "net/url.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/fts.h"
#include "vexo/routers/routers.h"
#include "vexo/search/cascade.h"
#include "vexo/search/images.h"
#include "vexo/search/indexer.h"
#include "vexo/search/indexer_state.h"
#include "vexo/search/kinds.h"
#include "vexo/search/preview.h"
#include "vexo/search/system_search.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/office_reader.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// An empty sandbox directive grants no permissions, so scripts and forms are off and the page gets
// an opaque origin. With default-src 'none' nothing is fetched from outside; only data: images and
// inline styles still work, so a page has to carry its own.
constexpr const char* kSandboxPolicy =
    "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";

// Call this after the response is built, because assigning a new Response to r would drop the
// headers set here.
void guard(net::Response& r, bool sandboxed) {
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Referrer-Policy", "no-referrer");
  if (sandboxed) r.headers.set("Content-Security-Policy", kSandboxPolicy);
}

// Matching by prefix lets a type with parameters pass, for example "text/html; charset=utf-8". The
// XML types count as active because a browser can run script found in an XML document.
bool is_active_type(const std::string& type) {
  return type.starts_with("text/html") || type.starts_with("image/svg+xml") ||
         type.starts_with("application/xhtml") || type.starts_with("text/xml") ||
         type.starts_with("application/xml");
}

json::array query_loc(std::string_view key) { return json::array{"query", json::string(key)}; }

// The entry is wrapped in an array because the error body is a list. Since this throws, a request
// with several bad parameters reports only the first one checked.
[[noreturn]] void refuse(json::object entry) { throw net::HttpError(422, json::array{std::move(entry)}); }

// A required text parameter of `min` to `max` code points, answered like the framework.
std::string text_param(const net::Request& req, std::string_view key, std::size_t min,
                       std::size_t max) {
  std::string v = net::query_required(req, key);
  // Length is counted in code points, not bytes: "é" takes two bytes but counts as 1, so it fails
  // a minimum of 2.
  const std::size_t n = utils::utf8_length(v);
  if (n < min) {
    refuse({{"type", "string_too_short"},
            {"loc", query_loc(key)},
            {"msg", "String should have at least " + std::to_string(min) +
                        (min == 1 ? " character" : " characters")},
            {"input", v},
            {"ctx", json::object{{"min_length", min}}}});
  }
  if (n > max) {
    refuse({{"type", "string_too_long"},
            {"loc", query_loc(key)},
            {"msg", "String should have at most " + std::to_string(max) + " characters"},
            {"input", v},
            {"ctx", json::object{{"max_length", max}}}});
  }
  return v;
}

// An integer parameter within [min, max], answered like the framework.
int int_param(const net::Request& req, std::string_view key, int fallback, int min, int max) {
  const auto v = net::query_int(req, key);
  // The fallback is returned without a range check, so callers must pass one that lies within
  // [min, max].
  if (!v) return fallback;
  // The error echoes the text as the client sent it, not the parsed number.
  const std::string input = req.query_param(key).value_or("");
  if (*v < min) {
    refuse({{"type", "greater_than_equal"},
            {"loc", query_loc(key)},
            {"msg", "Input should be greater than or equal to " + std::to_string(min)},
            {"input", input},
            {"ctx", json::object{{"ge", min}}}});
  }
  if (*v > max) {
    refuse({{"type", "less_than_equal"},
            {"loc", query_loc(key)},
            {"msg", "Input should be less than or equal to " + std::to_string(max)},
            {"input", input},
            {"ctx", json::object{{"le", max}}}});
  }
  // The narrowing comes after both bounds checks, so the value is known to fit an int.
  return static_cast<int>(*v);
}

// A path below the chosen root, resolved with its links; refused when it leaves the root.
fs::path safe_resolve(const net::Request& req, const std::string& rel) {
  const std::string root = req.query_param("root").value_or("documents");
  const auto& s = config::settings();
  fs::path folder;
  if (root == "documents") {
    folder = s.DOCUMENTS_DIR;
  } else if (root == "workspace") {
    folder = s.WORKSPACE_DIR;
  } else {
    throw net::HttpError(400, "Unknown root: " + root);
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  // Joining an absolute rel discards the folder, and ".." or a link can climb out of it. The
  // joined path is therefore resolved first and compared with the resolved base; comparing the
  // unresolved text would miss both cases.
  const fs::path full = fs::weakly_canonical(folder / rel, ec);
  if (ec || !security::is_within(full, base)) throw net::HttpError(403, "Path traversal not allowed");
  // Existence is tested only after containment, so a path outside the root gets 403 whether or not
  // a file is there.
  if (!fs::exists(full, ec)) throw net::HttpError(404, "File not found: " + rel);
  return full;
}

std::string read_utf8(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.filename().string());
  std::ostringstream ss;
  // For an empty file this inserts nothing and sets the stream's fail bit, but str() still returns
  // an empty string, so an empty file is not an error.
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!halvo::text::valid_utf8(text)) {
    throw std::runtime_error(file.filename().string() + " is not valid UTF-8");
  }
  return text;
}

// The RFC 6266 form: a quoted ASCII name and the exact name as UTF-8.
std::string disposition(const char* kind, const std::string& name) {
  std::string ascii;
  // The loop works byte by byte, so "é.pdf" in UTF-8 becomes "__.pdf". Quotes and backslashes
  // would break the quoted string, and control characters such as line breaks must not reach a
  // header.
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      ascii += '_';
    } else {
      ascii += static_cast<char>(c);
    }
  }
  return std::string(kind) + "; filename=\"" + ascii + "\"; filename*=UTF-8''" + net::url_encode(name);
}

net::Response file_answer(const fs::path& file) {
  std::string type = net::guess_content_type(file);
  // A file of unknown type is sent as plain text, and the nosniff header from guard keeps the
  // browser from guessing something more active. The sandbox decision below uses this final type.
  if (!net::known_content_type(file)) type = "text/plain; charset=utf-8";
  net::Response r = net::Response::from_file(file, type);
  guard(r, is_active_type(type));
  return r;
}

net::Response html_page(std::string page) {
  net::Response r = net::Response::html(std::move(page));
  guard(r, true);
  return r;
}

// The extension picks the branch: Word, Markdown and text are converted to HTML and wrapped with
// the title, HTML is sent as it stands, and the rest goes through file_answer. Errors thrown while
// reading or converting leave this coroutine uncaught.
net::awaitable<net::Response> preview(net::Request& req) {
  const std::string rel = req.path_param("filename");
  const fs::path file = safe_resolve(req, rel);
  const std::string ext = search::extension_of(file);
  const std::string title = file.stem().string();
  net::Response r;
  if (ext == ".pdf") {
    r = net::Response::from_file(file, "application/pdf");
    r.headers.set("Content-Disposition", disposition("inline", file.filename().string()));
    guard(r, false);
  } else if (ext == ".docx") {
    // Capturing file by reference works because it lives in the coroutine frame, which stays in
    // place until the awaited work is done.
    std::string body = co_await net::offload([&file] { return tools::office::docx_html(file); });
    r = html_page(search::wrap_html(title, body));
  } else if (ext == ".html") {
    r = html_page(co_await net::offload([&file] { return read_utf8(file); }));
  } else if (ext == ".md" || ext == ".txt") {
    // Plain text takes the Markdown path too, so characters with a Markdown meaning are treated as
    // markup in a .txt file.
    std::string body = co_await net::offload(
        [&file] { return search::markdown_to_html(read_utf8(file)); });
    r = html_page(search::wrap_html(title, body));
  } else {
    r = file_answer(file);
  }
  // With no-cache a browser may store the preview but must revalidate it before reuse, so an
  // edited file does not keep showing its old content.
  r.headers.set("Cache-Control", "no-cache");
  co_return r;
}

net::awaitable<net::Response> download(net::Request& req) {
  const fs::path file = safe_resolve(req, req.path_param("filename"));
  net::Response r = file_answer(file);
  r.headers.set("Content-Disposition", disposition("attachment", file.filename().string()));
  co_return r;
}

net::awaitable<net::Response> thumbnail(net::Request& req) {
  const std::string path = net::query_required(req, "path");
  const int size = int_param(req, "size", 160, 32, 512);
  const std::string ext = search::extension_of(path);
  // The extension is checked before the index is queried, so an unsupported type costs no database
  // read.
  if (ext != ".pdf" && ext != ".svg" && !search::is_image_kind(ext)) {
    throw net::HttpError(400, "Unsupported extension");
  }
  // Unlike preview and download, path is not resolved below a root here. What admits it is having
  // metadata in the full-text index; without that the answer is 404.
  const auto meta = co_await net::offload([&path] { return database::fts::read_meta(path); });
  if (!meta) throw net::HttpError(404, "Path not indexed");
  std::error_code ec;
  // An index entry can outlive its file, so the disk is checked separately.
  if (!fs::exists(path, ec)) throw net::HttpError(404, "File missing");
  net::Response r;
  // An SVG is sent unchanged and sandboxed, so size has no effect on it. Other kinds are rendered
  // to a JPEG.
  if (ext == ".svg") {
    r = net::Response::from_file(path, "image/svg+xml");
    guard(r, true);
  } else {
    search::Jpeg jpeg;
    // The handlers only record the outcome, and the HTTP error is thrown after the try block. An
    // empty PDF becomes 422; any other std::exception becomes 500 with its message.
    int failure = 0;
    std::string message;
    try {
      jpeg = co_await net::offload([&path, &ext, size] {
        return ext == ".pdf" ? search::pdf_thumbnail(path, size) : search::image_thumbnail(path, size);
      });
    } catch (const search::EmptyPdf&) {
      failure = 422;
    } catch (const std::exception& e) {
      failure = 500;
      message = e.what();
    }
    if (failure == 422) throw net::HttpError(422, "Empty PDF");
    if (failure == 500) throw net::HttpError(500, "Thumbnail failed: " + message);
    r.body = std::move(jpeg.bytes);
    r.headers.set("Content-Type", "image/jpeg");
    guard(r, false);
  }
  // Caches may reuse the picture for 86400 seconds, one day, without asking again, so a changed
  // file can keep its earlier thumbnail that long under the same address.
  r.headers.set("Cache-Control", "public, max-age=86400");
  co_return r;
}

net::awaitable<net::Response> file_search(net::Request& req) {
  const std::string q = text_param(req, "q", 2, 100);
  const int limit = int_param(req, "limit", 50, 1, search::kSearchMaxLimit);
  const std::string cleaned = search::sanitize_query(q);
  json::object out;
  // Cleaning can shorten the query, so the minimum is checked again. A query that is now too short
  // gets an empty result echoing the original text, not an error.
  if (utils::utf8_length(cleaned) < 2) {
    out = {{"query", q}, {"source", "system"}, {"hits", json::array{}}, {"truncated", false}};
    co_return net::Response::json(out);
  }
  if (config::settings().FILESYSTEM_MODE != "full") {
    out = {{"query", cleaned}, {"source", "disabled"}, {"hits", json::array{}}, {"truncated", false}};
    co_return net::Response::json(out);
  }
  // One hit more than the limit is requested to detect truncation. With limit 50, 51 hits means
  // truncated is true and 50 are sent; exactly 50 means false.
  auto found = co_await search::platform_search(cleaned, limit + 1);
  const bool truncated = found.hits.size() > static_cast<std::size_t>(limit);
  json::array hits;
  for (std::size_t i = 0; i < found.hits.size() && i < static_cast<std::size_t>(limit); ++i) {
    hits.push_back(search::to_json(found.hits[i]));
  }
  out = {{"query", cleaned}, {"source", found.source}, {"hits", std::move(hits)}, {"truncated", truncated}};
  co_return net::Response::json(out);
}

net::awaitable<net::Response> fts_route(net::Request& req) {
  const std::string q = text_param(req, "q", 2, 200);
  const int limit = int_param(req, "limit", 20, 1, 100);
  const auto hits = co_await net::offload([&q, limit] { return database::fts::search_fts(q, limit); });
  json::array list;
  json::object snippets;
  for (const auto& h : hits) {
    const fs::path p(h.path);
    search::DocumentSearchHit hit;
    hit.path = h.path;
    hit.name = h.filename;
    hit.parent = p.parent_path().string();
    hit.extension = search::extension_of(p);
    hit.size = h.size;
    std::int64_t ns = h.mtime_ns;
    // A stored time of 0 is replaced by the current time, so such a hit shows as modified now and
    // not in 1970.
    if (ns == 0) {
      ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    }
    hit.modified = search::iso_utc(ns);
    list.push_back(search::to_json(hit));
    // Snippets travel beside the hits, keyed by path, and the client joins the two on that path.
    snippets[h.path] = h.snippet;
  }
  co_return net::Response::json(
      json::object{{"query", q}, {"source", "fts"}, {"hits", std::move(list)}, {"snippets", std::move(snippets)}});
}

net::awaitable<net::Response> rescan_route(net::Request&) {
  const int indexed = co_await search::rescan();
  // The total is read after the rescan has finished, so it reflects what the rescan changed.
  const auto total = co_await net::offload([] { return database::fts::get_indexed_count(); });
  co_return net::Response::json(json::object{{"indexed", indexed}, {"total", total}});
}

net::awaitable<net::Response> unified_search(net::Request& req) {
  // Parameters are checked before the stream is created, so a bad one still gets an ordinary 422
  // answer.
  std::string q = text_param(req, "q", 2, 200);
  const int limit = int_param(req, "limit", 30, 1, 100);
  net::Response r = net::Response::sse(
      [q = std::move(q), limit](net::StreamWriter& out) -> net::awaitable<void> {
        co_await search::stream_unified_search(
            q, limit, [&out](std::string chunk) -> net::awaitable<bool> {
              // The result of the write goes back to the search as a bool for each chunk.
              co_return co_await out.write(chunk);
            });
      });
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("Connection", "keep-alive");
  // This header tells an nginx proxy not to buffer the answer, so events reach the client as they
  // are written.
  r.headers.set("X-Accel-Buffering", "no");
  co_return r;
}

}  // namespace

net::Router documents_router() {
  net::Router r("/api/documents");
  r.get("/preview/{filename:path}", preview);
  r.get("/download/{filename:path}", download);
  r.get("/thumbnail", thumbnail);
  r.get("/search", file_search);
  r.get("/fts", fts_route);
  r.post("/fts/rescan", rescan_route);
  // The snapshot is taken directly in the handler, without offload, so it needs to stay quick.
  r.get("/index-status", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(search::indexer_state().snapshot());
  });
  r.get("/unified-search", unified_search);
  return r;
}

}  // namespace vexo::routers
