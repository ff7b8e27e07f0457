// The client of the maker's cloud database: a PostgREST-style REST interface (tables under
// /rest/v1/<table>, remote procedures under /rest/v1/rpc/<function>, storage under
// /storage/v1/object/…) at HALVO_SUPABASE_URL, where row-level security limits every user to
// their own rows.
//
// Every request carries `apikey`, `Content-Type`, `Prefer` and the database JWT as bearer (the
// anon key when no JWT can be had), has a 15 s time-out, and recovers from a 401 once by
// refreshing the JWT (and, for a database on this machine, once more with the anon key). A 401
// that survives clears the database tokens and the cached organisation and forces a refresh of
// every token, so that an expired or revoked session heals itself.
//
// One client per process (cloud_db_client); sign-out drops it, so that the next use
// builds a fresh one without a cached organisation. Everything runs on the event loop.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "net/url.h"
#include "vexo/llm/auth_client.h"

namespace vexo::llm {

namespace json = boost::json;

// Query parameters in the PostgREST form, in order: `select`, one per filtered column
// ("eq.…", "ilike.*…*", "in.(…)", …), `or`, `order`, `limit`, `offset`, `on_conflict`.
using Query = net::QueryItems;

inline constexpr std::chrono::seconds kCloudRequestTimeout{15};
inline constexpr std::chrono::seconds kImageUploadTimeout{30};
inline constexpr std::chrono::seconds kDocsUploadTimeout{600};
inline constexpr std::string_view kImageBucket = "account_image";
inline constexpr std::string_view kActiveOrgKey = "active_org_id";

// An error status of the cloud database (or of the account service's credits route). The
// message names the method, the path without its query, the status and the service's own
// message when it gave one; never a header or token.
class CloudRequestError : public std::runtime_error {
 public:
  CloudRequestError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// switch_org with an id of none of the user's accounts: "User is not a member of org <id>".
class NotMemberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HALVO_SUPABASE_URL without trailing slashes.
std::string supabase_base_url();
// The database counts as local when its address, lower-cased, holds "localhost" or "127.0.0.1".
bool is_local_database();

// The organisation and user found in a database on this machine (process-wide); each is
// remembered only when found, and both are forgotten at sign-out.
struct LocalIds {
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
};
const LocalIds& local_ids();
void forget_local_ids();

// The stored organisation choice (appsetting row active_org_id); empty when none.
std::string read_active_org_setting();
void write_active_org_setting(const std::string& org_id);

struct WorkerTaskCreate {
  std::string org;
  std::string title;
  std::string context;
  std::string trigger_type = "manual";
  std::string priority = "low";
  std::optional<std::string> scheduled_for;
  std::optional<std::string> parent_task_id;
};

struct RecurringTaskCreate {
  std::string org;
  std::string user_id;
  std::string title;
  std::string description;
  std::string recurrence_rule;
  std::string recurrence_interval = "1 day";  // interval text: "15 minutes", "1 day"
  std::string start_time;
  std::string priority = "low";
  std::string recurrence_text;
};

struct ContactCriteria {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> enterprise;
  std::optional<std::string> phone;
};

class CloudDbClient {
 public:
  explicit CloudDbClient(HalvoAuthClient& auth = get_halvo_auth_client());
  CloudDbClient(const CloudDbClient&) = delete;
  CloudDbClient& operator=(const CloudDbClient&) = delete;

  // HALVO_SUPABASE_URL is set and the user is signed in or the database is local.
  bool is_available() const;

  // ---- The active organisation ----
  // The cached id, else resolved: the stored choice when the user belongs to it, else the first
  // team, else the personal account (in local mode without accounts: the local organisation).
  net::awaitable<std::optional<std::string>> get_org_id();
  // Makes one of the user's teams or the personal account active and stores the choice.
  // Throws NotMemberError for any other id.
  net::awaitable<void> switch_org(std::string org_id);
  // The cached id, read without resolving (the gateway routing uses it).
  const std::optional<std::string>& cached_org_id() const { return org_id_; }
  void forget_org_id() { org_id_.reset(); }

  // The user of the requests: the signed-in user's id, in local mode without sign-in the local
  // user's; empty when there is neither.
  net::awaitable<std::string> request_user_id();

  // ---- Request functions (paths after the base address, e.g. "/rest/v1/worker_tasks") ----
  // Each returns the decoded JSON reply (null for an empty body). Throws CloudRequestError on
  // an error status, net::ClientError on a transport failure.
  net::awaitable<json::value> _sb_get(std::string path, Query query = {});
  net::awaitable<json::value> _sb_post(std::string path, json::value body = json::object{});
  net::awaitable<json::value> _sb_patch(std::string path, json::value body, Query query);
  net::awaitable<json::value> _sb_delete(std::string path, Query query);
  // An insert merged into the row with the same values in the conflict columns (a
  // comma-separated list, sent as on_conflict).
  net::awaitable<json::value> _sb_upsert(std::string path, json::value body,
                                         std::string on_conflict = "id");
  // `result` when it is a list; else an empty list and the warning
  // "Expected list from <context> but got: <result>".
  static json::array _as_list(const json::value& result, std::string_view context);

