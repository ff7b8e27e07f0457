// The cloud document library: documents, their text, collections, uploads and downloads.
//
// Files named by the model stay where they belong: read_doc compares the names listed in the
// uploads folder with the id and never builds a pattern or a path from it; download_doc keeps
// only the last component of the stored name.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "net/content_types.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/home_path.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/tools/cloud_tools.h"
#include "vexo/tools/document_read.h"
#include "vexo/tools/families.h"
#include "vexo/tools/text_files.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::families {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Turns calls about the cloud document library into client requests and readable replies. The
// table lists what the model is offered, with required arguments as a comma-separated text, and
// account_docs() binds each of its names to a coroutine. Short operations are plain functions of
// client, organisation and arguments that are handed to cloud_tool together with an argument check
// and an error prefix. Reading, uploading and downloading look up the client and word their errors
// themselves, and read_doc can also fall back to the uploads folder. Listing that folder, reading
// an upload and writing a download go through net::offload.
const std::vector<ToolSpec> kAccountDocsDefinitions = {
    {"halvo_docs_list", "Documents of the organisation's library, with the total count.",
     R"J({"limit":{"type":"integer","description":"Documents per page (default 20, at most 100)"},
        "offset":{"type":"integer","description":"Documents to skip (default 0)"},
        "search":{"type":"string","description":"Part of the title (case-insensitive)"}})J"},
    {"halvo_docs_get", "Metadata of one document.",
     R"J({"file_id":{"type":"string","description":"The document id"}})J", "file_id"},
    {"halvo_docs_read", "The extracted text of a document, page by page.",
     R"J({"file_id":{"type":"string","description":"The document id"},
        "page_num":{"type":"integer","description":"One page only (default: all pages)"}})J",
     "file_id"},
    {"read_doc", "The full text of a document attached to a chat, from the cloud or local.",
     R"J({"doc_id":{"type":"string","description":"The document id"},
        "max_chars":{"type":"integer","description":"Characters to return (default 50000)"}})J",
     "doc_id"},
    {"halvo_docs_upload", "Upload a local file to the document library.",
     R"J({"file_path":{"type":"string","description":"Absolute path of the file"}})J", "file_path"},
    {"halvo_docs_delete", "Delete a document of the library.",
     R"J({"file_id":{"type":"string","description":"The document id"}})J", "file_id"},
    {"halvo_docs_list_collections", "The document collections of the organisation."},
    {"halvo_docs_get_collection", "The documents of one collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"}})J", "collection_id"},
    {"halvo_docs_create_collection", "Create a document collection.",
     R"J({"title":{"type":"string","description":"Title"},
        "description":{"type":"string","description":"Description"}})J",
     "title"},
    {"halvo_docs_add_to_collection", "Add documents to a collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"},
        "file_ids":{"type":"array","items":{"type":"string"},"description":"The document ids"}})J",
     "collection_id,file_ids"},
    {"halvo_docs_remove_from_collection", "Remove one document from a collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"},
        "file_id":{"type":"string","description":"The document id"}})J",
     "collection_id,file_id"},
    {"halvo_docs_delete_collection", "Delete a collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"}})J", "collection_id"},
    {"download_doc", "Save a document's text as a local file.",
     R"J({"doc_id":{"type":"string","description":"The document id"},
        "destination":{"type":"string","description":"Local path (default: the download folder)"}})J",
     "doc_id"},
};

}  // namespace

namespace {

using Client = llm::CloudDbClient;
using Args = json::object;

// 200 shifted by 20 bits is 209,715,200 bytes; a file of exactly that size still passes, because
// read_upload refuses only what is larger. The refusal text there spells the limit out again, so
// the two must change together.
constexpr std::uintmax_t kMaxUploadBytes = 200u << 20;
constexpr long long kDefaultReadChars = 50000;

// Entries that are not strings, or are empty, are dropped without an error: ["a", "", 7, "b"]
// gives "a" and "b". A missing key or a value that is not an array gives an empty list, which
// needs_ids_and_files treats as missing.
std::vector<std::string> text_list(const Args& args, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* v = args.if_contains(key); v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (e.is_string() && !e.as_string().empty()) out.emplace_back(e.as_string());
    }
  }
  return out;
}

