// Operations on cloud documents, contacts and learned skills.
#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "net/form_data.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/cloud_json.h"
#include "vexo/llm/cloud_texts.h"
#include "vexo/llm/postgrest_filters.h"

namespace vexo::llm {

using cloud_json::clamp_limit;
using cloud_json::rpc;
using cloud_json::table;
using cloud_json::text;

namespace {

// The columns of a document row in the listings. docs_search_files_multi adds org_uuid to them
// because its rows can come from several organisations, while docs_get_file selects its own longer
// list with num_tokens and toc.
constexpr const char* kDocumentColumns =
    "id,title,filename,file_type,size,num_pages,summary,status,created_at,updated_at";
// Shared by the skill reads, whose rows feed rank_skills, filter_public_skills and times_used.
// Those treat an absent member as empty or 0, so a column dropped here raises no error: the search
// would just match less, and without times_used each increment would write 1.
constexpr const char* kSkillColumns =
    "id,skill_id,title,problem,solution,tags,category,icon,favicon_url,times_used,public,"
    "created_at,updated_at";
// The page size of contacts_list_all. It must not exceed the upper bound of 100 that contacts_list
// hands to clamp_limit: with 200 here, a full page of 100 rows would look like a short last page
// and end the loop too early.
constexpr int kContactPage = 100;

// Columns of a contact that its owner's request sets, never the caller's map.
constexpr std::string_view kContactOwnedColumns[] = {"id", "user_id", "org_uuid", "created_at",
                                                     "updated_at"};

// Splits at whitespace and lower-cases each word, so "  Fix PDF " gives "fix" and "pdf", and a
// blank text gives no words. Repeated words are kept, so a word typed twice counts twice in the
// score of rank_skills.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    // The cast matters for UTF-8 text: std::isspace is undefined for negative values, which bytes
    // above 127 have where char is signed.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(halvo::text::ascii_lower(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word usually has no whitespace after it, so the loop has not stored it yet.
  if (!cur.empty()) out.push_back(halvo::text::ascii_lower(cur));
  return out;
}

// The text form of a value as a searchable text: a text as it is, null as empty, anything else
// as JSON.
std::string plain(const json::value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  // Numbers, lists and objects stay searchable through their JSON form, so the number 42 is found
  // as "42".
  return json::serialize(*v);
}

// Joins tags of mixed shapes into one text: ["pdf", {"name": "Excel"}, {"tag": "csv"}] becomes
// "pdf Excel csv". A value that is not a list is treated as a single tag, and in an object "name"
// wins over "tag".
std::string tags_text(const json::value* tags) {
  if (!tags || tags->is_null()) return {};
  if (!tags->is_array()) return plain(tags);
  std::string out;
  bool first = true;
  for (const auto& t : tags->as_array()) {
    std::string piece;
    if (t.is_object()) {
      const auto& o = t.as_object();
      if (const auto* name = o.if_contains("name")) {
        piece = plain(name);
      } else if (const auto* tag = o.if_contains("tag")) {
        piece = plain(tag);
      } else {
        // An object with neither key goes in as JSON, so that its contents can still be matched.
        piece = json::serialize(t);
      }
    } else {
      piece = plain(&t);
    }
    if (!first) out += ' ';
    out += piece;
    first = false;
  }
  return out;
}

// Reads the counter whichever number kind the JSON parser chose for it; a fraction is cut off, so
// 3.7 counts as 3. An absent, null or textual counter is 0, which lets the ranking and the
// increment work on a row without one.
std::int64_t times_used(const json::object& skill) {
  const auto* v = skill.if_contains("times_used");
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v && v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return 0;
}

// The total after the last "/" of a content-range header; nothing for "*" or no number.
json::value total_of(std::optional<std::string_view> range) {
  if (!range) return nullptr;
  const auto slash = range->rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  const auto digits = range->substr(slash + 1);
  std::int64_t n = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return nullptr;
  }
  return n;
}

}  // namespace

