// The task tools of the memory family: one-off tasks in the cloud's worker_tasks (created,
// listed, picked up, completed, cancelled) and recurring tasks written as phrases, with the
// older alarm names set_alarm, list_alarms and cancel_alarm.
#include <boost/json/serialize.hpp>

#include "net/runtime.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/recurrence.h"
#include "vexo/database/db_time.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/tools/families.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// The newer argument name's text, else the older one's (the alarm tools' names).
std::string either_arg(const json::object& args, std::string_view newer, std::string_view older) {
  // An empty value counts as missing: a call with "title" set to "" still falls back to "label".
  // Passing "" as the older name switches the fallback off, which kPickPatch and kCompletePatch
  // rely on.
  std::string v = string_arg(args, newer);
  return v.empty() && !older.empty() ? string_arg(args, older) : v;
}

// A missing key, a null and a number all come back as the same empty text, so callers pick their
// defaults with a plain empty() test.
std::string row_text(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The id of a created row, or of the first of the created rows; "?" when there is none.
std::string created_id(const json::value& reply) {
  // The reply may be one object or an array of them. A text id is returned bare, while any other
  // kind is serialized, so the number 42 becomes "42".
  const json::object* row = reply.if_object();
  if (!row && reply.is_array() && !reply.as_array().empty()) row = reply.as_array()[0].if_object();
  if (!row) return "?";
  const auto* id = row->if_contains("id");
  if (!id) return "?";
  return id->is_string() ? std::string(id->as_string()) : json::serialize(*id);
}

// The client and the organisation, or the error text of what is missing.
struct Connected {
  std::shared_ptr<llm::CloudDbClient> client;
  std::string org;
  // Empty means the client can be used. Callers must test this before touching client, which may
  // be null when it is set.
  std::string error;
};
// Errors found here come back in the struct, but an exception from the client passes through to
// the calling tool, so every caller awaits this inside a try or below one.
boost::asio::awaitable<Connected> connected(bool need_org) {
  Connected c;
  c.client = llm::cloud_db_client();
  if (!c.client || !c.client->is_available()) {
    c.error = "Error: Halvo not connected";
    co_return c;
  }
  // Calls that name a row by its id, as patch_task and delete_recurring_task do, skip the
  // organisation lookup and the wait it costs.
  if (!need_org) co_return c;
  const auto org = co_await c.client->get_org_id();
  if (!org || org->empty()) {
    c.error = "Error: No organization found";
  } else {
    c.org = *org;
  }
  co_return c;
}

// The arguments are checked before the connection is asked for, so a call without title and
// description costs no request. Exceptions are left to create_task, which turns them into the
// answer.
boost::asio::awaitable<std::string> create_task_body(const json::object& args) {
  std::string title = either_arg(args, "title", "label");
  const std::string description = either_arg(args, "description", "reason");
  std::string priority = string_arg(args, "priority");
  // Only an empty priority gets the default; any other text is passed on as it was given.
  if (priority.empty()) priority = "low";
  const std::string scheduled = either_arg(args, "scheduled_for", "wake_time");
  const std::string recurrence = string_arg(args, "recurrence");
  if (title.empty() && description.empty()) co_return "Error: title or description is required";
  // From here on the title is never empty: a task given only a description is named after its
  // beginning.
  if (title.empty()) title = std::string(utils::utf8_prefix(description, 60));

  auto c = co_await connected(true);
  if (!c.error.empty()) co_return c.error;
  // One reading of the clock serves both branches, so the times worked out below all refer to the
  // same moment.
  const auto now = net::system_now();
  // A recurrence phrase decides the kind of task. In this branch scheduled_for is not used; the
  // start time is worked out from the phrase.
  if (!recurrence.empty()) {
    // The phrase is parsed before the user id is requested, so one that cannot be read ends the
    // call without that request.
    const auto parsed = parse_recurrence(recurrence);
    if (!parsed) co_return "Error: Could not parse recurrence pattern: '" + recurrence + "'";
    const std::string user_id = co_await c.client->request_user_id();
    if (user_id.empty()) co_return "Error: No authenticated user";
    llm::RecurringTaskCreate task;
    task.org = c.org;
    task.user_id = user_id;
    task.title = title;
    task.description = description;
    task.recurrence_rule = recurrence_rrule(*parsed);
    task.recurrence_interval = recurrence_interval(*parsed);
    task.start_time = recurrence_start_text(*parsed, now);
    task.priority = priority;
    task.recurrence_text = recurrence;
    // Copied now because task is moved into the request below, while the answer still has to name
    // the first run.
    const std::string first = task.start_time;
    const auto event = co_await c.client->create_recurring_task(std::move(task));
    co_return "Recurring task created: ID=" + created_id(event) + ", pattern='" + recurrence +
        "', next=" + first;
  }
  llm::WorkerTaskCreate task;
  task.org = c.org;
  task.title = title;
  task.context = description;
  task.priority = priority;
  // Without a requested time the field stays unset, and the answer then leaves out its "scheduled
  // for" part.
  if (!scheduled.empty()) task.scheduled_for = scheduled_time_text(scheduled, now);
  // Taken before the move of task, and from the converted text, so the answer shows the time as it
  // was sent.
  const std::optional<std::string> when = task.scheduled_for;
  const auto reply = co_await c.client->create_worker_task(std::move(task));
  std::string out = "Task created: ID=" + created_id(reply);
  if (when) out += ", scheduled for " + *when;
  co_return out;
}

boost::asio::awaitable<std::string> create_task(ToolContext&, const json::object& args) {
  // An exception thrown in the body surfaces at this co_await, so one try covers the argument
  // handling, the connection and both kinds of request.
  try {
    co_return co_await create_task_body(args);
  } catch (const std::exception& e) {
    co_return std::string("Error creating task: ") + e.what();
  }
}

// A status not named here gets the hourglass, so a row with an unfamiliar status is still listed.
const char* task_icon(std::string_view status) {
  if (status == "pending") return "⏰";
  if (status == "running") return "🔄";
  if (status == "paused") return "⏸";
  if (status == "completed") return "✅";
  if (status == "failed" || status == "cancelled") return "❌";
  return "⏳";
}

// A low or unknown priority has no mark, and the list line then runs straight from the status
// icon's space to the bracket of the id.
const char* priority_icon(std::string_view priority) {
  if (priority == "high") return "🔴";
  if (priority == "medium") return "🟡";
  return "";
}

// These are the finished states that list_tasks hides unless it is asked for them.
bool is_terminal_status(std::string_view s) { return s == "completed" || s == "failed" || s == "cancelled"; }

// " YYYY-MM-DD HH:MM" of a readable time, in the time's own offset; empty otherwise.
std::string scheduled_part(const std::string& when) {
  // The length test keeps both substr calls in range: the date is taken from positions 0 to 9 and
  // the time from 11 to 15, skipping the separator at 10. The result begins with a space, so the
  // caller can append it without leaving a gap when it is empty.
  if (when.size() < 16 || !database::parse_iso8601(when)) return "";
  return " " + when.substr(0, 10) + " " + when.substr(11, 5);
}

boost::asio::awaitable<std::string> list_tasks(ToolContext&, const json::object& args) {
  // Either name turns finished tasks on, since list_alarms shares this function and has its own
  // word for it.
  const bool include = bool_arg(args, "include_completed") || bool_arg(args, "include_past");
  try {
    auto c = co_await connected(true);
    if (!c.error.empty()) co_return c.error;
    const auto rows = co_await c.client->list_worker_tasks(c.org, std::nullopt, 100);
    std::string lines;
    for (const auto& v : rows) {
      const auto* row = v.if_object();
      if (!row) continue;
      std::string status = row_text(*row, "status");
      // A row without a status counts as pending, so it is shown whether or not finished tasks
      // were asked for.
      if (status.empty()) status = "pending";
      if (is_terminal_status(status) && !include) continue;
      std::string id = row_text(*row, "id");
      id = id.empty() ? "?" : std::string(utils::utf8_prefix(id, 8));
      std::string title = row_text(*row, "title");
      if (title.empty()) title = "Untitled";
      if (!lines.empty()) lines += "\n";
      // For example, a pending, high-priority row with id "abcdef1234", title "Call", context "Ask
      // first" and no time gives "⏰ 🔴[abcdef12] Call (pending): Ask first".
      lines += std::string(task_icon(status)) + " " + priority_icon(row_text(*row, "priority")) + "[" + id +
               "]" + scheduled_part(row_text(*row, "scheduled_for")) + " " + title + " (" + status +
               "): " + std::string(utils::utf8_prefix(row_text(*row, "context"), 80));
    }
    // Testing the text rather than the rows gives "No tasks." also when rows came back but every
    // one was filtered out.
    co_return lines.empty() ? "No tasks." : "Tasks:\n\n" + lines;
  } catch (const std::exception& e) {
    co_return std::string("Error listing tasks: ") + e.what();
  }
}

// cancel_task, pick_task and complete_task: one patch of the task's row.
struct TaskPatch {
  const char* older_id;  // the alarm tools' name for task_id, or ""
  const char* done;      // the answer after the id
  const char* failure;   // "Error cancelling task: "
};

// Each caller supplies the fields to write and a TaskPatch with the wording; the id check,
// connection, update and error text are shared here. The fields are taken by value because they
// are moved into the request.
boost::asio::awaitable<std::string> patch_task(const json::object& args, const TaskPatch& p,
                                               json::object fields) {
  const std::string id = either_arg(args, "task_id", p.older_id);
  if (id.empty()) co_return "Error: task_id is required";
  try {
    auto c = co_await connected(false);
    if (!c.error.empty()) co_return c.error;
    const auto changed = co_await c.client->update_worker_task(id, std::move(fields));
    // A patch that changed no row found no task: saying it was done would be false.
    if (changed.empty()) co_return "Error: task " + id + " not found";
    // The done text brings its own leading space and full stop: id 17 with kCancelPatch gives
    // "Task 17 cancelled."
    co_return "Task " + id + p.done;
  } catch (const std::exception& e) {
    co_return std::string(p.failure) + e.what();
  }
}

// Only cancelling has an older alarm tool, so only this patch names a second id argument.
constexpr TaskPatch kCancelPatch{"alarm_id", " cancelled.", "Error cancelling task: "};
constexpr TaskPatch kPickPatch{"", " picked up, status set to running.", "Error picking task: "};
constexpr TaskPatch kCompletePatch{"", " completed.", "Error completing task: "};

boost::asio::awaitable<std::string> cancel_task(ToolContext&, const json::object& args) {
  // Cancelling is a change of status and not a deletion, so the row can still be listed with
  // include_completed.
  json::object fields{{"status", "cancelled"}};
  co_return co_await patch_task(args, kCancelPatch, std::move(fields));
}

boost::asio::awaitable<std::string> pick_task(ToolContext&, const json::object& args) {
  json::object fields{{"status", "running"}};
  co_return co_await patch_task(args, kPickPatch, std::move(fields));
}

boost::asio::awaitable<std::string> complete_task(ToolContext&, const json::object& args) {
  json::object fields{{"status", "completed"}, {"completion_date", utc_iso_time(net::system_now())}};
  // Without a result the key is left out of the patch altogether, so no empty summary is sent.
  if (const std::string result = string_arg(args, "result"); !result.empty()) fields["summary"] = result;
  co_return co_await patch_task(args, kCompletePatch, std::move(fields));
}

boost::asio::awaitable<std::string> list_recurring_tasks(ToolContext&, const json::object&) {
  try {
    auto c = co_await connected(true);
    if (!c.error.empty()) co_return c.error;
    const auto events = co_await c.client->list_recurring_tasks(c.org);
    if (events.empty()) co_return "No recurring tasks found.";
    std::string out = "**Recurring Tasks** (" + std::to_string(events.size()) + "):\n";
    for (const auto& v : events) {
      const auto* e = v.if_object();
      if (!e) continue;
      // The meta text is "priority|phrase", split at the first bar, so the phrase may hold bars of
      // its own: "high|every Monday" gives "high" and "every Monday". Without a bar both parts are
      // empty.
      const std::string meta = row_text(*e, "_link_meta");
      const auto bar = meta.find('|');
      std::string priority = bar == std::string::npos ? "" : meta.substr(0, bar);
      const std::string phrase = bar == std::string::npos ? "" : meta.substr(bar + 1);
      // Unlike priority_icon, every row gets a badge here: green stands for low, unknown and
      // missing priorities alike.
      const char* badge = priority == "high" ? "🔴" : priority == "medium" ? "🟡" : "🟢";
      std::string title = row_text(*e, "summary");
      if (title.empty()) title = "Untitled";
      std::string next = row_text(*e, "next_occurrence");
      if (next.empty()) next = "—";
      std::string id = row_text(*e, "id");
      if (id.empty()) id = "?";
      out += "\n- " + std::string(badge) + " **" + title + "** | " + phrase + " | next: " + next +
             " | ID: " + id;
    }
    co_return out;
  } catch (const std::exception& e) {
    co_return std::string("Error listing recurring tasks: ") + e.what();
  }
}

boost::asio::awaitable<std::string> delete_recurring_task(ToolContext&, const json::object& args) {
  const std::string id = string_arg(args, "event_id");
  if (id.empty()) co_return "Error: event_id is required";
  try {
    // The event is named by its id alone, so no organisation is needed.
    auto c = co_await connected(false);
    if (!c.error.empty()) co_return c.error;
    co_await c.client->delete_recurring_task(id);
    co_return "Recurring task " + id + " deleted.";
  } catch (const std::exception& e) {
    co_return std::string("Error deleting recurring task: ") + e.what();
  }
}

}  // namespace

// The alarm names map to the same functions as the task names. Both argument spellings therefore
// work under either tool name, and a change to a task tool changes its alarm twin too.
HandlerMap task_handlers() {
  HandlerMap h;
  h["create_task"] = HandlerEntry{create_task};
  h["set_alarm"] = HandlerEntry{create_task};
  h["list_tasks"] = HandlerEntry{list_tasks};
  h["list_alarms"] = HandlerEntry{list_tasks};
  h["cancel_task"] = HandlerEntry{cancel_task};
  h["cancel_alarm"] = HandlerEntry{cancel_task};
  h["pick_task"] = HandlerEntry{pick_task};
  h["complete_task"] = HandlerEntry{complete_task};
  h["list_recurring_tasks"] = HandlerEntry{list_recurring_tasks};
  h["delete_recurring_task"] = HandlerEntry{delete_recurring_task};
  return h;
}

}  // namespace vexo::tools::families