// Makes an empty text count as not given, so the client receives nullopt instead of an empty
// search or description.
std::optional<std::string> text_opt(const Args& args, std::string_view key) {
  std::string v = string_arg(args, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// Tolerates pages of an unexpected shape: one that is no object, or whose content is absent or not
// a string, counts as a page with empty text instead of failing the whole document.
std::string page_text(const json::value& page) {
  const auto* o = page.if_object();
  const auto* c = o ? o->if_contains("content") : nullptr;
  return c && c->is_string() ? std::string(c->as_string()) : std::string();
}

// The page texts joined by blank lines.
std::string joined_pages(const json::array& pages) {
  std::string out;
  // The separator depends on the position and not on the text, so an empty middle page still
  // leaves its two separators in a row.
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? "\n\n" : "") + page_text(pages[i]);
  return out;
}

// The first of the functions passed to cloud_tool; they share this signature, and those that work
// from an id alone leave the organisation unnamed. A negative offset is raised to 0, so -5 starts
// at the first document.
net::awaitable<std::string> docs_list(Client& client, const std::string& org, const Args& args) {
  const int limit = static_cast<int>(int_arg(args, "limit", 20));
  const int offset = static_cast<int>(std::max(0LL, int_arg(args, "offset", 0)));
  co_return rows_json(co_await client.docs_list_files(org, limit, offset, text_opt(args, "search")));
}

net::awaitable<std::string> docs_get(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.docs_get_file(string_arg(args, "file_id")));
}

net::awaitable<std::string> docs_delete(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.docs_delete_file(string_arg(args, "file_id")));
}

net::awaitable<std::string> docs_collections(Client& client, const std::string& org, const Args&) {
  co_return rows_json(co_await client.docs_list_collections(org));
}

net::awaitable<std::string> docs_collection(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.docs_get_collection_files(string_arg(args, "collection_id")));
}

// The title is required by the check registered in account_docs(), while an empty description is
// passed on as absent.
net::awaitable<std::string> docs_new_collection(Client& client, const std::string& org, const Args& args) {
  co_return rows_json(co_await client.docs_create_collection(org, string_arg(args, "title"),
                                                             text_opt(args, "description")));
}

// Reads file_ids with the same text_list filter that needs_ids_and_files uses, so the list that
// was checked and the list that is sent cannot differ.
net::awaitable<std::string> docs_add(Client& client, const std::string&, const Args& args) {
  co_return rows_json(
      co_await client.docs_add_to_collection(string_arg(args, "collection_id"), text_list(args, "file_ids")));
}

net::awaitable<std::string> docs_remove(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.docs_remove_from_collection(string_arg(args, "collection_id"),
                                                                  string_arg(args, "file_id")));
}

net::awaitable<std::string> docs_drop_collection(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.docs_delete_collection(string_arg(args, "collection_id")));
}

// Returns the message to show, or nullopt when there is nothing to object to. Testing the filtered
// list matters: file_ids of ["", 5] is an array with entries but holds no usable id, and is
// refused like an empty one.
std::optional<std::string> needs_ids_and_files(const Args& args) {
  if (string_arg(args, "collection_id").empty() || text_list(args, "file_ids").empty()) {
    return std::string("Missing required parameters: collection_id and file_ids");
  }
  return std::nullopt;
}

