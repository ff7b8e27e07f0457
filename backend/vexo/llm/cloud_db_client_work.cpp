// Operations on worker tasks, recurring tasks, team chat, chat conversations and worker memory.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "vexo/llm/cloud_json.h"
#include "vexo/llm/cloud_texts.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/postgrest_filters.h"

namespace vexo::llm {

using cloud_json::table;
using cloud_json::text;

namespace {

// Shared by the list and the single read, so both return rows of the same shape. A column added
// here reaches both.
constexpr const char* kWorkerTaskColumns =
    "id,user_id,status,trigger_type,context,created_at,updated_at,summary,priority,title,"
    "scheduled_for,parent_task_id,completion_date,seen";
// Shared by recurring_events and get_recurring_task. The _link_meta field of their results is not
// a column of this table; it is copied in from the link row.
constexpr const char* kCalendarEventColumns =
    "id,summary,description,start_time,end_time,recurrence_rule,recurrence_interval,"
    "next_occurrence,follow_up_task_id,created_at,updated_at";
constexpr const char* kMemoryColumns = "id,key,value,category,created_at,updated_at";
// Id of the app_chat row that chat_delete_all_conversations leaves in place.
constexpr const char* kConsciousness = "consciousness";

}  // namespace

// ---- Worker tasks ----

net::awaitable<json::array> CloudDbClient::list_worker_tasks(std::string org,
                                                           std::optional<std::string> status,
                                                           int limit) {
  Query q{{"select", kWorkerTaskColumns}, {"org_uuid", filters::eq(org)}};
  // Without a status no filter is sent, and tasks in every state come back.
  if (status) q.emplace_back("status", filters::eq(*status));
  q.emplace_back("order", "created_at.desc");
  q.emplace_back("limit", std::to_string(limit));
  co_return _as_list(co_await _sb_get(table("worker_tasks"), std::move(q)), "list_worker_tasks");
}

// Filters by id alone and gives nullopt when no row matches.
net::awaitable<std::optional<json::object>> CloudDbClient::get_worker_task(std::string id) {
  Query params{{"select", kWorkerTaskColumns}, {"id", filters::eq(id)}};
  co_return cloud_json::first_row(
      _as_list(co_await _sb_get(table("worker_tasks"), std::move(params)), "get_worker_task"));
}

net::awaitable<json::value> CloudDbClient::create_worker_task(WorkerTaskCreate task) {
  // Resolved before the body is built, so a failure to find the user posts nothing.
  const std::string user = co_await request_user_id();
  json::object body{{"user_id", user},
                    {"org_uuid", task.org},
                    {"title", task.title},
                    {"context", task.context},
                    {"trigger_type", task.trigger_type},
                    {"priority", task.priority},
                    {"status", "pending"}};
  // An absent option leaves its key out of the body instead of sending null, and the column then
  // gets the table's default.
  if (task.scheduled_for) body["scheduled_for"] = *task.scheduled_for;
  if (task.parent_task_id) body["parent_task_id"] = *task.parent_task_id;
  co_return co_await _sb_post(table("worker_tasks"), std::move(body));
}

// The keys of data are sent as column names just as the caller gives them, and columns not named
// there keep their values.
net::awaitable<json::array> CloudDbClient::update_worker_task(std::string id, json::object data) {
  Query params{{"id", filters::eq(id)}};
  co_return _as_list(co_await _sb_patch(table("worker_tasks"), std::move(data), std::move(params)),
                     "update_worker_task");
}

net::awaitable<json::array> CloudDbClient::delete_worker_task(std::string id) {
  Query params{{"id", filters::eq(id)}};
  co_return _as_list(co_await _sb_delete(table("worker_tasks"), std::move(params)),
                     "delete_worker_task");
}

net::awaitable<json::array> CloudDbClient::get_recurring_task_history(std::string event_id,
                                                                    int limit) {
  // The rows are picked by trigger type, so the limit counts the newest runs of all recurring
  // events together.
  Query params{{"select", "id,title,status,created_at,completion_date,summary"},
               {"trigger_type", "eq.recurring"},
               {"order", "created_at.desc"},
               {"limit", std::to_string(limit)}};
  (void)event_id;  // the tasks carry no link to the event that spawned them
  co_return _as_list(co_await _sb_get(table("worker_tasks"), std::move(params)),
                     "get_recurring_task_history");
}

// ---- Recurring tasks ----

net::awaitable<json::array> CloudDbClient::recurring_events(bool due_only) {
  // The links come first, because they tell which events belong to this provider. Each usable link
  // then costs one more request, sent one after the other: three links make four requests.
  Query params{{"select", "event_id,provider_event_id"}, {"provider", "eq.halvo"}};
  const auto links =
      _as_list(co_await _sb_get(table("app_calendar_event_links"), std::move(params)),
               "app_calendar_event_links");
  json::array events;
  for (const auto& link : links) {
    if (!link.is_object()) continue;
    const std::string event_id = cloud_json::member_text(link.as_object(), "event_id");
    // A link row without a usable id is skipped, so it does not fail the whole list.
    if (event_id.empty()) continue;
    // The conditions are part of the event query. An event that does not recur, or is not yet due,
    // comes back as no row and is dropped below.
    Query q{{"select", kCalendarEventColumns},
            {"id", filters::eq(event_id)},
            {"recurrence_rule", "not.is.null"}};
    // An event whose next occurrence is exactly now counts as due. One with a null next_occurrence
    // never matches, since a comparison with null is not true in SQL.
    if (due_only) q.emplace_back("next_occurrence", "lte." + cloud_json::utc_now_iso());
    auto event = cloud_json::first_row(_as_list(
        co_await _sb_get(table("app_calendar_events"), std::move(q)), "app_calendar_events"));
    if (!event) continue;
    (*event)["_link_meta"] = text(link.as_object(), "provider_event_id");
    // Events are appended in the order of their links; no other order is applied.
    events.push_back(std::move(*event));
  }
  co_return events;
}

net::awaitable<json::array> CloudDbClient::list_recurring_tasks(std::string org) {
  (void)org;  // the links and events are the user's rows
  co_return co_await recurring_events(false);
}

net::awaitable<json::array> CloudDbClient::get_due_recurring_tasks() {
  co_return co_await recurring_events(true);
}

// Less strict than the lists: the event is returned even without a recurrence rule, and a missing
// link only makes _link_meta empty.
net::awaitable<std::optional<json::object>> CloudDbClient::get_recurring_task(std::string event_id) {
  Query params{{"select", kCalendarEventColumns}, {"id", filters::eq(event_id)}};
  auto event = cloud_json::first_row(_as_list(
      co_await _sb_get(table("app_calendar_events"), std::move(params)), "get_recurring_task"));
  // An unknown event ends the call before the link is requested.
  if (!event) co_return std::nullopt;
  Query params2{{"select", "provider_event_id"},
                {"event_id", filters::eq(event_id)},
                {"provider", "eq.halvo"}};
  const auto link = cloud_json::first_row(
      _as_list(co_await _sb_get(table("app_calendar_event_links"), std::move(params2)),
               "app_calendar_event_links"));
  (*event)["_link_meta"] = link ? text(*link, "provider_event_id") : std::string();
  co_return event;
}

net::awaitable<json::object> CloudDbClient::create_recurring_task(RecurringTaskCreate task) {
  // The start time is used three times. The event has no length, and its next occurrence is the
  // start itself, so a task starting at 09:00 is picked up by get_due_recurring_tasks from 09:00
  // on.
  json::object payload{{"summary", task.title},
                       {"description", task.description},
                       {"start_time", task.start_time},
                       {"end_time", task.start_time},
                       {"recurrence_rule", task.recurrence_rule},
                       {"recurrence_interval", task.recurrence_interval},
                       {"next_occurrence", task.start_time}};
  const auto reply = co_await _sb_post(table("app_calendar_events"), std::move(payload));
  json::object event;
  // The created row may arrive as a list or as a single object, and both are accepted. With any
  // other reply the event stays empty and the link gets a null event_id.
  if (reply.is_array()) {
    if (auto row = cloud_json::first_row(reply.as_array())) event = std::move(*row);
  } else if (reply.is_object()) {
    event = reply.as_object();
  }
  // Priority and wording share one text column of the link, split by a bar: "high" and "every
  // Monday" become "high|every Monday". Readers get it back as _link_meta.
  const std::string link_meta = task.priority + "|" + task.recurrence_text;
  json::object payload2{{"event_id", event.contains("id") ? event.at("id") : nullptr},
                        {"user_id", task.user_id},
                        {"provider", "halvo"},
                        {"provider_event_id", link_meta}};
  // An event without its link is listed nowhere: a refused link takes the event back.
  std::exception_ptr failed;
  try {
    co_await _sb_post(table("app_calendar_event_links"), std::move(payload2));
  } catch (const std::exception&) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // clean-up request runs after the handler has ended.
    failed = std::current_exception();
  }
  if (failed) {
    // The event can only be taken back by its id. Without a string id the clean-up is skipped and
    // the link error is still rethrown.
    if (const auto* id = event.if_contains("id"); id && id->is_string()) {
      Query params3{{"id", filters::eq(std::string(id->as_string()))}};
      // A failed clean-up is only logged, so the caller sees the error that caused it and not this
      // second one.
      try {
        co_await _sb_delete(table("app_calendar_events"), std::move(params3));
      } catch (const std::exception& e) {
        spdlog::warn("Could not remove the recurring event without its link: {}", e.what());
      }
    }
    std::rethrow_exception(failed);
  }
  // Gives the new event the same extra field as the read methods, without reading it back.
  event["_link_meta"] = link_meta;
  co_return event;
}

