// The cloud document library: list, search, read, upload, reprocess and delete the documents the
// maker's cloud keeps for the organisation, and manage their collections. Files uploaded from the
// browser also keep a local copy in KB_UPLOADS_DIR, named by the cloud's document id, for the
// local document readers.
#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "net/content_types.h"
#include "net/form_data.h"
#include "net/log_text.h"
#include "net/multipart.h"
#include "net/runtime.h"
#include "net/url.h"
#include "net/validate.h"
#include "vexo/config/settings.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/postgrest_filters.h"
#include "vexo/llm/proxy.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/vector_store.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/body_view.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kNoOrganisation = "No Halvo organization found";
constexpr std::chrono::seconds kReprocessTimeout{30};
// An uploaded file may be this large; the request around it a little larger (the form's
// boundaries, part headers and the origin field). Larger answers 413.
constexpr std::size_t kMaxDocUploadBytes = 200u << 20;
// In numbers, 209,715,200 bytes for the file plus 65,536 for the rest, 209,780,736 in all. The
// larger bound applies to the request as the route receives it, the smaller one to the file part
// once the form has been parsed.
constexpr std::size_t kMaxDocUploadRequestBytes = kMaxDocUploadBytes + (64u << 10);

// `connected` tells the two empty cases apart: false when there is no usable client, true when
// there is one but no organisation was found or the listing failed. `total_count` is null because
// the number is unknown, not zero.
json::object empty_listing(bool connected) {
  return {{"files", json::array{}}, {"connected", connected}, {"total_count", nullptr}};
}

// The process's client when it can reach the cloud, else nothing.
std::shared_ptr<llm::CloudDbClient> connected_client() {
  // The routes that list or search use this and answer an empty result when it gives nothing; the
  // others call `require_connected` instead.
  auto client = get_cloud_db_client();
  if (!client || !client->is_available()) return nullptr;
  return client;
}

net::awaitable<std::string> require_organisation(llm::CloudDbClient& client) {
  const auto org = co_await client.get_org_id();
  // An empty id counts as none, so callers can rely on getting a usable text.
  if (!org || org->empty()) throw net::HttpError(503, kNoOrganisation);
  co_return *org;
}

// Missing, null, an empty text and the number 0 count as empty; false, an empty array and an empty
// object do not.
bool empty_value(const json::value* v) {
  return !v || v->is_null() || (v->is_string() && v->get_string().empty()) ||
         (v->is_number() && v->to_number<double>() == 0);
}

// A document row as the interface reads it: the status as one text, a size and a file type
// always present.
json::object normalize_doc(json::object row) {
  // The status may be a plain text or an object with a `status` inside: "ready" stays as it is,
  // {"step":"upload","status":"failed"} becomes "failed", and every other shape ends as "unknown".
  std::string status = "unknown";
  if (const auto* s = row.if_contains("status")) {
    if (s->is_string()) {
      status = std::string(s->get_string());
    } else if (s->is_object()) {
      const auto* inner = s->get_object().if_contains("status");
      if (inner && inner->is_string()) status = std::string(inner->get_string());
    }
  }
  row["status"] = status;
  // Null and an empty text become the number 0 here, while a text such as "12" is left as it is.
  if (empty_value(row.if_contains("size"))) row["size"] = 0;
  const auto* type = row.if_contains("file_type");
  if (!type || type->is_null() || (type->is_string() && type->get_string().empty())) {
    row["file_type"] = "unknown";
  }
  return row;
}

// Forgiving about the shape: anything but an array gives an empty list, and elements that are not
// objects are left out, so the result can be shorter than the input.
json::array normalize_docs(const json::value& rows) {
  json::array out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows.get_array()) {
    if (r.is_object()) out.push_back(normalize_doc(r.get_object()));
  }
  return out;
}