// Registered directly and not through cloud_tool, so it checks the connection and the id itself,
// in that order. Unlike read_doc it labels the pages, does not shorten the text and has no local
// fallback.
net::awaitable<std::string> docs_read(ToolContext&, const Args& args) {
  auto client = available_cloud_client();
  if (!client) co_return std::string(kCloudNotConnected);
  const std::string id = string_arg(args, "file_id");
  if (id.empty()) co_return "Missing required parameter: file_id";
  // Stays empty when page_num is absent or null, which asks the client for the whole document; a
  // number narrows the request to that page.
  std::optional<int> page;
  if (const auto* p = args.if_contains("page_num"); p && !p->is_null()) {
    page = static_cast<int>(int_arg(args, "page_num", 0));
  }
  std::string error;
  json::array pages;
  try {
    pages = co_await client->docs_get_content(id, page);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) co_return "Error reading document content: " + error;
  // An empty list is not a failure of the request, so it gets its own message, separate from the
  // error text above.
  if (pages.empty()) co_return "No content found for this document (may still be processing).";
  std::string out;
  for (const auto& p : pages) {
    const auto* o = p.if_object();
    const auto* n = o ? o->if_contains("page_num") : nullptr;
    // A page without a numeric page_num is still shown, under the heading "--- Page ? ---", so its
    // text is not lost.
    const std::string number = n && n->is_number() ? std::to_string(n->to_number<long long>()) : "?";
    // The output is empty only before the first page, because a heading is added for each one. The
    // blank line therefore lands between pages and not at the start.
    if (!out.empty()) out += "\n\n";
    out += "--- Page " + number + " ---\n\n" + page_text(p);
  }
  co_return out;
}

// An id that could name anything but one entry of the uploads folder matches nothing.
bool plain_doc_id(const std::string& id) {
  // The length 3 is needed because the last character of the set is a NUL: built from the literal
  // alone, the string would end before it and an id containing a NUL would pass.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The files directly in `dir` named "<id>.<extension>".
std::vector<fs::path> uploads_named(const fs::path& dir, const std::string& id) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. The loop then ends,
  // and the caller gets whatever was found up to that point, possibly nothing.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    // Only the last extension is split off. For the id "a1", the file "a1.pdf" matches,
    // "a1.tar.gz" does not because its stem is "a1.tar", and "a1" and "a1." are skipped for having
    // no real extension.
    if (name.has_extension() && name.stem().string() == id && name.extension() != ".") {
      // A separate error code, so that an entry whose type cannot be read is skipped without
      // ending the loop, which watches ec.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) out.push_back(it->path());
    }
  }
  return out;
}

// Tries the cloud first and the uploads folder second. A missing connection, a failed request and
// a document without pages all lead on to the local lookup, so attached files stay readable
// offline.
net::awaitable<std::string> read_doc(ToolContext& ctx, const Args& args) {
  const std::string id = halvo::text::trimmed(string_arg(args, "doc_id"));
  if (id.empty()) co_return "Error: doc_id is required.";
  const long long max_chars = int_arg(args, "max_chars", kDefaultReadChars);
  if (auto client = available_cloud_client()) {
    json::array pages;
    try {
      pages = co_await client->docs_get_content(id);
    } catch (const std::exception&) {
      // The error is dropped on purpose of the fallback: an id that belongs to a local upload may
      // well be unknown to the cloud, and the empty list sends the search on to the folder.
      pages.clear();
    }
    if (!pages.empty()) {
      std::string text = joined_pages(pages);
      // Lengths are counted in characters and not in bytes, so the cut cannot split a multi-byte
      // character and the remaining count is in the same unit as max_chars.
      const std::size_t length = utils::utf8_length(text);
      // A negative max_chars must become 0 before the cast, since as an unsigned size it would
      // turn into a huge limit. With the default of 50000, a text of 60000 characters keeps the
      // first 50000 and reports 10000 remaining.
      const std::size_t keep = static_cast<std::size_t>(std::max(0LL, max_chars));
      if (length > keep) {
        text = std::string(utils::utf8_prefix(text, keep)) + "\n\n... [truncated, " +
               std::to_string(length - keep) + " chars remaining]";
      }
      co_return text;
    }
  }
  const fs::path uploads = config::settings().KB_UPLOADS_DIR;
  std::error_code ec;
  // The id is tested before the folder is listed, and an unset folder setting skips the local
  // search altogether. The error code makes a folder that cannot be examined count as absent.
  if (plain_doc_id(id) && !uploads.empty() && fs::is_directory(uploads, ec)) {
    // The lambda borrows uploads and id by reference; both live in this coroutine until the
    // awaited work is done.
    const auto found = co_await net::offload([&] { return uploads_named(uploads, id); });
    // Two uploads such as "a1.pdf" and "a1.txt" share the id "a1". The call fails here because
    // nothing tells which one is meant.
    if (found.size() > 1) co_return "Error: Multiple files match doc_id " + id + ".";
    if (found.size() == 1) {
      // The path is the one found in the listing, and max_chars goes along unchanged, so the limit
      // for local files is applied by handle_read_document and not by the cut above.
      json::object read{{"path", found.front().string()}, {"max_chars", max_chars}};
      co_return co_await handle_read_document(ctx, read);
    }
  }
  co_return "Error: Document not found. Check that doc_id is from an attached file (Orbek or local upload).";
}