net::awaitable<json::array> CloudDbClient::update_recurring_task(std::string event_id,
                                                               json::object data) {
  Query params{{"id", filters::eq(event_id)}};
  co_return _as_list(
      co_await _sb_patch(table("app_calendar_events"), std::move(data), std::move(params)),
      "update_recurring_task");
}

net::awaitable<void> CloudDbClient::delete_recurring_task(std::string event_id) {
  Query params{{"event_id", filters::eq(event_id)}, {"provider", "eq.halvo"}};
  // The link goes first. If this request throws, the event is untouched and still listed; if the
  // second one throws, the event remains but the lists, which start from the links, no longer show
  // it.
  co_await _sb_delete(table("app_calendar_event_links"), std::move(params));
  Query params2{{"id", filters::eq(event_id)}};
  co_await _sb_delete(table("app_calendar_events"), std::move(params2));
}

// ---- Team chat ----

net::awaitable<json::array> CloudDbClient::ping_list_channels(std::string org) {
  Query params{{"select", "id,name,description,is_dm,is_default,team_id,created_at"},
               {"org_uuid", filters::eq(org)},
               {"order", "created_at.asc"}};
  co_return _as_list(co_await _sb_get(table("app_ping_channels"), std::move(params)),
                     "ping_list_channels");
}