json::array rank_skills(const json::array& skills, std::string_view query, int n_results) {
  const auto terms = words(query);
  // A negative count becomes 0 before the cast; cast directly, -1 would turn into a huge unsigned
  // number and lift the limit.
  const std::size_t n = static_cast<std::size_t>(std::max(0, n_results));
  json::array out;
  // A query without words ranks nothing and returns the first n entries in the order they came.
  if (terms.empty()) {
    for (std::size_t i = 0; i < skills.size() && i < n; ++i) out.push_back(skills[i]);
    return out;
  }
  struct Scored {
    // Points into `skills`, which stays unchanged during the ranking, so that only the entries
    // finally returned are copied.
    const json::value* skill;
    int score;
    std::int64_t used;
  };
  std::vector<Scored> scored;
  for (const auto& s : skills) {
    if (!s.is_object()) continue;
    const auto& o = s.as_object();
    std::string textual;
    // The texts are joined with spaces. As a search word never holds whitespace, it cannot match
    // across the border of two fields.
    for (const char* key : {"skill_id", "title", "problem", "solution"}) {
      textual += plain(o.if_contains(key));
      textual += ' ';
    }
    textual += tags_text(o.if_contains("tags"));
    textual += ' ';
    textual += plain(o.if_contains("category"));
    textual = halvo::text::ascii_lower(textual);
    int score = 0;
    // Each word adds 1 when it occurs at all, however often. For "pdf export", a skill titled
    // "Export PDF as pdf" scores 2 and one that only mentions "exports" scores 1, since parts of
    // words count too.
    for (const auto& t : terms) score += textual.find(t) != std::string::npos;
    if (score > 0) scored.push_back({&s, score, times_used(o)});
  }
  // The score decides first, so a skill with score 2 and no uses precedes one with score 1 and 50
  // uses. The stable sort keeps full ties in list order, which for skills_list is newest first.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.used > b.used;
  });
  for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(*scored[i].skill);
  return out;
}

// One matching word is enough, and the kept rows stay in their given order without any scoring.
// Unlike rank_skills it ignores skill_id, tags and category. A search of blanks only returns the
// list unchanged.
json::array filter_public_skills(const json::array& skills, std::string_view search) {
  const auto terms = words(search);
  if (terms.empty()) return skills;
  json::array out;
  for (const auto& s : skills) {
    if (!s.is_object()) continue;
    const auto& o = s.as_object();
    const std::string textual = halvo::text::ascii_lower(plain(o.if_contains("title")) + " " +
                                                         plain(o.if_contains("problem")) + " " +
                                                         plain(o.if_contains("solution")));
    const bool hit = std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
      return textual.find(t) != std::string::npos;
    });
    if (hit) out.push_back(s);
  }
  return out;
}

// ---- Cloud documents ----

net::awaitable<json::object> CloudDbClient::docs_list_files(std::string org, int limit, int offset,
                                                          std::optional<std::string> search) {
  // Built as a Call for send instead of going through _sb_get, which returns only the decoded
  // body: the total number of files arrives in a response header.
  Call call;
  call.path = table("app_docs2_files");
  call.query = {{"select", kDocumentColumns},
                {"org_uuid", filters::eq(org)},
                {"order", "created_at.desc"},
                {"limit", std::to_string(clamp_limit(limit, 1, 100))},
                {"offset", std::to_string(std::max(0, offset))}};
  if (search) call.query.emplace_back("title", filters::ilike_contains(*search));
  // Replaces the default Prefer value and makes PostgREST count all rows that match the filters,
  // regardless of limit and offset.
  call.prefer = "count=exact";
  // A 401 that outlasts the single refresh and retry is thrown from here without clearing the
  // stored tokens.
  call.full_recovery = false;
  const auto res = co_await send(std::move(call));
  // Stays an empty list when the body is empty or no array, so "files" is a list in every reply.
  json::value files = json::array{};
  if (!res.body.empty()) {
    auto body = res.json();
    if (body.is_array()) files = std::move(body);
  }
  // With limit 20 and offset 20 on 57 matching files the header reads "20-39/57", and total_count
  // becomes 57. It is null when the service sends no usable total.
  co_return json::object{{"files", std::move(files)},
                         {"total_count", total_of(res.headers.get("content-range"))}};
}