// Carries the outcome of read_upload back from the offloaded call. A non-empty error means the
// file was refused for its size and bytes was left empty.
struct UploadFile {
  std::string error;
  std::uintmax_t size = 0;
  std::string bytes;
};

// Reports in two ways: a file over the limit comes back with error set, while one that cannot be
// measured or opened throws. The caller puts the same prefix before both.
UploadFile read_upload(const fs::path& path) {
  UploadFile f;
  std::error_code ec;
  f.size = fs::file_size(path, ec);
  if (ec) throw std::system_error(ec, "Cannot read " + path.string());
  // The size is tested before the file is opened, so an oversized one is not loaded into memory. A
  // file of 314,572,800 bytes is reported as 300 MB.
  if (f.size > kMaxUploadBytes) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "File too large (%.0f MB). Max is 200MB.",
                  static_cast<double>(f.size) / (1024.0 * 1024.0));
    f.error = buf;
    return f;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  // A stream that failed to open is in a failed state without having reached the end, which is how
  // it is told apart from one read to its end.
  if (!in && !in.eof()) throw std::runtime_error("Cannot read " + path.string());
  f.bytes = std::move(buf).str();
  return f;
}

// Checks the connection, the organisation, the argument and the file in that order, so each later
// step can rely on the earlier ones, such as dereferencing org.
net::awaitable<std::string> docs_upload(ToolContext&, const Args& args) {
  auto client = available_cloud_client();
  if (!client) co_return std::string(kCloudNotConnected);
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return std::string(kNoHalvoOrganization);
  const std::string file_path = string_arg(args, "file_path");
  if (file_path.empty()) co_return "Missing required parameter: file_path";
  const fs::path path = config::expand_home(file_path);
  std::error_code ec;
  // Directories and paths that cannot be examined are answered the same way as missing files. The
  // message repeats the path as it was given, not the expanded one.
  if (!fs::is_regular_file(path, ec)) co_return "File not found: " + file_path;
  std::string error;
  try {
    auto file = co_await net::offload([&path] { return read_upload(path); });
    if (!file.error.empty()) {
      error = file.error;
    } else {
      const std::string type = net::known_content_type(path).value_or("application/octet-stream");
      // Only the file's own name is sent, not its folder. The bytes are moved because they may
      // amount to 200 MB, so file.bytes must not be used after this call.
      const auto reply = co_await client->docs_upload_file(*org, path.filename().string(),
                                                           std::move(file.bytes), type);
      co_return rows_json(reply);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return "Error uploading document: " + error;
}

std::string row_text_of(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The name a downloaded document is saved under: the last component of its stored name.
std::string download_name(const json::object& row, const std::string& id) {
  // The filename is preferred, then the title, then the id. Both kinds of slash count as
  // separators, so "reports\plan.md" and "reports/plan.md" both give "plan.md".
  std::string name = row_text_of(row, "filename");
  if (name.empty()) name = row_text_of(row, "title");
  if (name.empty()) name = id + ".txt";
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  // Tested again because the cut can leave nothing: a stored name of "reports/" ends up empty here
  // and is replaced by the id with ".txt".
  if (name.empty() || name == "." || name == "..") name = id + ".txt";
  return name;
}

// Fetches the metadata first, for the name, and the text second; nothing is written unless both
// were found. Failures of the client or of the write are left to download_doc, which turns them
// into text.
net::awaitable<std::string> download_body(Client& client, const std::string& id,
                                          const std::string& destination) {
  const auto meta = co_await client.docs_get_file(id);
  // Points into meta, so meta has to stay alive for as long as row is used.
  const json::object* row = nullptr;
  if (meta.is_array() && !meta.as_array().empty()) row = meta.as_array()[0].if_object();
  if (!row) co_return "Error: Document " + id + " not found.";
  const std::string name = download_name(*row, id);
  const auto pages = co_await client.docs_get_content(id);
  if (pages.empty()) co_return "Error: No content found for document " + id + " (may still be processing).";
  const std::string content = joined_pages(pages);
  fs::path target;
  std::error_code ec;
  if (!destination.empty()) {
    target = config::expand_home(destination);
    // An existing directory receives the file under its stored name. Another destination is taken
    // as the full path of the file, and the stored name then appears only in the reply.
    if (fs::is_directory(target, ec)) target /= name;
  } else {
    target = config::home_folder() / "Documents" / "Vexo Downloads" / name;
  }
  co_await net::offload([&] { write_replacing(target, content); });
  co_return "\xE2\x9C\x85 Document downloaded: `" + target.string() + "`\n**Filename:** " + name +
      "\n**Size:** " + std::to_string(utils::utf8_length(content)) + " chars";
}

net::awaitable<std::string> download_doc(ToolContext&, const Args& args) {
  const std::string id = halvo::text::trimmed(string_arg(args, "doc_id"));
  if (id.empty()) co_return "Error: doc_id is required.";
  auto client = available_cloud_client();
  if (!client) co_return std::string(kCloudNotConnected);
  std::string error;
  try {
    // Awaiting inside the try block is what lets the handler below catch errors thrown while
    // download_body runs.
    co_return co_await download_body(*client, id, string_arg(args, "destination"));
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return "Error downloading document: " + error;
}

}  // namespace

// The three entries given kNoHalvoOrganization are those whose functions use the organisation; the
// other wrapped ones work from ids and pass an empty text. A new tool needs its name both here and
// in the definitions table.
Family account_docs() {
  const auto need = [](std::string_view key) {
    return require_texts({key}, "Missing required parameter: " + std::string(key));
  };
  HandlerMap h;
  h["halvo_docs_list"] = {cloud_tool({kNoHalvoOrganization, "Error listing documents", {}, docs_list})};
  h["halvo_docs_get"] = {cloud_tool({"", "Error getting document", need("file_id"), docs_get})};
  h["halvo_docs_read"] = {docs_read};
  h["read_doc"] = {read_doc};
  h["halvo_docs_upload"] = {docs_upload};
  h["halvo_docs_delete"] = {cloud_tool({"", "Error deleting document", need("file_id"), docs_delete})};
  h["halvo_docs_list_collections"] = {
      cloud_tool({kNoHalvoOrganization, "Error listing collections", {}, docs_collections})};
  h["halvo_docs_get_collection"] = {
      cloud_tool({"", "Error getting collection", need("collection_id"), docs_collection})};
  h["halvo_docs_create_collection"] = {
      cloud_tool({kNoHalvoOrganization, "Error creating collection", need("title"), docs_new_collection})};
  h["halvo_docs_add_to_collection"] = {
      cloud_tool({"", "Error adding to collection", needs_ids_and_files, docs_add})};
  h["halvo_docs_remove_from_collection"] = {cloud_tool(
      {"", "Error removing from collection",
       require_texts({"collection_id", "file_id"}, "Missing required parameters: collection_id and file_id"),
       docs_remove})};
  h["halvo_docs_delete_collection"] = {
      cloud_tool({"", "Error deleting collection", need("collection_id"), docs_drop_collection})};
  h["download_doc"] = {download_doc};
  // The family holds a pointer to the table, which is valid for the whole run because the table is
  // a namespace-level constant.
  return Family{"account_docs", &kAccountDocsDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