net::awaitable<json::array> CloudDbClient::ping_get_messages(std::string channel, int limit) {
  // Only top-level messages are read, because replies have a parent_id and come from
  // ping_get_thread. The limit is kept within 1 to 100, so a request for 500 asks for 100.
  Query params{
      {"select", "id,user_id,content,parent_id,is_ai_response,is_edited,created_at,reply_count"},
      {"channel_id", filters::eq(channel)},
      {"is_deleted", "eq.false"},
      {"parent_id", "is.null"},
      {"order", "created_at.desc"},
      {"limit", std::to_string(cloud_json::clamp_limit(limit, 1, 100))}};
  auto rows = _as_list(co_await _sb_get(table("app_ping"), std::move(params)), "ping_get_messages");
  // The query sorts newest first so that the limit keeps the latest messages, and the reversal
  // restores reading order. With messages 1 to 5 and a limit of 3, the reply 5, 4, 3 becomes 3, 4,
  // 5.
  std::reverse(rows.begin(), rows.end());
  co_return rows;
}

net::awaitable<json::array> CloudDbClient::ping_get_thread(std::string message_id) {
  // Returns the replies only, oldest first and without a limit; the parent message is not among
  // them.
  Query params{{"select", "id,user_id,content,is_ai_response,is_edited,created_at"},
               {"parent_id", filters::eq(message_id)},
               {"is_deleted", "eq.false"},
               {"order", "created_at.asc"}};
  co_return _as_list(co_await _sb_get(table("app_ping"), std::move(params)), "ping_get_thread");
}

net::awaitable<json::value> CloudDbClient::ping_send_message(std::string channel, std::string content,
                                                           std::optional<std::string> parent_id) {
  const std::string user = co_await request_user_id();
  // Whatever is sent through this method is marked as an AI response, although it is stored under
  // the user's id.
  json::object body{
      {"channel_id", channel}, {"user_id", user}, {"content", content}, {"is_ai_response", true}};
  // With a parent the message becomes a reply: ping_get_thread returns it and ping_get_messages
  // does not.
  if (parent_id) body["parent_id"] = *parent_id;
  co_return co_await _sb_post(table("app_ping"), std::move(body));
}