net::awaitable<json::array> CloudDbClient::docs_search_files_multi(std::vector<std::string> org_ids,
                                                                 std::string search, int limit) {
  // Without organisations or a search text there is nothing to look for, and no request is sent.
  if (org_ids.empty() || search.empty()) co_return json::array{};
  // Any failure, a transport error included, is logged and ends as an empty list, so a caller
  // cannot tell it from a search without hits.
  try {
    Query params{{"select", std::string(kDocumentColumns) + ",org_uuid"},
                 {"org_uuid", filters::in_list(org_ids)},
                 {"title", filters::ilike_contains(search)},
                 {"order", "created_at.desc"},
                 {"limit", std::to_string(clamp_limit(limit, 1, 100))}};
    co_return _as_list(co_await _sb_get(table("app_docs2_files"), std::move(params)),
                       "docs_search_files_multi");
  } catch (const std::exception& e) {
    spdlog::warn("Document search failed: {}", e.what());
  }
  co_return json::array{};
}

// Passes the reply on as it comes. PostgREST answers a filtered read with a list even for a single
// id, so an unknown id shows as an empty list and not as an error.
net::awaitable<json::value> CloudDbClient::docs_get_file(std::string id) {
  Query params{
      {"select",
       "id,title,filename,file_type,size,num_pages,num_tokens,summary,toc,status,created_at,"
       "updated_at"},
      {"id", filters::eq(id)}};
  co_return co_await _sb_get(table("app_docs2_files"), std::move(params));
}

// Pages come in ascending order, so their contents can be joined in reading order. Without
// page_num every page of the file is requested. Errors reach the caller.
net::awaitable<json::array> CloudDbClient::docs_get_content(std::string id,
                                                          std::optional<int> page_num) {
  Query q{{"select", "page_num,content"}, {"file_id", filters::eq(id)}, {"order", "page_num.asc"}};
  if (page_num) q.emplace_back("page_num", filters::eq(std::to_string(*page_num)));
  co_return _as_list(co_await _sb_get(table("app_docs2_pages"), std::move(q)), "docs_get_content");
}

// Yields ids in the form that docs_vector_search takes as file_ids. The request sets no limit of
// its own.
net::awaitable<std::vector<std::string>> CloudDbClient::docs_list_file_ids(std::string org) {
  std::vector<std::string> ids;
  try {
    Query params{{"select", "id"}, {"org_uuid", filters::eq(org)}};
    const auto rows = _as_list(co_await _sb_get(table("app_docs2_files"), std::move(params)),
                               "docs_list_file_ids");
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      if (auto id = cloud_json::member_text(r.as_object(), "id"); !id.empty()) ids.push_back(id);
    }
  } catch (const std::exception& e) {
    spdlog::warn("Could not list the document ids: {}", e.what());
    // Ensures that a failure returns no ids at all, never a part of them.
    ids.clear();
  }
  co_return ids;
}

net::awaitable<json::array> CloudDbClient::docs_vector_search(std::vector<double> query_embedding,
                                                            std::vector<std::string> file_ids,
                                                            double threshold, int limit) {
  // An empty selection means no hits, not a search through every document, so the remote function
  // is not called.
  if (file_ids.empty()) co_return json::array{};
  json::array embedding;
  for (double x : query_embedding) embedding.push_back(x);
  json::array ids;
  for (auto& id : file_ids) ids.push_back(json::string(id));
  try {
    // The member names are the parameter names of the remote function, by which PostgREST matches
    // them; renaming one breaks the call. Threshold and limit are passed on without clamping.
    json::object payload{{"query_embedding", std::move(embedding)},
                         {"match_threshold", threshold},
                         {"match_count", limit},
                         {"selected_file_ids", std::move(ids)}};
    co_return _as_list(co_await _sb_post(rpc("match_documents_v3"), std::move(payload)),
                       "docs_vector_search");
  } catch (const std::exception& e) {
    spdlog::warn("Document vector search failed: {}", e.what());
  }
  co_return json::array{};
}