  // ---- Account and organisations ----
  json::object get_account_info() const;  // user_id, username, email of the account client
  // The user's teams (personal accounts excluded): each account plus `role`; empty on a 401.
  net::awaitable<json::array> get_organizations();
  net::awaitable<std::optional<json::object>> get_profile();  // the personal account
  // Sends only name, first_name, last_name and picture_url of `data`.
  net::awaitable<json::array> update_profile(json::object data);
  // The managed team: the active organisation when it is a team, else the first membership.
  net::awaitable<std::optional<json::object>> get_organisation();
  // Sends only name, picture_url and theme of `data`.
  net::awaitable<json::array> update_organisation(std::string org, json::object data);
  net::awaitable<json::array> update_organisation_color(std::string org, std::string primary,
                                                        std::string primary_foreground);
  net::awaitable<json::array> delete_organisation(std::string org);
  net::awaitable<json::array> leave_organisation(std::string org);
  net::awaitable<json::value> create_organisation(std::string name);
  // Store the picture in the bucket account_image, set picture_url, return the public address.
  net::awaitable<std::string> upload_profile_image(std::string bytes, std::string content_type,
                                                   std::string extension);
  net::awaitable<std::string> upload_org_image(std::string org, std::string bytes,
                                               std::string content_type, std::string extension);
  net::awaitable<void> delete_profile_image(std::string url);
  net::awaitable<void> delete_org_image(std::string org, std::string url);
  // Account id → {slug, is_personal}.
  net::awaitable<json::object> get_accessible_accounts();

  // ---- Credits ----
  // {"credits": <RPC reply>}, or the account service's reply when the RPC fails.
  net::awaitable<json::value> get_credits();

  // ---- Worker tasks ----
  net::awaitable<json::array> list_worker_tasks(std::string org,
                                                std::optional<std::string> status = {},
                                                int limit = 50);
  net::awaitable<std::optional<json::object>> get_worker_task(std::string id);
  net::awaitable<json::value> create_worker_task(WorkerTaskCreate task);
  net::awaitable<json::array> update_worker_task(std::string id, json::object data);
  net::awaitable<json::array> delete_worker_task(std::string id);
  net::awaitable<json::array> get_recurring_task_history(std::string event_id, int limit = 20);

  // ---- Recurring tasks (calendar events linked with provider "halvo") ----
  net::awaitable<json::array> list_recurring_tasks(std::string org);
  net::awaitable<json::array> get_due_recurring_tasks();
  net::awaitable<std::optional<json::object>> get_recurring_task(std::string event_id);
  net::awaitable<json::object> create_recurring_task(RecurringTaskCreate task);
  net::awaitable<json::array> update_recurring_task(std::string event_id, json::object data);
  net::awaitable<void> delete_recurring_task(std::string event_id);

  // ---- Team chat ----
  net::awaitable<json::array> ping_list_channels(std::string org);
  // The newest top-level messages (limit kept within 1..100), oldest first.
  net::awaitable<json::array> ping_get_messages(std::string channel, int limit = 30);
  net::awaitable<json::array> ping_get_thread(std::string message_id);
  net::awaitable<json::value> ping_send_message(std::string channel, std::string content,
                                                std::optional<std::string> parent_id = {});

  // ---- Cloud documents ----
  // {"files": rows, "total_count": number or null}.
  net::awaitable<json::object> docs_list_files(std::string org, int limit = 20, int offset = 0,
                                               std::optional<std::string> search = {});
  net::awaitable<json::array> docs_search_files_multi(std::vector<std::string> org_ids,
                                                      std::string search, int limit = 20);
  net::awaitable<json::value> docs_get_file(std::string id);
  net::awaitable<json::array> docs_get_content(std::string id, std::optional<int> page_num = {});
  net::awaitable<std::vector<std::string>> docs_list_file_ids(std::string org);
  net::awaitable<json::array> docs_vector_search(std::vector<double> query_embedding,
                                                 std::vector<std::string> file_ids,
                                                 double threshold = 0.3, int limit = 20);
  net::awaitable<json::value> docs_upload_file(std::string org, std::string filename,
                                               std::string bytes, std::string content_type,
                                               std::string origin = "docs");
  net::awaitable<json::array> docs_delete_file(std::string id);
  net::awaitable<json::array> docs_list_collections(std::string org);
  net::awaitable<json::array> docs_get_collection_files(std::string collection);
  net::awaitable<json::object> docs_create_collection(std::string org, std::string title,
                                                      std::optional<std::string> description = {});
  net::awaitable<json::array> docs_add_to_collection(std::string collection,
                                                     std::vector<std::string> file_ids);
  net::awaitable<json::array> docs_remove_from_collection(std::string collection,
                                                          std::string file_id);
  net::awaitable<json::array> docs_delete_collection(std::string collection);