// ---- Chat conversations ----

net::awaitable<json::array> CloudDbClient::chat_list_conversations(std::string org) {
  // The messages column is left out to keep the list small; chat_get_conversation reads it for a
  // single conversation.
  Query params{{"select", "id,title,message_count,summary,options,created_at,updated_at"},
               {"org_uuid", filters::eq(org)},
               {"id", filters::in_list({kConsciousness}, true)},
               {"vexo_activated", "eq.true"},
               {"order", "updated_at.desc"}};
  co_return _as_list(co_await _sb_get(table("app_chat"), std::move(params)),
                     "chat_list_conversations");
}

net::awaitable<std::optional<json::object>> CloudDbClient::chat_get_conversation(std::string id) {
  Query params{{"select", "id,title,messages,summary,options,created_at,updated_at"},
               {"id", filters::eq(id)}};
  co_return cloud_json::first_row(
      _as_list(co_await _sb_get(table("app_chat"), std::move(params)), "chat_get_conversation"));
}

net::awaitable<json::value> CloudDbClient::chat_upsert_conversation(std::string org,
                                                                  json::object data) {
  const auto* id = data.if_contains("id");
  // Checked before any request. The id is the conflict key of the upsert below, so a row cannot be
  // matched without it.
  if (!id || id->is_null()) throw std::invalid_argument("chat_upsert_conversation needs an id");
  const std::string user = co_await request_user_id();
  json::object body{{"id", *id}, {"org_uuid", org}, {"user_id", user}};
  // A time given by the caller wins; a missing or null one is replaced by the current UTC time.
  const auto* updated = data.if_contains("updated_at");
  body["updated_at"] =
      updated && !updated->is_null() ? *updated : json::value(cloud_json::utc_now_iso());
  // Only these keys are copied, and other keys in data are ignored. An absent key is not sent, so
  // the merge keeps the stored value: an id with just a title renames a conversation and leaves
  // its messages alone. A key that is present with null is sent as null.
  for (const char* key : {"title", "messages", "summary", "options"}) {
    if (const auto* v = data.if_contains(key)) body[key] = *v;
  }
  // The flag is only ever switched on here. False, a non-boolean value or no value sends nothing,
  // so a later save does not take a conversation out of the list.
  if (const auto* v = data.if_contains("vexo_activated"); v && v->is_bool() && v->as_bool()) {
    body["vexo_activated"] = true;
  }
  co_return co_await _sb_upsert(table("app_chat"), std::move(body), "id");
}

net::awaitable<json::array> CloudDbClient::chat_delete_conversation(std::string id) {
  Query params{{"id", filters::eq(id)}};
  co_return _as_list(co_await _sb_delete(table("app_chat"), std::move(params)),
                     "chat_delete_conversation");
}

net::awaitable<json::array> CloudDbClient::chat_delete_all_conversations(std::string org) {
  Query params{{"org_uuid", filters::eq(org)}, {"id", std::string("neq.") + kConsciousness}};
  co_return _as_list(co_await _sb_delete(table("app_chat"), std::move(params)),
                     "chat_delete_all_conversations");
}

// ---- Worker memory ----

namespace {

// The pair that every worker_memory request is bound to. When either part is empty, known() is
// false and no request for memory rows is sent: reads come back empty, deletes return an empty
// object, and upsert and update throw.
struct MemoryOwner {
  std::string org;
  std::string user;
  bool known() const { return !org.empty() && !user.empty(); }
  Query owner_filters() const {
    return {{"user_id", filters::eq(user)}, {"org_uuid", filters::eq(org)}};
  }
};

// Builds the memory reads. The owner filters are always included, so a caller can narrow the
// result with extra but not widen it to other owners.
Query memory_query(const MemoryOwner& owner, Query extra, bool ordered) {
  Query q{{"select", kMemoryColumns}};
  // The list is a temporary that lives for the whole loop, so its entries can be moved out.
  for (auto& f : owner.owner_filters()) q.push_back(std::move(f));
  for (auto& f : extra) q.push_back(std::move(f));
  if (ordered) q.emplace_back("order", "updated_at.desc");
  return q;
}

// The active organisation and the user (the local user in local mode without sign-in).
net::awaitable<MemoryOwner> memory_owner(CloudDbClient& client) {
  MemoryOwner owner;
  // A missing organisation becomes an empty string, which makes known() false and leaves the
  // reaction to each caller.
  owner.org = (co_await client.get_org_id()).value_or(std::string());
  owner.user = co_await client.request_user_id();
  co_return owner;
}

}  // namespace