// Sends the file as a multipart form to the service at HALVO_BACKEND_URL, not to the database. It
// therefore bypasses send: there is no token refresh or retry here, and a 401 is thrown at once
// like any other error status.
net::awaitable<json::value> CloudDbClient::docs_upload_file(std::string org, std::string filename,
                                                          std::string bytes,
                                                          std::string content_type,
                                                          std::string origin) {
  std::string base = config::settings().HALVO_BACKEND_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only the first part carries a file name, which marks it as a file in the form; the others are
  // plain fields. `bytes` is moved into the form and must not be used afterwards.
  const auto form = net::encode_form({
      net::FormPart{"file", filename, content_type, std::move(bytes)},
      net::FormPart{"org_uuid", std::nullopt, "", org},
      net::FormPart{"language", std::nullopt, "", "en"},
      net::FormPart{"origin", std::nullopt, "", origin},
  });
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/files/upload";
  req.headers.set("Content-Type", form.content_type);
  // Without a database token the request goes out with no Authorization header, and the service
  // decides whether to accept it.
  if (!auth_.supabase_token().empty()) {
    req.headers.set("Authorization", "Bearer " + auth_.supabase_token());
  }
  req.body = form.body;
  req.timeout = kDocsUploadTimeout;
  req.max_redirects = 5;
  const auto res = co_await net::http_client().fetch(std::move(req));
  // The error carries the status but not the service's reply text.
  if (!res.ok()) {
    throw CloudRequestError(res.status,
                            "Document upload failed: HTTP " + std::to_string(res.status));
  }
  co_return res.json();
}

// With the Prefer value return=representation PostgREST replies with the removed rows, so an empty
// list means that no row matched the id. The other deletions here work the same way.
net::awaitable<json::array> CloudDbClient::docs_delete_file(std::string id) {
  Query params{{"id", filters::eq(id)}};
  co_return _as_list(co_await _sb_delete(table("app_docs2_files"), std::move(params)),
                     "docs_delete_file");
}

net::awaitable<json::array> CloudDbClient::docs_list_collections(std::string org) {
  Query params{{"select", "id,title,description,created_at,updated_at"},
               {"org_uuid", filters::eq(org)},
               {"order", "created_at.desc"}};
  co_return _as_list(co_await _sb_get(table("app_docs_collections"), std::move(params)),
                     "docs_list_collections");
}

net::awaitable<json::array> CloudDbClient::docs_get_collection_files(std::string collection) {
  // The embedded select nests each document under "app_docs2_files" in its membership row.
  // "!inner" drops memberships whose document is gone or hidden from the user, which would
  // otherwise come with null in its place.
  Query params{
      {"select",
       "file_id,created_at,app_docs2_files!inner(id,title,filename,file_type,size,num_pages)"},
      {"collection_id", filters::eq(collection)}};
  co_return _as_list(co_await _sb_get(table("app_docs_collections_membership"), std::move(params)),
                     "docs_get_collection_files");
}

net::awaitable<json::object> CloudDbClient::docs_create_collection(
    std::string org, std::string title, std::optional<std::string> description) {
  const std::string user = co_await request_user_id();
  json::object body{{"user_id", user}, {"org_uuid", org}, {"title", title}};
  if (description) body["description"] = *description;
  const auto reply = co_await _sb_post(table("app_docs_collections"), std::move(body));
  // PostgREST returns an inserted row inside a list, so the first entry is unwrapped. When the
  // reply holds no row the result is an empty object; error statuses are thrown by _sb_post.
  if (reply.is_array()) co_return cloud_json::first_row(reply.as_array()).value_or(json::object{});
  if (reply.is_object()) co_return reply.as_object();
  co_return json::object{};
}

net::awaitable<json::array> CloudDbClient::docs_add_to_collection(std::string collection,
                                                                std::vector<std::string> file_ids) {
  const std::string user = co_await request_user_id();
  // All memberships go out as one array, which PostgREST inserts in a single statement: for three
  // ids either three rows are stored or, if one is refused, none.
  json::array rows;
  for (const auto& id : file_ids) {
    rows.push_back(
        json::object{{"collection_id", collection}, {"file_id", id}, {"created_by", user}});
  }
  const auto reply = co_await _sb_post(table("app_docs_collections_membership"), std::move(rows));
  if (reply.is_array()) co_return reply.as_array();
  // Unlike _as_list, which discards a reply that is no list, this keeps it as the only element
  // after the same kind of warning.
  spdlog::warn(fmt::runtime(texts::kExpectedList), "docs_add_to_collection",
               cloud_json::brief(reply));
  co_return json::array{reply};
}

net::awaitable<json::array> CloudDbClient::docs_remove_from_collection(std::string collection,
                                                                     std::string file_id) {
  // Both filters are needed: the collection alone would remove all of its files, the file alone
  // would take it out of every collection.
  Query params{{"collection_id", filters::eq(collection)}, {"file_id", filters::eq(file_id)}};
  co_return _as_list(
      co_await _sb_delete(table("app_docs_collections_membership"), std::move(params)),
      "docs_remove_from_collection");
}

