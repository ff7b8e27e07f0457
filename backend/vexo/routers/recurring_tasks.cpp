// Recurring tasks of the assistant: calendar events with a recurrence rule, linked with
// provider "halvo"; the link row's text holds the priority and the phrase as the user wrote it.
// This service stores and edits the schedule; it runs nothing.
#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/agent/recurrence.h"
#include "vexo/llm/postgrest_filters.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

using net::FieldType;

constexpr const char* kRecurringNotFound = "Recurring task not found";

// A missing key, a null and a value of another type all come back as the empty string, so callers
// need no check of their own. A caller that must tell "not given" from "given but empty" has to
// look at the member itself, as the PATCH handler does.
std::string text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The link text split into (priority, phrase): the priority is low unless the part before the
// first bar is low, medium or high; no bar, no phrase.
std::pair<std::string, std::string> link_meta(const std::string& meta) {
  // Only the first bar splits, so a phrase may hold bars itself: "high|a|b" gives ("high", "a|b").
  // "urgent|a" gives ("low", "a"), and "high" without a bar gives ("low", "").
  const auto bar = meta.find('|');
  if (bar == std::string::npos) return {"low", ""};
  std::string priority = meta.substr(0, bar);
  if (priority != "low" && priority != "medium" && priority != "high") priority = "low";
  return {priority, meta.substr(bar + 1)};
}

// Turns a stored calendar event into the task the API shows. There is no enabled flag in the
// event: a task counts as enabled exactly when next_occurrence is present and not null, which is
// why the PATCH handler switches a task off by writing null there. The event must carry its link
// text under "_link_meta", or priority and phrase fall back to "low" and empty.
json::object recurring_reply(const json::object& event) {
  const auto [priority, phrase] = link_meta(text_member(event, "_link_meta"));
  const auto* next = event.if_contains("next_occurrence");
  return json::object{{"id", member_or_null(event, "id")},
                      {"title", text_member(event, "summary")},
                      {"description", text_member(event, "description")},
                      {"recurrence", phrase},
                      {"recurrence_rule", text_member(event, "recurrence_rule")},
                      {"priority", priority},
                      {"next_occurrence", next ? *next : json::value(nullptr)},
                      {"last_triggered_at", nullptr},
                      {"enabled", next && !next->is_null()},
                      {"created_at", text_member(event, "created_at")}};
}

// The schedule fields of a phrase; 400 "Could not parse recurrence: '<text>'" when it does not
// read or names no real time of day.
struct Schedule {
  std::string rule;
  std::string interval;
  std::string start;
};
Schedule schedule_of(const std::string& text) {
  const auto parsed = parse_recurrence(text);
  const std::string refusal = "Could not parse recurrence: '" + text + "'";
  if (!parsed) throw net::HttpError(400, refusal);
  // A phrase can parse and still be refused: the helpers throw invalid_argument for an impossible
  // time of day, and both cases get the same 400. The start also depends on the current time,
  // while rule and interval come from the phrase alone.
  try {
    return {recurrence_rrule(*parsed), recurrence_interval(*parsed),
            recurrence_start_text(*parsed, net::system_now())};
  } catch (const std::invalid_argument&) {
    throw net::HttpError(400, refusal);
  }
}

}  // namespace