  // ---- Contacts ----
  net::awaitable<json::array> contacts_list(std::string org, int limit = 20, int offset = 0,
                                            std::optional<std::string> search = {},
                                            std::optional<std::string> contact_type = {});
  net::awaitable<json::array> contacts_list_all(std::string org,
                                                std::optional<std::string> contact_type = {});
  net::awaitable<json::array> contacts_search(std::string org, ContactCriteria criteria,
                                              int limit = 10);
  net::awaitable<json::value> contacts_get(std::string id);
  // `data` may not set id, user_id, org_uuid, created_at or updated_at: those are dropped.
  net::awaitable<json::value> contacts_create(std::string org, json::object data);
  net::awaitable<json::array> contacts_update(std::string id, json::object data);
  net::awaitable<json::array> contacts_delete(std::string id);

  // ---- Notifications, conversations, account memory, integrations, worker settings ----
  net::awaitable<json::value> create_notification(std::string account_id, std::string title,
                                                  std::string body, std::string app = "vexo");
  net::awaitable<json::array> chat_list_conversations(std::string org);
  net::awaitable<std::optional<json::object>> chat_get_conversation(std::string id);
  // `data` must hold `id`; throws std::invalid_argument otherwise.
  net::awaitable<json::value> chat_upsert_conversation(std::string org, json::object data);
  net::awaitable<json::array> chat_delete_conversation(std::string id);
  net::awaitable<json::array> chat_delete_all_conversations(std::string org);
  net::awaitable<json::object> get_account_memory();
  net::awaitable<json::value> update_account_memory(json::object memory);
  net::awaitable<json::array> get_generic_tools();
  // Service name → its stored credentials; {} without a user, an organisation or a row.
  net::awaitable<json::object> get_integration_credentials();
  net::awaitable<void> ensure_worker_settings();

  // ---- Worker memory (of the active organisation and the user) ----
  net::awaitable<json::value> memory_upsert(std::string key, std::string value,
                                            std::string category = "deep_memory");
  net::awaitable<json::array> memory_list();
  net::awaitable<json::array> memory_list_all() { return memory_list(); }
  net::awaitable<json::array> memory_list_by_category(std::string category);
  net::awaitable<std::optional<json::object>> memory_get(std::string key);
  net::awaitable<json::array> memory_update_by_id(std::string id, std::string value,
                                                  std::optional<std::string> key = {},
                                                  std::optional<std::string> category = {});
  net::awaitable<json::value> memory_delete_by_id(std::string id);
  net::awaitable<json::value> memory_delete(std::string key);

  // ---- Learned skills ----
  net::awaitable<json::array> skills_list();
  net::awaitable<json::array> skills_list_public(std::optional<std::string> search = {},
                                                 std::optional<std::string> category = {});
  net::awaitable<std::optional<json::object>> skills_get(std::string skill_id);
  net::awaitable<json::value> skills_create(json::object data);
  net::awaitable<json::array> skills_update(std::string skill_id, json::object data);
  net::awaitable<json::array> skills_delete(std::string skill_id);
  net::awaitable<void> skills_increment_usage(std::string skill_id);
  net::awaitable<json::array> skills_search(std::string query, int n_results = 5);

  // One request as the request functions send it; public for the operations' own files.
  struct Call {
    std::string method = "GET";
    std::string path;
    Query query;
    std::optional<std::string> body;
    std::string content_type = "application/json";
    std::optional<std::string> prefer = "return=representation";
    std::chrono::milliseconds timeout = kCloudRequestTimeout;
    // False: on a 401 only one refresh and one retry (no anon retry, no clearing of tokens).
    bool full_recovery = true;
  };
  // Sends `call` with the 401 recovery. Throws CloudRequestError on an error status.
  net::awaitable<net::ClientResponse> send(Call call);

 private:
  net::awaitable<net::ClientResponse> send_once(const Call& call, const std::string& bearer);
  net::awaitable<void> handle_persistent_401();
  net::awaitable<void> resolve_local_ids();
  net::awaitable<std::string> personal_account_id();
  net::awaitable<json::array> write_picture(Query account_filter, std::string owner,
                                            std::string bytes, std::string content_type,
                                            std::string extension, std::string* address);
  net::awaitable<void> remove_picture(Query account_filter, std::string url);
  net::awaitable<json::array> recurring_events(bool due_only);
  net::awaitable<std::string> skills_org(const std::string& user);

  HalvoAuthClient& auth_;
  std::optional<std::string> org_id_;
};

// The process-wide client, created on first use. Hold the pointer across awaits: sign-out
// drops the process's client, and an operation in flight keeps its own alive.
std::shared_ptr<CloudDbClient> cloud_db_client();
// Sign-out: the next cloud_db_client builds a new client.
void drop_cloud_db_client();

// The ranking of skills_search over `skills` (in list order): the query's lower-cased words
// counted as substrings of each skill's text; hits only, by score then times_used, stable.
json::array rank_skills(const json::array& skills, std::string_view query, int n_results);
// skills_list_public's search: rows whose title, problem or solution holds any of the words.
json::array filter_public_skills(const json::array& skills, std::string_view search);

// Sign-out: the proxy's token and region caches, the local ids and the process's client.
void forget_cloud_state();

}  // namespace vexo::llm