net::awaitable<json::array> CloudDbClient::docs_delete_collection(std::string collection) {
  // Only the collection's own row is addressed; no request is sent for its memberships or
  // documents.
  Query params{{"id", filters::eq(collection)}};
  co_return _as_list(co_await _sb_delete(table("app_docs_collections"), std::move(params)),
                     "docs_delete_collection");
}

// ---- Contacts ----

net::awaitable<json::array> CloudDbClient::contacts_list(std::string org, int limit, int offset,
                                                       std::optional<std::string> search,
                                                       std::optional<std::string> contact_type) {
  (void)org;  // the rows are the user's
  // Contacts are selected by user and not by organisation, so the result is the same whichever
  // organisation is active.
  const std::string user = co_await request_user_id();
  Query q{{"select", "*"},
          {"user_id", filters::eq(user)},
          {"order", "created_at.desc"},
          {"limit", std::to_string(clamp_limit(limit, 1, 100))},
          {"offset", std::to_string(std::max(0, offset))}};
  // The column conditions form one "or" group, which PostgREST combines with the other parameters
  // by AND: a contact matches when any of the five columns holds the text and it also belongs to
  // the user.
  if (search) {
    std::vector<std::string> conditions;
    for (const char* column : {"name", "email", "enterprise", "first_name", "last_name"}) {
      conditions.push_back(filters::ilike_condition(column, *search));
    }
    q.emplace_back("or", filters::any_of(conditions));
  }
  if (contact_type) q.emplace_back("contact_type", filters::eq(*contact_type));
  co_return _as_list(co_await _sb_get(table("app_mail_contact"), std::move(q)), "contacts_list");
}

// Fetches page after page until one comes back short. 250 contacts take three requests (100, 100,
// 50); exactly 200 also take three, as only the empty third page shows the end. An error on any
// page is thrown, and the pages read so far are lost.
net::awaitable<json::array> CloudDbClient::contacts_list_all(
    std::string org, std::optional<std::string> contact_type) {
  json::array all;
  for (int offset = 0;; offset += kContactPage) {
    auto page = co_await contacts_list(org, kContactPage, offset, std::nullopt, contact_type);
    const std::size_t n = page.size();
    for (auto& row : page) all.push_back(std::move(row));
    if (n < static_cast<std::size_t>(kContactPage)) break;
  }
  co_return all;
}

net::awaitable<json::array> CloudDbClient::contacts_search(std::string org, ContactCriteria criteria,
                                                         int limit) {
  (void)org;
  // The given criteria are alternatives: name "Ann" with email "example" finds contacts that match
  // either one. An empty text counts as not given.
  std::vector<std::string> conditions;
  const auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (given(criteria.name)) {
    // A name may be stored whole or in parts, so each of the three columns can match it.
    for (const char* column : {"name", "first_name", "last_name"}) {
      conditions.push_back(filters::ilike_condition(column, *criteria.name));
    }
  }
  if (given(criteria.email))
    conditions.push_back(filters::ilike_condition("email", *criteria.email));
  if (given(criteria.enterprise)) {
    conditions.push_back(filters::ilike_condition("enterprise", *criteria.enterprise));
  }
  if (given(criteria.phone))
    conditions.push_back(filters::ilike_condition("phone", *criteria.phone));
  // Without a condition the request would have no meaningful "or" group, so the search ends before
  // the user is even looked up.
  if (conditions.empty()) co_return json::array{};
  const std::string user = co_await request_user_id();
  Query params{{"select", "*"},
               {"user_id", filters::eq(user)},
               {"or", filters::any_of(conditions)},
               {"order", "name.asc"},
               {"limit", std::to_string(clamp_limit(limit, 1, 50))}};
  co_return _as_list(co_await _sb_get(table("app_mail_contact"), std::move(params)),
                     "contacts_search");
}

// Like docs_get_file, hands on the undecoded list of matching rows; the caller has to take the
// first and handle an empty one.
net::awaitable<json::value> CloudDbClient::contacts_get(std::string id) {
  Query params{{"select", "*"}, {"id", filters::eq(id)}};
  co_return co_await _sb_get(table("app_mail_contact"), std::move(params));
}