net::Router recurring_tasks_router() {
  net::Router r("/api/recurring-tasks");

  r.get("", [](net::Request&) -> net::awaitable<net::Response> {
    auto [client, org] = co_await require_org();
    json::array tasks;
    for (const auto& e : co_await client->list_recurring_tasks(org)) {
      // Elements that are not JSON objects are left out of the list instead of failing the whole
      // request.
      if (e.is_object()) tasks.push_back(recurring_reply(e.as_object()));
    }
    co_return net::Response::json(json::object{{"tasks", std::move(tasks)}});
  });

  r.get("/{event_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    const auto event = co_await client->get_recurring_task(req.path_param("event_id"));
    if (!event) throw net::HttpError(404, kRecurringNotFound);
    co_return net::Response::json(recurring_reply(*event));
  });

  r.post("", [](net::Request& req) -> net::awaitable<net::Response> {
    // The as_string calls below throw on any other type, so they rely on this step giving all four
    // fields as strings; description falls back to empty and priority to "low".
    auto body = net::validate_body(req, {{"title", FieldType::String, true},
                                         {"description", FieldType::String, false, "", false},
                                         {"recurrence", FieldType::String, true},
                                         {"priority", FieldType::String, false, "low", false}});
    const std::string phrase(body.at("recurrence").as_string());
    // The phrase is checked before the organisation and the user are looked up, so an unreadable
    // one is refused with 400 and nothing is created.
    const Schedule schedule = schedule_of(phrase);
    auto [client, org] = co_await require_org();
    const std::string user_id = co_await client->request_user_id();
    if (user_id.empty()) throw net::HttpError(503, "No authenticated user");
    llm::RecurringTaskCreate task;
    task.org = org;
    task.user_id = user_id;
    task.title = std::string(body.at("title").as_string());
    task.description = std::string(body.at("description").as_string());
    task.recurrence_rule = schedule.rule;
    task.recurrence_interval = schedule.interval;
    task.start_time = schedule.start;
    task.priority = std::string(body.at("priority").as_string());
    task.recurrence_text = phrase;
    co_return net::Response::json(recurring_reply(co_await client->create_recurring_task(std::move(task))));
  });

  r.patch("/{event_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    // No field is required here. The body.at calls count on the validated body holding all five
    // names, given or not; the is_string and is_bool checks then tell which ones the client really
    // sent.
    auto body = net::validate_body(req, {{"title", FieldType::String},
                                         {"description", FieldType::String},
                                         {"recurrence", FieldType::String},
                                         {"enabled", FieldType::Bool},
                                         {"priority", FieldType::String}});
    const std::string event_id = req.path_param("event_id");
    auto client = require_connected();
    json::object changes;
    // Only given strings enter the change set, so a missing or null field keeps its stored value,
    // while an empty string is a real change and clears it. The title is stored as the event's
    // summary.
    if (const auto& v = body.at("title"); v.is_string()) changes["summary"] = v;
    if (const auto& v = body.at("description"); v.is_string()) changes["description"] = v;
    const auto& enabled = body.at("enabled");
    // True only for an explicit false; leaving "enabled" out neither disables nor enables the
    // task.
    const bool disable = enabled.is_bool() && !enabled.as_bool();
    const std::string phrase = text_member(body, "recurrence");
    const bool phrase_given = body.at("recurrence").is_string();
    const auto now = net::system_now();
    if (phrase_given) {
      if (const auto parsed = parse_recurrence(phrase)) {
        // Rule, interval and next time change together so that they describe the same phrase. The
        // refusal comes before the first write of this handler, so a request answered with this
        // 400 has changed nothing.
        try {
          changes["recurrence_rule"] = recurrence_rrule(*parsed);
          changes["recurrence_interval"] = recurrence_interval(*parsed);
          changes["next_occurrence"] = recurrence_start_text(*parsed, now);
        } catch (const std::invalid_argument&) {
          throw net::HttpError(400, "Could not parse recurrence: '" + phrase + "'");
        }
      }
    }
    std::optional<json::object> stored;
    // Disabling wiped next_occurrence, so enabling has to work it out again from a phrase, counted
    // from now. A phrase in this request goes first; otherwise the one in the stored link text is
    // used, for which the event must be read.
    if (enabled.is_bool() && enabled.as_bool()) {
      stored = co_await client->get_recurring_task(event_id);
      if (stored) {
        const std::string text = !phrase.empty() ? phrase : link_meta(text_member(*stored, "_link_meta")).second;
        if (const auto parsed = parse_recurrence(text)) {
          try {
            changes["next_occurrence"] = recurrence_start_text(*parsed, now);
          } catch (const std::invalid_argument&) {
            // A stored phrase without a real time of day leaves the time as it is.
          }
        }
      }
    }
    // Disabling wins over a new phrase given in the same request.
    if (disable) changes["next_occurrence"] = nullptr;
    // Priority and phrase live together in the text of the link row, not in the event, so a change
    // to either needs that row.
    if (body.at("priority").is_string() || phrase_given) {
      llm::Query query{{"select", "id,provider_event_id"},
                       {"event_id", llm::filters::eq(event_id)},
                       {"provider", "eq.halvo"}};
      auto links = co_await client->_sb_get("/rest/v1/app_calendar_event_links", std::move(query));
      if (links.is_array() && !links.as_array().empty() && links.as_array()[0].is_object()) {
        const auto& link = links.as_array()[0].as_object();
        const auto [old_priority, old_phrase] = link_meta(text_member(link, "provider_event_id"));
        // The text is rewritten as a whole, so the half that was not sent is taken from the old
        // one. With "low|daily at 8" stored, sending only priority "high" gives "high|daily at 8",
        // and sending only the phrase "daily at 9" gives "low|daily at 9".
        std::string priority = text_member(body, "priority");
        if (priority.empty()) priority = old_priority;
        const std::string meta = priority + "|" + (phrase.empty() ? old_phrase : phrase);
        json::object change{{"provider_event_id", meta}};
        llm::Query which{{"id", llm::filters::eq(text_member(link, "id"))}};
        co_await client->_sb_patch("/rest/v1/app_calendar_event_links", std::move(change), std::move(which));
      }
    }
    // The change set stays empty when, for instance, only the priority was sent, since that went
    // to the link row; the event update is then skipped.
    if (!changes.empty()) co_await client->update_recurring_task(event_id, std::move(changes));
    // Read again after both writes, so the reply shows the event and its link text as now stored.
    // An id without an event ends here as a 404.
    const auto event = co_await client->get_recurring_task(event_id);
    if (!event) throw net::HttpError(404, kRecurringNotFound);
    co_return net::Response::json(recurring_reply(*event));
  });

  r.del("/{event_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    co_await client->delete_recurring_task(req.path_param("event_id"));
    co_return net::Response::json(json::object{{"deleted", true}});
  });

  r.get("/{event_id}/history", [](net::Request& req) -> net::awaitable<net::Response> {
    // Twenty entries unless the query names another limit. The entries go into the reply just as
    // the client returns them.
    const auto limit = net::query_int(req, "limit", 20);
    auto client = require_connected();
    auto history = co_await client->get_recurring_task_history(req.path_param("event_id"),
                                                               static_cast<int>(limit));
    co_return net::Response::json(json::object{{"history", std::move(history)}});
  });

  return r;
}

}  // namespace vexo::routers
