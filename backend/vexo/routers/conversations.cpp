// The assistant's conversations: rows of the cloud's conversation table (the cloud chat service
// writes their messages; this router creates, lists, reads, retitles and deletes them), the
// local pins of retrieval contexts, and the two chat upload routes.
#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "net/multipart.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/config/settings.h"
#include "vexo/database/conversations.h"
#include "vexo/database/settings_db.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/body_view.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kNoClient = "Supabase client is not available";
constexpr const char* kNoOrg = "No org_id available";
constexpr const char* kConversationNotFound = "Conversation not found";
constexpr const char* kContextNotFound = "Context not found";
constexpr const char* kDefaultTitle = "New conversation";
// Entries are lower case and include the dot, because allowed() compares them exactly with what
// extension_of returns. Their order is also the order shown in the refusal text.
constexpr const char* kAllowedExtensions[] = {".md",   ".csv",  ".pdf",  ".txt",
                                              ".docx", ".html", ".json", ".pptx"};
// An upload's file may be this large; the request around it a little larger (the form's
// boundaries and part headers). Larger answers 413 and stores nothing.
constexpr std::size_t kMaxConversationUploadBytes = 100u << 20;
// 100 MiB is 104857600 bytes and the allowance 65536, so a request may reach 104923136 bytes. The
// allowance lets a file of exactly the maximum size through; a file slightly above it can still
// arrive and is then refused by the size check in receive_upload.
constexpr std::size_t kMaxConversationUploadRequestBytes =
    kMaxConversationUploadBytes + (64u << 10);

// The cloud client and the organisation, or 503 with the unavailability text.
net::awaitable<std::pair<std::shared_ptr<llm::CloudDbClient>, std::string>> require_store() {
  auto client = get_cloud_db_client();
  if (!client || !client->is_available()) throw net::HttpError(503, kNoClient);
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) throw net::HttpError(503, kNoOrg);
  co_return std::pair{client, *org};
}

// Treats an absent key and an explicit null alike. The pointer leads into `o`, so it must not
// outlive that object.
const json::value* field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// Looks one level down, into the row's "options" object. Rows without options, or with something
// other than an object there, give null, so callers need only the one test. The value is returned
// as a copy.
json::value options_field(const json::object& row, std::string_view key) {
  const auto* options = field(row, "options");
  if (!options || !options->is_object()) return nullptr;
  const auto* v = options->get_object().if_contains(key);
  return v ? *v : json::value(nullptr);
}

// Emptiness applies to strings, arrays and objects. Numbers and booleans count as non-empty,
// including 0 and false.
bool non_empty(const json::value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return true;
}

// The stored messages worth showing, in stored order, in their two shapes.
json::array valid_messages(const json::value* stored) {
  json::array out;
  if (!stored || !stored->is_array()) return out;
  for (const auto& item : stored->get_array()) {
    // Stored messages are not assumed to be well formed: an entry that is no object, or has no
    // usable role, is skipped and the rest are still returned.
    if (!item.is_object()) continue;
    const auto& m = item.get_object();
    const auto* role = m.if_contains("role");
    if (!role || !role->is_string() || role->get_string().empty()) continue;
    const auto* parts = m.if_contains("parts");
    const bool has_parts = parts && parts->is_array();
    const auto* content = m.if_contains("content");
    const auto* calls = m.if_contains("tool_calls");
    const bool has_calls = calls && calls->is_array() && !calls->get_array().empty();
    // A message needs something to show: parts, text content or at least one tool call. The calls
    // count because an assistant message that only invokes tools may have null content. The role
    // "tool" is exempt, so {"role":"tool"} is kept while {"role":"assistant"} alone is dropped.
    if (!has_parts && !(content && content->is_string()) && !has_calls && role->get_string() != "tool")
      continue;
    const auto* id = m.if_contains("id");
    // A missing or non-string id becomes "", so each message returned has an id key, though not
    // necessarily a unique one.
    json::object shaped{{"id", id && id->is_string() ? *id : json::value("")}, {"role", *role}};
    // Parts take precedence: a message that has both parts and content is returned in the parts
    // shape, without its content or timestamp. An empty parts array is enough to choose this
    // shape.
    if (has_parts) {
      shaped["parts"] = *parts;
      if (const auto* meta = m.if_contains("metadata"); meta && meta->is_object() && !meta->get_object().empty())
        shaped["metadata"] = *meta;
    } else {
      // In the other shape, content and timestamp are written even when nothing was stored, as
      // null and "" respectively.
      shaped["content"] = content ? *content : json::value(nullptr);
      const auto* ts = m.if_contains("timestamp");
      shaped["timestamp"] = ts && !ts->is_null() ? *ts : json::value("");
      // These keys appear only when they hold something, so a stored "files": [] or an empty
      // "name" is left out of the answer.
      for (const char* key : {"snapshot_hash", "files", "tool_calls", "tool_call_id", "name"}) {
        if (const auto* v = m.if_contains(key); non_empty(v)) shaped[key] = *v;
      }
    }
    out.push_back(std::move(shaped));
  }
  return out;
}