net::awaitable<json::value> CloudDbClient::contacts_create(std::string org, json::object data) {
  const std::string user = co_await request_user_id();
  // The owner's values are set first and the loop skips their names, so {"name": "Ann", "user_id":
  // "x"} is stored with the name given and the user id of the session.
  json::object body{{"org_uuid", org}, {"user_id", user}};
  for (const auto& [key, value] : data) {
    const bool owned = std::find(std::begin(kContactOwnedColumns), std::end(kContactOwnedColumns),
                                 std::string_view(key)) != std::end(kContactOwnedColumns);
    if (!owned) body[key] = value;
  }
  co_return co_await _sb_post(table("app_mail_contact"), std::move(body));
}

net::awaitable<json::array> CloudDbClient::contacts_update(std::string id, json::object data) {
  // A PATCH changes only the columns present in `data`, and this filter is what confines it to one
  // contact.
  Query params{{"id", filters::eq(id)}};
  co_return _as_list(
      co_await _sb_patch(table("app_mail_contact"), std::move(data), std::move(params)),
      "contacts_update");
}

net::awaitable<json::array> CloudDbClient::contacts_delete(std::string id) {
  Query params{{"id", filters::eq(id)}};
  co_return _as_list(co_await _sb_delete(table("app_mail_contact"), std::move(params)),
                     "contacts_delete");
}

// ---- Learned skills ----

net::awaitable<std::string> CloudDbClient::skills_org(const std::string& user) {
  // A user without an organisation gets their own id in its place. Every skill operation on own
  // rows must use this same fallback, or skills saved under the user's id would not be found
  // again.
  co_return (co_await get_org_id()).value_or(user);
}

net::awaitable<json::array> CloudDbClient::skills_list() {
  const std::string user = co_await request_user_id();
  if (user.empty()) co_return json::array{};
  const std::string org = co_await skills_org(user);
  // Only error statuses become an empty list. Transport failures, and errors while the user or
  // organisation is resolved above, pass to the caller.
  try {
    Query params{{"select", kSkillColumns},
                 {"user_id", filters::eq(user)},
                 {"org_uuid", filters::eq(org)},
                 {"order", "created_at.desc"}};
    co_return _as_list(co_await _sb_get(table("vexo_skills"), std::move(params)), "skills_list");
  } catch (const CloudRequestError& e) {
    spdlog::warn("Could not list skills: {}", e.what());
  }
  co_return json::array{};
}

net::awaitable<json::array> CloudDbClient::skills_list_public(std::optional<std::string> search,
                                                            std::optional<std::string> category) {
  // Not limited to a user or organisation: the public flag alone selects the rows. The order, most
  // used first and then newest, survives the later word filter.
  Query q{{"select", kSkillColumns},
          {"public", "eq.true"},
          {"order", "times_used.desc,created_at.desc"}};
  if (category) q.emplace_back("category", filters::eq(*category));
  json::array rows;
  try {
    rows = _as_list(co_await _sb_get(table("vexo_skills"), std::move(q)), "skills_list_public");
  } catch (const CloudRequestError& e) {
    spdlog::warn("Could not list public skills: {}", e.what());
    co_return json::array{};
  }
  // The category is filtered by the database, the words here, because a row should match when any
  // single word occurs in it.
  if (search && !search->empty()) co_return filter_public_skills(rows, *search);
  co_return rows;
}

net::awaitable<std::optional<json::object>> CloudDbClient::skills_get(std::string skill_id) {
  const std::string user = co_await request_user_id();
  if (user.empty()) co_return std::nullopt;
  const std::string org = co_await skills_org(user);
  try {
    Query params{{"select", kSkillColumns},
                 {"user_id", filters::eq(user)},
                 {"org_uuid", filters::eq(org)},
                 {"skill_id", filters::eq(skill_id)}};
    // A skill_id without a row gives no value, the same result as a missing user or an error
    // status, so an empty result does not prove that the skill is absent.
    co_return cloud_json::first_row(
        _as_list(co_await _sb_get(table("vexo_skills"), std::move(params)), "skills_get"));
  } catch (const CloudRequestError& e) {
    spdlog::warn("Could not read skill: {}", e.what());
  }
  co_return std::nullopt;
}