// The 422 answer for a query text outside its length bounds.
[[noreturn]] void query_length_error(std::string_view key, const std::string& value,
                                     std::size_t min, std::size_t max) {
  // Expects a value already known to be out of bounds; whatever is not too short is reported as
  // too long. With the bounds 2 and 200, the query "a" gives "String should have at least 2
  // characters" and a `ctx` with `min_length` 2.
  const bool short_text = value.size() < min;
  const std::size_t bound = short_text ? min : max;
  json::object entry{
      {"type", short_text ? "string_too_short" : "string_too_long"},
      {"loc", json::array{"query", json::string(key)}},
      {"msg", std::string("String should have ") + (short_text ? "at least " : "at most ") +
                  std::to_string(bound) + (bound == 1 ? " character" : " characters")},
      {"input", value},
      {"ctx", json::object{{short_text ? "min_length" : "max_length", bound}}}};
  throw net::HttpError(422, json::value(json::array{std::move(entry)}));
}

// The texts of a list field of a checked body (422 for an element of another type).
std::vector<std::string> string_list(const json::object& body, std::string_view field) {
  // Has to come first: it turns a wrong element into a 422, whereas `as_string` below would throw
  // an error of the JSON library.
  check_string_list(body, field);
  std::vector<std::string> out;
  for (const auto& v : body.at(field).as_array()) out.emplace_back(v.as_string());
  return out;
}

// The status a reprocessed document starts from until the cloud reports its own.
json::value reprocess_reset() {
  // The nested shape is one that `normalize_doc` reads, so a document that has been reset is
  // listed with the status "failed".
  return json::object{{"status", json::object{{"step", "upload"},
                                              {"status", "failed"},
                                              {"progress", 0},
                                              {"message", "reprocess requested"}}}};
}

// Limits a PostgREST call to the row with this id. A patch sent without a filter would change all
// the rows it can reach.
llm::Query id_filter(const std::string& id) { return {{"id", llm::filters::eq(id)}}; }

// ---- Upload ----