// The id is taken by value so that it lives in the coroutine's frame; the offloaded lambda refers
// to it while this coroutine is suspended. The session is opened and closed within the lambda, so
// it does not cross a suspension.
net::awaitable<json::array> contexts_of(std::string conversation_id) {
  auto pins = co_await net::offload([&conversation_id] {
    auto session = database::engine().session();
    return database::pinned_contexts(session, conversation_id);
  });
  json::array out;
  for (auto& p : pins) out.push_back(json::object{{"id", p.id}, {"name", p.name}});
  co_return out;
}

// Shared by the routes that list, pin and unpin. Each reads the pins afresh, so a client always
// receives the full list as it stands after its change.
net::awaitable<net::Response> contexts_answer(std::string conversation_id) {
  json::array pins = co_await contexts_of(std::move(conversation_id));
  co_return net::Response::json({{"attached_contexts", std::move(pins)}});
}

// The extension from the file name's last dot, lower-cased; none for a name without a dot or
// one whose only dot begins it.
std::string extension_of(std::string_view name) {
  // Only the last dot counts: "Report.PDF" gives ".pdf", "data.tar.gz" gives ".gz", and ".pdf"
  // alone gives nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot));
  // tolower is undefined for negative values other than EOF, and a plain char may be negative for
  // bytes above 127, hence the cast to unsigned char first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// An empty extension matches no entry, so a file name without an extension is refused like an
// unsupported one.
bool allowed(const std::string& ext) {
  for (const char* a : kAllowedExtensions) {
    if (ext == a) return true;
  }
  return false;
}

std::string unsupported_text(const std::string& ext) {
  std::string list;
  for (const char* a : kAllowedExtensions) {
    if (!list.empty()) list += ", ";
    list += a;
  }
  return "Unsupported file type: " + ext + ". Allowed: " + list;
}

// Writes the bytes beside their final name and renames them into place, so that a reader never
// sees half a file and a failed write leaves nothing.
fs::path store_upload(std::string_view data, const std::string& file_id, const std::string& ext) {
  const fs::path dir = config::settings().KB_UPLOADS_DIR;
  fs::create_directories(dir);
  const fs::path target = fs::absolute(dir / (file_id + ext));
  // The partial file lies in the same folder as the target, which keeps the rename within one file
  // system. For id "abc" and ".pdf" it is called ".abc.pdf.part".
  const fs::path partial = dir / ("." + file_id + ext + ".part");
  try {
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write the upload");
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its own result matters too, as buffered bytes may be written out only then.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write the upload");
    fs::rename(partial, target);
  } catch (...) {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing and replacing the exception
    // that is about to be rethrown.
    fs::remove(partial, ec);
    throw;
  }
  return target;
}

// What receive_upload hands to the two upload routes. The client's file name is carried for the
// answer only: the stored file is named after file_id, with just the extension taken from the
// client.
struct StoredUpload {
  std::string file_id;
  std::optional<std::string> filename;
  std::string content_type;
  fs::path path;
  std::string bytes;  // kept only when the caller asks (the cloud copy)
};

// The form's `file`, checked and stored. An unsupported extension answers `refuse(text)`.
template <class Refuse>
net::awaitable<std::optional<StoredUpload>> receive_upload(net::Request& req, bool keep_bytes,
                                                           Refuse refuse) {
  // Named locals, because the lambdas below hold references to them while the coroutine waits.
  const std::string content_type(req.header("Content-Type").value_or(""));
  auto body = co_await net::offload([&req] { return std::make_shared<BodyView>(req); });
  auto parts = co_await net::offload(
      [&body, &content_type] { return net::parse_multipart(content_type, body->view()); });
  const net::MultipartPart* file = net::find_part(parts, "file");
  if (!file) missing_form_file();
  // A part without a file name is treated as having an empty one, so it has no extension and is
  // refused.
  const std::string ext = extension_of(file->filename.value_or(""));
  if (!allowed(ext)) {
    // `refuse` may throw, which ends the request with that error, or return, in which case the
    // caller gets nullopt. Either way this happens before anything is written to disk.
    refuse(unsupported_text(ext));
    co_return std::nullopt;
  }
  if (file->data.size() > kMaxConversationUploadBytes)
    throw net::HttpError(413, "File too large (max 100 MB)");
  StoredUpload up;
  up.file_id = new_uuid4();
  up.filename = file->filename;
  up.content_type = file->content_type;
  // Only a view of the part's bytes. `body` and `parts` remain in the coroutine's frame until it
  // ends, past both the write and the optional copy below.
  const std::string_view data = file->data;
  up.path = co_await net::offload([&] { return store_upload(data, up.file_id, ext); });
  if (keep_bytes) up.bytes = std::string(data);
  co_return up;
}

}  // namespace