net::awaitable<json::value> CloudDbClient::skills_create(json::object data) {
  const std::string user = co_await request_user_id();
  // Writes throw when there is no user, where the reads return nothing, so that a skill is not
  // lost silently.
  if (user.empty()) throw std::runtime_error(std::string(texts::kNoUserForSkillSave));
  // Checks that the members are present, not what they hold: null or an empty text passes. It runs
  // before the organisation lookup, so incomplete data causes no request for that.
  for (const char* key : {"skill_id", "title", "problem", "solution"}) {
    if (!data.contains(key)) throw std::invalid_argument(std::string("skill needs ") + key);
  }
  // The fallback applies only to an absent key; an explicit null is sent as null.
  const auto member = [&](std::string_view key, json::value fallback) {
    const auto* v = data.if_contains(key);
    return v ? *v : fallback;
  };
  const std::string org = co_await skills_org(user);
  json::object body{{"user_id", user},
                    {"org_uuid", org},
                    {"skill_id", data.at("skill_id")},
                    {"title", data.at("title")},
                    {"problem", data.at("problem")},
                    {"solution", data.at("solution")},
                    {"tags", member("tags", json::array{})},
                    {"category", member("category", "other")},
                    {"icon", member("icon", nullptr)}};
  // Unlike icon, which is sent as null when absent, this column is left out of the insert unless
  // it has a value.
  if (const auto* favicon = data.if_contains("favicon_url"); favicon && !favicon->is_null()) {
    body["favicon_url"] = *favicon;
  }
  try {
    co_return co_await _sb_post(table("vexo_skills"), std::move(body));
  } catch (const CloudRequestError& e) {
    // PostgREST answers 404 for a table it does not know, so that status gets its own message;
    // other errors keep their type and status.
    if (e.status() == 404) throw std::runtime_error(std::string(texts::kSkillsTableMissing));
    throw;
  }
}

net::awaitable<json::array> CloudDbClient::skills_update(std::string skill_id, json::object data) {
  const std::string user = co_await request_user_id();
  if (user.empty()) throw std::runtime_error(std::string(texts::kNoUserForSkillUpdate));
  const std::string org = co_await skills_org(user);
  // These keys say which skill it is and whose, so they are removed before the update can change
  // them. This also lets a caller pass back a row it has read.
  for (const char* key : {"skill_id", "user_id", "id"}) data.erase(key);
  // Set after the caller's data is complete, so it replaces any updated_at contained there.
  data["updated_at"] = cloud_json::utc_now_iso();
  Query params{{"user_id", filters::eq(user)},
               {"org_uuid", filters::eq(org)},
               {"skill_id", filters::eq(skill_id)}};
  co_return _as_list(co_await _sb_patch(table("vexo_skills"), std::move(data), std::move(params)),
                     "skills_update");
}

net::awaitable<json::array> CloudDbClient::skills_delete(std::string skill_id) {
  const std::string user = co_await request_user_id();
  if (user.empty()) throw std::runtime_error(std::string(texts::kNoUserForSkillDelete));
  const std::string org = co_await skills_org(user);
  // All three filters together confine the deletion to the user's skill in the current
  // organisation; the same skill_id in another organisation is left alone.
  Query params{{"user_id", filters::eq(user)},
               {"org_uuid", filters::eq(org)},
               {"skill_id", filters::eq(skill_id)}};
  co_return _as_list(co_await _sb_delete(table("vexo_skills"), std::move(params)), "skills_delete");
}

net::awaitable<void> CloudDbClient::skills_increment_usage(std::string skill_id) {
  // Ends quietly when skills_get finds nothing or cannot read the skill, while errors of the later
  // update are thrown.
  const auto skill = co_await skills_get(skill_id);
  if (!skill) co_return;
  // A skill used 4 times is written with 5, one without a counter with 1. Going through
  // skills_update also renews updated_at.
  json::object payload{{"times_used", times_used(*skill) + 1}};
  co_await skills_update(skill_id, std::move(payload));
}

net::awaitable<json::array> CloudDbClient::skills_search(std::string query, int n_results) {
  // Searches the user's own skills in the current organisation, not the public ones, and ranks
  // them in this process. As the list is newest first, a blank query returns the n_results newest
  // skills.
  const auto skills = co_await skills_list();
  if (skills.empty()) co_return json::array{};
  co_return rank_skills(skills, query, n_results);
}

}  // namespace vexo::llm