// The lower-cased extension of a file name (".pdf"), empty without one.
std::string filename_extension(const std::string& filename) {
  // Examples: "Report.PDF" gives ".pdf", "a.tar.gz" gives ".gz", and "notes" and ".env" give
  // nothing, because a dot at the start does not begin an extension.
  const std::string base = fs::path(filename).filename().string();
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = base.substr(dot);
  // The parameter is an `unsigned char` because `std::tolower` is undefined for negative values,
  // which bytes above 127 can be in a plain `char`.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The local copy's name for a document, or nothing when the cloud's id or the file's extension
// cannot safely name a file in the uploads folder.
std::optional<std::string> local_copy_name(const std::string& file_id, const std::string& filename) {
  // The id may hold neither a dot nor a slash, so the name cannot lead out of the folder. The id
  // "ab-12" with "Plan.PDF" gives "ab-12.pdf"; the id "a/b" or a file called "notes" gives
  // nothing.
  static const std::regex kId("^[A-Za-z0-9_-]{1,128}$");
  static const std::regex kExt("^\\.[a-z0-9]{1,10}$");
  const std::string ext = filename_extension(filename);
  if (ext.empty() || !std::regex_match(file_id, kId) || !std::regex_match(ext, kExt)) {
    return std::nullopt;
  }
  return file_id + ext;
}

// The uploaded bytes on disk beside the future local copy, so that the upload streams from the
// file and the copy is a rename. Nothing when the folder cannot be written.
std::optional<fs::path> stage_upload(std::string_view data) {
  try {
    const fs::path dir = config::settings().KB_UPLOADS_DIR;
    fs::create_directories(dir);
    // The leading dot keeps staged files apart from finished copies, whose names cannot begin with
    // one, and the fresh UUID keeps simultaneous uploads apart from each other.
    const fs::path staged = dir / ("." + new_uuid4() + ".upload");
    std::FILE* f = std::fopen(staged.c_str(), "wb");
    if (!f) return std::nullopt;
    // An upload of zero bytes counts as written, since 0 equals 0, and is staged as an empty file.
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // `fclose` stands first so that it runs even after a short write. Its result counts as well:
    // buffered bytes may reach the disk only here, so a full disk can show up at this point. A
    // partial file is removed, not handed on.
    if (std::fclose(f) != 0 || !ok) {
      std::error_code ec;
      fs::remove(staged, ec);
      return std::nullopt;
    }
    return staged;
  } catch (const std::exception& e) {
    spdlog::debug("Could not stage the upload: {}", e.what());
    return std::nullopt;
  }
}

// Keeps the staged file as the document's local copy, or drops it when the name rule refuses.
void keep_local_copy(const fs::path& staged, const std::string& file_id,
                     const std::string& filename) {
  std::error_code ec;
  if (const auto name = local_copy_name(file_id, filename)) {
    // An existing copy of the same name is replaced, as happens when a document the cloud already
    // has is uploaded again.
    fs::rename(staged, staged.parent_path() / *name, ec);
    if (!ec) return;
    spdlog::debug("Could not keep the local copy of {}: {}", net::log_safe(filename), ec.message());
  }
  // Reached when the name was refused or the rename failed. Neither is reported to the caller; the
  // document then simply has no local copy.
  fs::remove(staged, ec);
}

// A refused upload: the cloud's status and answer.
class UploadRefused : public std::runtime_error {
 public:
  // `what()` has the status alone, such as "HTTP 409"; the cloud's answer stays in `body`, where
  // `duplicate_id` and `failure_text` look for it.
  UploadRefused(int status, std::string body)
      : std::runtime_error("HTTP " + std::to_string(status)), status(status), body(std::move(body)) {}
  int status;
  std::string body;
};

struct UploadSource {
  std::string filename;
  std::string content_type;
  std::optional<fs::path> file;  // the content is this file's, else `bytes`
  std::string bytes;
};

// POST <HALVO_BACKEND_URL>/files/upload with the file and the organisation, the language and
// the origin; the cloud's JSON answer. Throws UploadRefused for an error status.
net::awaitable<json::value> send_upload(std::string org, UploadSource source, std::string origin) {
  // Slashes at the end of the setting are cut so that adding "/files/upload" does not produce a
  // double slash.
  std::string base = config::settings().HALVO_BACKEND_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::vector<net::FormPart> fields{{"org_uuid", std::nullopt, "", org},
                                          {"language", std::nullopt, "", "en"},
                                          {"origin", std::nullopt, "", origin}};
  // Carries no data of its own. The content comes from the file on disk in the first branch below
  // and from `source.bytes` in the second.
  const net::FormPart file_part{"file", source.filename, source.content_type, {}};
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/files/upload";
  if (source.file) {
    // The request goes out in pieces, so a large file need not be held in memory as one more text;
    // the branch below builds the whole body instead.
    auto form = net::encode_file_form(file_part, *source.file, fields);
    req.headers.set("Content-Type", form.content_type);
    req.body_pieces = std::move(form.pieces);
  } else {
    std::vector<net::FormPart> parts = fields;
    parts.push_back(file_part);
    // Filled in after the part is in the list, so that the bytes are moved and not copied.
    parts.back().data = std::move(source.bytes);
    auto form = net::encode_form(parts);
    req.headers.set("Content-Type", form.content_type);
    req.body = std::move(form.body);
  }
  const std::string token = llm::get_halvo_auth_client().supabase_token();
  // Without a token the request goes out with no Authorization header, and a refusal by the cloud
  // then comes back as an error status.
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.timeout = llm::kDocsUploadTimeout;
  const auto res = co_await net::http_client().fetch(std::move(req));
  // A 409 for a document that already exists is thrown like any other refusal; it is up to the
  // caller to tell it apart.
  if (!res.ok()) throw UploadRefused(res.status, res.body);
  co_return res.json();
}

// The id of an existing document that a 409 answer names, else empty.
std::string duplicate_id(const UploadRefused& e) {
  // From a 409 with {"detail":{"file_id":"abc"}} the result is "abc". A body that is no JSON or
  // has another shape gives an empty id, and the caller then treats the refusal as an ordinary
  // failure.
  if (e.status != 409) return {};
  try {
    const auto body = net::parse_json_body(e.body);
    const auto* detail = body.is_object() ? body.get_object().if_contains("detail") : nullptr;
    if (detail && detail->is_object())
      return llm::cloud_json::text(detail->get_object(), "file_id");
  } catch (const std::exception&) {
  }
  return {};
}

std::string new_file_id(const json::value& answer) {
  // `file_id` goes before `id`. The result is empty when the answer has neither or is not an
  // object, and the caller has to check for that.
  if (!answer.is_object()) return {};
  const auto& o = answer.get_object();
  std::string id = llm::cloud_json::text(o, "file_id");
  return id.empty() ? llm::cloud_json::text(o, "id") : id;
}

// Content types of the documents the library takes, by extension.
std::string guess_document_type(const std::string& filename) {
  return net::known_content_type(filename).value_or("application/octet-stream");
}

// Holds one of three outcomes: `refused` with the sandbox's text, `refusal` alone for a file that
// was not found, or an empty `refusal` when `path` can be used. Testing `refusal` for empty is
// therefore enough to know whether the file may be read.
struct LocalFile {
  fs::path path;
  std::string refusal;  // the sandbox's message, or "File not found"
  bool refused = false;
};

// A path sent by the user checked against the sandbox: relative paths are taken below
// DOCUMENTS_DIR.
LocalFile check_local_file(const std::string& sent) {
  fs::path p(sent);
  // "notes/a.pdf" becomes DOCUMENTS_DIR/notes/a.pdf, while an absolute path is taken as sent.
  // Either way the joined path goes through the sandbox check next, so parts such as ".." are
  // judged there.
  if (p.is_relative()) p = config::settings().DOCUMENTS_DIR / p;
  LocalFile out;
  try {
    // From here on the path returned by the check is used, not the text the user sent.
    out.path = security::validate_path(p.string());
  } catch (const security::SandboxViolation& e) {
    out.refused = true;
    out.refusal = e.what();
    return out;
  }
  std::error_code ec;
  // With the error code argument, a path that cannot be examined counts as not found and does not
  // throw.
  if (!fs::is_regular_file(out.path, ec)) out.refusal = "File not found";
  return out;
}

// The cloud's answer to the upload of one local file; throws UploadRefused or a transport error.
net::awaitable<json::value> upload_local_file(const std::string& org, const fs::path& path) {
  UploadSource source;
  source.filename = path.filename().string();
  source.content_type = guess_document_type(source.filename);
  // The user's own file is streamed from where it lies; nothing is staged and no local copy is
  // made.
  source.file = path;
  std::string org_id = org;
  std::string origin = "docs";
  co_return co_await send_upload(std::move(org_id), std::move(source), std::move(origin));
}

std::string failure_text(const std::exception& e) {
  // Prefers what the cloud said, cut to 200 bytes. A refusal with an empty body falls back to the
  // text "HTTP 500" or whichever status it was.
  if (const auto* refused = dynamic_cast<const UploadRefused*>(&e)) {
    return refused->body.empty() ? refused->what() : refused->body.substr(0, 200);
  }
  return e.what();
}

// ---- Search ----

net::awaitable<json::array> title_hits(llm::CloudDbClient& client, std::string org, std::string q,
                                       int limit) {
  // A failure is logged and gives an empty list, so the other half of the search can still answer.
  json::array out;
  try {
    const auto listed = co_await client.docs_list_files(std::move(org), limit, 0, std::move(q));
    for (auto& doc : normalize_docs(listed.at("files"))) {
      auto& o = doc.as_object();
      o["source"] = "title";
      // A fixed score that puts title matches ahead of semantic hits whose similarity is lower.
      o["score"] = 1.0;
      out.push_back(std::move(doc));
    }
  } catch (const std::exception& e) {
    spdlog::warn("Title search failed: {}", e.what());
    out.clear();
  }
  co_return out;
}

net::awaitable<json::array> vector_hits(llm::CloudDbClient& client, std::string org, std::string q,
                                        int limit) {
  json::array out;
  try {
    auto vector = co_await memory::embed_query(std::move(q));
    // A zero vector has no direction, so nothing can be ranked by its similarity to it.
    if (memory::is_zero_vector(vector)) co_return out;
    // The ids confine the search to the organisation's own documents. With none there is nothing
    // to search among, and the call below is not made.
    auto ids = co_await client.docs_list_file_ids(std::move(org));
    if (ids.empty()) co_return out;
    // This answers with chunks, not documents. Several chunks of one document fold into a single
    // hit below, so there can be fewer hits than `limit`.
    const auto chunks =
        co_await client.docs_vector_search(std::move(vector), std::move(ids), 0.3, limit);
    std::set<std::string> seen;
    for (const auto& c : chunks) {
      if (!c.is_object()) continue;
      const auto& chunk = c.get_object();
      const std::string id = llm::cloud_json::text(chunk, "file_id");
      // The first chunk of each document in the cloud's order is kept: chunks of the documents A,
      // A, B give two hits, and the second A is dropped.
      if (!seen.insert(id).second) continue;
      const auto* sim = chunk.if_contains("similarity");
      const double similarity = sim && sim->is_number() ? sim->to_number<double>() : 0.0;
      out.push_back(json::object{{"id", id},
                                 {"chunk_content", llm::cloud_json::text(chunk, "content").substr(0, 200)},
                                 {"similarity", similarity},
                                 {"source", "semantic"},
                                 {"score", similarity}});
    }
  } catch (const std::exception& e) {
    spdlog::warn("Vector search failed: {}", e.what());
    // Hits gathered before the failure are dropped too, so the list is either complete or empty.
    out.clear();
  }
  co_return out;
}

// Expects an object, which holds for the merged hits. A missing or non-numeric score sorts as 0.
double score_of(const json::value& v) {
  const auto* s = v.as_object().if_contains("score");
  return s && s->is_number() ? s->to_number<double>() : 0.0;
}

}  // namespace