net::Router conversations_router() {
  net::Router r("");

  r.get("/conversations", [](net::Request&) -> net::awaitable<net::Response> {
    auto [client, org] = co_await require_store();
    const json::array rows = co_await client->chat_list_conversations(org);
    json::array list;
    for (const auto& v : rows) {
      if (!v.is_object()) continue;
      const auto& row = v.get_object();
      // Conversations tied to a recap are left out of the list. They remain reachable by id
      // through the route that reads a single conversation.
      if (!options_field(row, "recap_id").is_null()) continue;
      // An absent or null count is shown as 0, so clients always get a value there.
      const auto* count = field(row, "message_count");
      list.push_back(json::object{{"id", member_or_null(row, "id")},
                                  {"title", member_or_null(row, "title")},
                                  {"message_count", count ? *count : json::value(0)},
                                  {"created_at", member_or_null(row, "created_at")},
                                  {"updated_at", member_or_null(row, "updated_at")},
                                  {"summary", member_or_null(row, "summary")},
                                  {"project_id", options_field(row, "project_id")}});
    }
    co_return net::Response::json({{"conversations", std::move(list)}});
  });

  r.post("/conversations", [](net::Request& req) -> net::awaitable<net::Response> {
    // The client chooses the id. The title and the activation flag have defaults that also rule
    // out null, whereas project_id and recap_id may be absent or null.
    auto body = net::validate_body(req, {{"id", net::FieldType::String, true},
                                         {"title", net::FieldType::String, false, kDefaultTitle, false},
                                         {"vexo_activated", net::FieldType::Bool, false, true, false},
                                         {"project_id", net::FieldType::String},
                                         {"recap_id", net::FieldType::String}});
    auto client = get_cloud_db_client();
    if (!client || !client->is_available()) throw net::HttpError(503, kNoClient);
    const auto org = co_await client->get_org_id();
    json::object row{{"id", body.at("id")},
                     {"title", body.at("title")},
                     {"updated_at", utc_now_iso()}};
    // The flag defaults to true, so a client that does not want activation must send false, and
    // the key is then left out of the row.
    if (body.at("vexo_activated").as_bool()) row["vexo_activated"] = true;
    json::object options;
    // Only ids that were given are stored, and options itself is left out when neither was. A
    // recap_id set here is what later hides the conversation from the list.
    for (const char* key : {"project_id", "recap_id"}) {
      if (const auto* v = field(body, key)) options[key] = *v;
    }
    if (!options.empty()) row["options"] = std::move(options);
    std::string org_id = org.value_or("");
    co_await client->chat_upsert_conversation(std::move(org_id), std::move(row));
    json::object out{{"created", true}, {"id", body.at("id")}};
    co_return net::Response::json(out);
  });

  r.get("/conversations/{conversation_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id(req.path_param("conversation_id"));
    auto client = get_cloud_db_client();
    std::optional<json::object> row;
    // Without an available client the row stays empty and the answer is 404, unlike the routes
    // that answer 503 in that case.
    if (client && client->is_available()) row = co_await client->chat_get_conversation(id);
    if (!row) throw net::HttpError(404, kConversationNotFound);
    // The pins come from the local database and are read only once the cloud has returned the
    // conversation.
    json::array pins = co_await contexts_of(id);
    json::object out{{"id", member_or_null(*row, "id")},
                     {"title", member_or_null(*row, "title")},
                     {"messages", valid_messages(row->if_contains("messages"))},
                     {"created_at", member_or_null(*row, "created_at")},
                     {"updated_at", member_or_null(*row, "updated_at")},
                     {"summary", member_or_null(*row, "summary")},
                     {"project_id", options_field(*row, "project_id")},
                     {"attached_contexts", std::move(pins)}};
    co_return net::Response::json(out);
  });

  r.get("/conversations/{conversation_id}/contexts",
        [](net::Request& req) -> net::awaitable<net::Response> {
          std::string id = req.path_param("conversation_id");
          co_return co_await contexts_answer(std::move(id));
        });

  // Pins are local, so this route needs no cloud client and does not check that the conversation
  // exists there; the only 404 is for the context.
  r.post("/conversations/{conversation_id}/contexts/{context_id}",
         [](net::Request& req) -> net::awaitable<net::Response> {
           const std::string id(req.path_param("conversation_id"));
           const std::string context(req.path_param("context_id"));
           const bool pinned = co_await net::offload([&] {
             auto session = database::engine().session();
             // The result is carried out of the lambda so that the HTTP error is raised only after
             // the session has been committed and closed.
             const bool ok = database::pin_context(session, id, context);
             session.commit();
             return ok;
           });
           if (!pinned) throw net::HttpError(404, kContextNotFound);
           co_return co_await contexts_answer(id);
         });

  r.del("/conversations/{conversation_id}/contexts/{context_id}",
        [](net::Request& req) -> net::awaitable<net::Response> {
          const std::string id(req.path_param("conversation_id"));
          const std::string context(req.path_param("context_id"));
          // Nothing is reported about whether a pin was there; the client learns the outcome from
          // the list that follows.
          co_await net::offload([&] {
            auto session = database::engine().session();
            database::unpin_context(session, id, context);
            session.commit();
          });
          co_return co_await contexts_answer(id);
        });

  r.patch("/conversations/{conversation_id}/title",
          [](net::Request& req) -> net::awaitable<net::Response> {
            auto body = net::validate_body(req, {{"title", net::FieldType::String, true}});
            const std::string id(req.path_param("conversation_id"));
            auto [client, org] = co_await require_store();
            // Sends the title and a new updated_at only, with no messages, summary or options in
            // the row.
            json::object row{{"id", id}, {"title", body.at("title")}, {"updated_at", utc_now_iso()}};
            co_await client->chat_upsert_conversation(org, std::move(row));
            co_return net::Response::json({{"updated", true}, {"id", id}, {"title", body.at("title")}});
          });

  r.del("/conversations/{conversation_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id(req.path_param("conversation_id"));
    auto client = get_cloud_db_client();
    if (!client || !client->is_available()) throw net::HttpError(503, kNoClient);
    // The cloud row goes first. When nothing was deleted the route answers 404 and leaves the
    // local pins alone; they are cleared only after a confirmed deletion.
    const json::array deleted = co_await client->chat_delete_conversation(id);
    if (deleted.empty()) throw net::HttpError(404, kConversationNotFound);
    co_await net::offload([&id] {
      auto session = database::engine().session();
      database::unpin_all_contexts(session, id);
      session.commit();
    });
    co_return net::Response::json({{"deleted", id}});
  });

  r.del("/conversations", [](net::Request&) -> net::awaitable<net::Response> {
    auto client = get_cloud_db_client();
    std::size_t count = 0;
    // A missing client or organisation is not an error here: the count stays 0 and the request
    // succeeds.
    if (client && client->is_available()) {
      const auto org = co_await client->get_org_id();
      if (org && !org->empty()) count = (co_await client->chat_delete_all_conversations(*org)).size();
    }
    co_return net::Response::json({{"deleted_count", count}});
  });

  r.post("/chat/upload", [](net::Request& req) -> net::awaitable<net::Response> {
     // The callback stores the refusal text and returns, so an unsupported type is answered as a
     // normal response with an "error" key. The document route below turns the same text into a
     // 400. An empty `up` means that the callback ran, so `refusal` is set.
     std::optional<std::string> refusal;
     auto up = co_await receive_upload(req, false, [&](std::string text) { refusal = std::move(text); });
     if (!up) co_return net::Response::json({{"error", *refusal}});
     co_return net::Response::json({{"file_id", up->file_id},
                                    {"filename", up->filename ? json::value(*up->filename) : json::value(nullptr)},
                                    {"file_path", up->path.string()}});
   }).body(kMaxConversationUploadRequestBytes, true);

  r.post("/chat/upload-document", [](net::Request& req) -> net::awaitable<net::Response> {
     // The bytes are kept in memory because the cloud copy needs them after the form is gone. The
     // callback throws, so once this line has passed, `up` holds a value.
     auto up = co_await receive_upload(req, true, [](std::string text) { throw net::HttpError(400, text); });
     const std::string name = up->filename && !up->filename->empty() ? *up->filename : "upload";
     // By now the file is stored locally, and the cloud copy is an extra. With no client or
     // organisation it is skipped, and a failure is only logged, so the client gets the same
     // answer in each case.
     try {
       auto client = get_cloud_db_client();
       if (client && client->is_available()) {
         const auto org = co_await client->get_org_id();
         if (org && !org->empty()) {
           // Arguments as named values: temporaries inside a co_await are not safe with g++ 12.
           std::string type = up->content_type.empty() ? "application/octet-stream" : up->content_type;
           std::string org_id = *org;
           std::string origin = "chat";
           // Moves the bytes out, which avoids a second copy of up to 100 MiB. After this only the
           // id, name and path of the upload are used.
           co_await client->docs_upload_file(std::move(org_id), name, std::move(up->bytes),
                                             std::move(type), std::move(origin));
         }
       }
     } catch (const std::exception& e) {
       spdlog::debug("Orbek upload (best-effort): {}", e.what());
     }
     co_return net::Response::json({{"file_id", up->file_id}, {"filename", name}, {"file_path", up->path.string()}});
   }).body(kMaxConversationUploadRequestBytes, true);

  return r;
}

}  // namespace vexo::routers