net::awaitable<json::value> CloudDbClient::memory_upsert(std::string key, std::string value,
                                                       std::string category) {
  const auto owner = co_await memory_owner(*this);
  // A write throws where the reads return nothing; otherwise the caller would take the value for
  // stored.
  if (!owner.known()) throw std::runtime_error(std::string(texts::kNoIdsForMemoryUpsert));
  json::object payload{{"user_id", owner.user},
                       {"org_uuid", owner.org},
                       {"key", key},
                       {"value", value},
                       {"category", category}};
  // User, organisation and key together identify an entry. Writing the same key again replaces its
  // value and category, while the same key in another organisation is a separate entry.
  co_return co_await _sb_upsert(table("worker_memory"), std::move(payload), "user_id,org_uuid,key");
}

net::awaitable<json::array> CloudDbClient::memory_list() {
  const auto owner = co_await memory_owner(*this);
  if (!owner.known()) co_return json::array{};
  co_return _as_list(co_await _sb_get(table("worker_memory"), memory_query(owner, {}, true)),
                     "memory_list");
}

net::awaitable<json::array> CloudDbClient::memory_list_by_category(std::string category) {
  const auto owner = co_await memory_owner(*this);
  if (!owner.known()) co_return json::array{};
  Query params = memory_query(owner, {{"category", filters::eq(category)}}, true);
  co_return _as_list(co_await _sb_get(table("worker_memory"), std::move(params)),
                     "memory_list_by_category");
}

net::awaitable<std::optional<json::object>> CloudDbClient::memory_get(std::string key) {
  const auto owner = co_await memory_owner(*this);
  if (!owner.known()) co_return std::nullopt;
  // No order is needed: the upsert's conflict columns are unique together, so one owner has at
  // most one row for a key.
  Query params = memory_query(owner, {{"key", filters::eq(key)}}, false);
  co_return cloud_json::first_row(
      _as_list(co_await _sb_get(table("worker_memory"), std::move(params)), "memory_get"));
}

net::awaitable<json::array> CloudDbClient::memory_update_by_id(std::string id, std::string value,
                                                             std::optional<std::string> key,
                                                             std::optional<std::string> category) {
  const auto owner = co_await memory_owner(*this);
  if (!owner.known()) throw std::runtime_error(std::string(texts::kNoIdsForMemoryUpdate));
  // The value is always written. Key and category are added only when given, so leaving them out
  // keeps what is stored.
  json::object body{{"value", value}};
  if (key) body["key"] = *key;
  if (category) body["category"] = *category;
  Query q{{"id", filters::eq(id)}};
  // The owner is checked along with the id, so an id that belongs to another user or organisation
  // matches no row and changes nothing.
  for (auto& f : owner.owner_filters()) q.push_back(std::move(f));
  co_return _as_list(co_await _sb_patch(table("worker_memory"), std::move(body), std::move(q)),
                     "memory_update_by_id");
}

net::awaitable<json::value> CloudDbClient::memory_delete_by_id(std::string id) {
  const auto owner = co_await memory_owner(*this);
  // An unknown owner is not an error here: nothing is deleted and the caller gets an empty object.
  if (!owner.known()) co_return json::object{};
  Query q{{"id", filters::eq(id)}};
  for (auto& f : owner.owner_filters()) q.push_back(std::move(f));
  co_return co_await _sb_delete(table("worker_memory"), std::move(q));
}

net::awaitable<json::value> CloudDbClient::memory_delete(std::string key) {
  const auto owner = co_await memory_owner(*this);
  if (!owner.known()) co_return json::object{};
  // Starts from the owner filters, so the key is removed only for this user in this organisation
  // and equal keys elsewhere remain.
  Query q = owner.owner_filters();
  q.emplace_back("key", filters::eq(key));
  co_return co_await _sb_delete(table("worker_memory"), std::move(q));
}

}  // namespace vexo::llm