// The fixed paths `/search` and `/collections` are registered ahead of `/{file_id}`, a pattern
// that fits them as well, so keep new fixed paths above it. Listing and searching answer with an
// empty result when the cloud cannot be used, while the other routes end in an error.
net::Router docs_router() {
  net::Router r("/api/halvo/docs");

  r.get("/", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto limit = net::query_int(req, "limit", 20);
    const auto offset = net::query_int(req, "offset", 0);
    auto search = net::query_string(req, "search");
    auto client = connected_client();
    if (!client) co_return net::Response::json(empty_listing(false));
    try {
      const auto org = co_await client->get_org_id();
      if (!org || org->empty()) co_return net::Response::json(empty_listing(true));
      std::string org_id = *org;
      auto listed = co_await client->docs_list_files(std::move(org_id), static_cast<int>(limit),
                                                     static_cast<int>(offset), std::move(search));
      co_return net::Response::json({{"files", normalize_docs(listed.at("files"))},
                                     {"connected", true},
                                     {"total_count", listed.at("total_count")}});
    } catch (const std::exception& e) {
      spdlog::warn("Failed to fetch Halvo docs: {}", e.what());
    }
    // Reached only after a failure was logged, so the interface gets an empty list and not an
    // error status.
    co_return net::Response::json(empty_listing(true));
  });

  r.get("/search", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string q = net::query_required(req, "q");
    // Checked before the client is looked up, so a query of the wrong length is refused even
    // without a connection.
    if (q.size() < 2 || q.size() > 200) query_length_error("q", q, 2, 200);
    // The limit is passed as text through the same checker as the request bodies, which supplies
    // the default of 20 and the range from 1 to 50.
    json::object raw;
    if (auto l = net::query_string(req, "limit")) raw["limit"] = *l;
    const auto checked = net::validate_object(
        raw, {{"limit", net::FieldType::Int, false, 20, false, 1, 50}}, "query");
    const int limit = static_cast<int>(checked.at("limit").to_number<std::int64_t>());
    auto client = connected_client();
    if (!client) co_return net::Response::json({{"results", json::array{}}, {"connected", false}});
    std::string org;
    try {
      const auto found = co_await client->get_org_id();
      // Thrown into the catch just below, so a missing organisation and a failed lookup share one
      // log line and one empty answer.
      if (!found || found->empty()) throw std::runtime_error("no organisation");
      org = *found;
    } catch (const std::exception& e) {
      spdlog::warn("Semantic search: failed to get org_id: {}", e.what());
      co_return net::Response::json({{"results", json::array{}}, {"connected", true}});
    }
    // Both searches take their texts by value, so `org` and `q` remain usable for the second call.
    auto titles = co_await title_hits(*client, org, q, limit);
    auto vectors = co_await vector_hits(*client, org, q, limit);
    json::array merged;
    std::set<std::string> taken;
    // The titles go first, so a document found both ways keeps its title hit with score 1.0 and
    // its semantic hit is dropped. Hits without an id are left out.
    for (auto* list : {&titles, &vectors}) {
      for (auto& hit : *list) {
        const std::string id = llm::cloud_json::text(hit.as_object(), "id");
        if (id.empty() || !taken.insert(id).second) continue;
        merged.push_back(std::move(hit));
      }
    }
    // Stable, so hits with equal scores stay in the order of the merge. A title hit at 1.0 is
    // followed by semantic hits at 0.82 and 0.45.
    std::stable_sort(merged.begin(), merged.end(), [](const json::value& a, const json::value& b) {
      return score_of(a) > score_of(b);
    });
    // Cut only after sorting. Each list may bring up to `limit` hits, so with 20 as many as 40 are
    // merged and the best 20 remain.
    if (merged.size() > static_cast<std::size_t>(limit)) merged.resize(limit);
    co_return net::Response::json({{"results", std::move(merged)}, {"connected", true}});
  });

  r.get("/collections", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = connected_client();
    if (!client) co_return net::Response::json({{"collections", json::array{}}, {"connected", false}});
    try {
      const auto org = co_await client->get_org_id();
      // Without an organisation the code falls through to the same empty answer that follows a
      // failure.
      if (org && !org->empty()) {
        std::string org_id = *org;
        auto rows = co_await client->docs_list_collections(std::move(org_id));
        co_return net::Response::json({{"collections", std::move(rows)}, {"connected", true}});
      }
    } catch (const std::exception& e) {
      spdlog::warn("Failed to fetch collections: {}", e.what());
    }
    co_return net::Response::json({{"collections", json::array{}}, {"connected", true}});
  });

  r.post("/collections", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"title", net::FieldType::String, true},
                                               {"description", net::FieldType::String}});
    auto client = require_connected();
    std::string org = co_await require_organisation(*client);
    std::string title(body.at("title").as_string());
    std::optional<std::string> description;
    // Relies on the checked body holding the key even when the field was not sent, as `at` throws
    // for a missing one. Any value but a text means no description.
    if (body.at("description").is_string()) description = std::string(body.at("description").as_string());
    auto row = co_await client->docs_create_collection(std::move(org), std::move(title),
                                                       std::move(description));
    co_return net::Response::json(std::move(row));
  });

  r.get("/collections/{collection_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    auto rows = co_await client->docs_get_collection_files(req.path_param("collection_id"));
    co_return net::Response::json({{"files", std::move(rows)}});
  });

  r.del("/collections/{collection_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    auto rows = co_await client->docs_delete_collection(req.path_param("collection_id"));
    co_return net::Response::json(json::value(std::move(rows)));
  });

  r.post("/collections/{collection_id}/files", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"file_ids", net::FieldType::Array, true}});
    // Checked before the client is needed, so a malformed list gets its 422 even without a
    // connection.
    std::vector<std::string> ids = string_list(body, "file_ids");
    auto client = require_connected();
    auto rows = co_await client->docs_add_to_collection(req.path_param("collection_id"), std::move(ids));
    co_return net::Response::json(json::value(std::move(rows)));
  });

  r.del("/collections/{collection_id}/files/{file_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    auto rows = co_await client->docs_remove_from_collection(req.path_param("collection_id"),
                                                             req.path_param("file_id"));
    co_return net::Response::json(json::value(std::move(rows)));
  });

  r.post("/upload", [](net::Request& req) -> net::awaitable<net::Response> {
     auto client = require_connected();
     const std::string org = co_await require_organisation(*client);
     const std::string content_type(req.header("Content-Type").value_or(""));
     // Opening and parsing a body of up to 200 MB runs off the event loop, so other requests go on
     // meanwhile. `body` lives until the handler ends because the parts are parsed from its view.
     auto body = co_await net::offload([&req] { return std::make_shared<BodyView>(req); });
     auto parts = co_await net::offload(
         [&body, &content_type] { return net::parse_multipart(content_type, body->view()); });
     const net::MultipartPart* file = net::find_part(parts, "file");
     // A part named "file" but without a file name is an ordinary form field and counts as
     // missing. An empty file name is accepted and replaced below.
     if (!file || !file->filename) missing_form_file();
     if (file->data.size() > kMaxDocUploadBytes)
       throw net::HttpError(413, "File too large (max 200 MB)");
     std::string origin = "chat";
     // A part that carries a file name is not taken as the origin, and the default stays.
     if (const auto* o = net::find_part(parts, "origin"); o && !o->filename) origin = std::string(o->data);
     UploadSource source;
     // The substitute "upload" has no extension, so such a document reaches the cloud but gets no
     // local copy.
     source.filename = file->filename->empty() ? "upload" : *file->filename;
     source.content_type = file->content_type.empty() ? "application/octet-stream" : file->content_type;
     const std::string_view data = file->data;
     source.file = co_await net::offload([data] { return stage_upload(data); });
     // When staging fails, the upload goes on from memory and there is no local copy at the end.
     if (!source.file) source.bytes = std::string(data);
     // Copied, like the file name, before `source` is moved into the upload; the cleanup and the
     // local copy still need both afterwards.
     const std::optional<fs::path> staged = source.file;
     const std::string filename = source.filename;
     // Every way out before `keep_local_copy` has to call this, or the staged file stays in the
     // uploads folder.
     const auto drop_staged = [&staged] {
       std::error_code ec;
       if (staged) fs::remove(*staged, ec);
     };

     std::string file_id;
     try {
       std::string org_id = org;
       const auto answer = co_await send_upload(std::move(org_id), std::move(source), std::move(origin));
       file_id = new_file_id(answer);
     } catch (const UploadRefused& e) {
       // A duplicate is no failure here: the id of the existing document is answered as if it had
       // just been uploaded, and the local copy is kept under that id.
       file_id = duplicate_id(e);
       if (file_id.empty()) {
         drop_staged();
         spdlog::error("Orbek upload failed for {}: {}", net::log_safe(filename), failure_text(e));
         throw net::HttpError(502, "Orbek upload failed: " + failure_text(e));
       }
     } catch (const net::HttpError&) {
       // Caught ahead of the general case so that the error keeps its own status and does not
       // become a 502.
       drop_staged();
       throw;
     } catch (const std::exception& e) {
       drop_staged();
       spdlog::error("Orbek upload failed for {}: {}", net::log_safe(filename), e.what());
       throw net::HttpError(502, std::string("Orbek upload failed: ") + e.what());
     }
     // The cloud accepted the file but named no id. Without one there is nothing to answer and no
     // name for the local copy.
     if (file_id.empty()) {
       drop_staged();
       spdlog::warn("Orbek upload of {} answered no file id", net::log_safe(filename));
       throw net::HttpError(502, "Upload succeeded but no file_id returned");
     }
     if (staged) {
       // The captures by reference hold because the work is awaited here. A copy that cannot be
       // kept does not fail the request, as the cloud already has the document.
       co_await net::offload([&] { keep_local_copy(*staged, file_id, filename); });
     }
     co_return net::Response::json({{"file_id", file_id}, {"filename", filename}});
   }).body(kMaxDocUploadRequestBytes, true);

  r.post("/upload-local", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"file_path", net::FieldType::String, true}});
    auto client = require_connected();
    const std::string org = co_await require_organisation(*client);
    const std::string sent(body.at("file_path").as_string());
    const LocalFile local = co_await net::offload([&sent] { return check_local_file(sent); });
    // The order matters: a refused path has a `refusal` text too, so testing the text first would
    // turn the 403 into a 400.
    if (local.refused) throw net::HttpError(403, local.refusal);
    if (!local.refusal.empty()) throw net::HttpError(400, "File not found: " + sent);
    try {
      // The cloud's answer is passed on unchanged. Unlike in `/upload`, a 409 for an existing
      // document is reported as a failure with 502.
      co_return net::Response::json(co_await upload_local_file(org, local.path));
    } catch (const std::exception& e) {
      spdlog::error("Upload to Orbek failed for {}: {}", net::log_safe(local.path.filename().string()), failure_text(e));
      throw net::HttpError(502, "Orbek upload failed: " + failure_text(e));
    }
  });

  r.post("/upload-batch", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"file_paths", net::FieldType::Array, true}});
    // One element that is not a text refuses the whole request before any file has been sent.
    const std::vector<std::string> paths = string_list(body, "file_paths");
    auto client = require_connected();
    const std::string org = co_await require_organisation(*client);
    json::array uploaded;
    json::array errors;
    // The files go one at a time, and a failure is recorded without ending the loop. With three
    // paths of which the second is refused, `uploaded` has two entries and `errors` one, and the
    // answer is still a normal one.
    for (const auto& sent : paths) {
      const LocalFile local = co_await net::offload([&sent] { return check_local_file(sent); });
      // Covers both a path the sandbox refused and a file that was not found, since each sets this
      // text.
      if (!local.refusal.empty()) {
        errors.push_back(json::object{{"file_path", sent}, {"error", local.refusal}});
        continue;
      }
      try {
        uploaded.push_back(co_await upload_local_file(org, local.path));
      } catch (const std::exception& e) {
        spdlog::error("Upload to Orbek failed for {}: {}", net::log_safe(local.path.filename().string()), failure_text(e));
        errors.push_back(json::object{{"file_path", sent}, {"error", failure_text(e)}});
      }
    }
    co_return net::Response::json({{"uploaded", std::move(uploaded)}, {"errors", std::move(errors)}});
  });

  r.get("/{file_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const auto found = co_await client->docs_get_file(req.path_param("file_id"));
    // The cloud may answer with a list of rows or with a single object. The first row is used, and
    // an empty list means there is no such document.
    if (found.is_array()) {
      const auto& rows = found.get_array();
      if (rows.empty() || !rows.front().is_object()) throw net::HttpError(404, "Document not found");
      co_return net::Response::json(normalize_doc(rows.front().get_object()));
    }
    if (!found.is_object()) throw net::HttpError(404, "Document not found");
    co_return net::Response::json(normalize_doc(found.get_object()));
  });

  r.get("/{file_id}/content", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto page = net::query_int(req, "page_num");
    // Stays empty when no page was asked for, so the call can tell "no page given" from page 0.
    std::optional<int> page_num;
    if (page) page_num = static_cast<int>(*page);
    auto client = require_connected();
    auto pages = co_await client->docs_get_content(req.path_param("file_id"), page_num);
    co_return net::Response::json({{"pages", std::move(pages)}});
  });

  r.post("/{file_id}/reprocess", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const std::string id = req.path_param("file_id");
    try {
      // Comes before the request for reprocessing; done afterwards, it could overwrite a state the
      // cloud has already reported. It is a courtesy to the display, so its failure is logged and
      // the request goes on.
      co_await client->_sb_patch("/rest/v1/app_docs2_files", reprocess_reset(), id_filter(id));
    } catch (const std::exception& e) {
      spdlog::warn("reprocess_doc: pre-reset failed for {}: {}", net::log_safe(id), e.what());
    }
    std::string base = config::settings().HALVO_BACKEND_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    net::ClientRequest call;
    call.method = "POST";
    // The id is encoded so that a slash or a question mark in it stays within this one path
    // segment.
    call.url = base + "/files/reprocess/" + net::url_encode(id);
    const std::string token = llm::get_halvo_auth_client().supabase_token();
    if (!token.empty()) call.headers.set("Authorization", "Bearer " + token);
    call.timeout = kReprocessTimeout;
    call.max_redirects = 5;
    const auto res = co_await net::http_client().fetch(std::move(call));
    // Answered as 502, whatever the cloud's status was, with at most 200 bytes of its text.
    if (res.status >= 400) {
      spdlog::error("Orbek reprocess failed for {}: HTTP {}", net::log_safe(id), res.status);
      throw net::HttpError(502, "Orbek reprocess failed: " + res.body.substr(0, 200));
    }
    spdlog::info("Reprocess requested for document {}", net::log_safe(id));
    // An empty body is answered as null, because parsing it as JSON would fail although the cloud
    // accepted the request.
    co_return net::Response::json(res.body.empty() ? json::value(nullptr) : res.json());
  });

  r.del("/{file_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    auto rows = co_await client->docs_delete_file(req.path_param("file_id"));
    co_return net::Response::json(json::value(std::move(rows)));
  });

  return r;
}

}  // namespace vexo::routers
