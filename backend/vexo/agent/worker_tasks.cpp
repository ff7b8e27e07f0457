/*
 * Turns the organisation's cloud task rows into prompt text and into the list of tasks that have
 * come due. Both fetches go through organisation_tasks, which needs an available client and then
 * an organisation id before it asks for rows, and both turn an exception into a warning and an
 * empty array. Filtering and formatting take the rows and the time as arguments, so they need
 * neither cloud nor clock; the coroutines pass net::system_now(). Rows are loose JSON read through
 * field.
 */
#include "vexo/agent/worker_tasks.h"

#include <cstdio>
#include <optional>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/database/db_time.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;

namespace {

// The cloud applies this limit before get_active_tasks filters by status, so finished tasks among
// the newest rows use up places.
constexpr int kActiveTaskRows = 100;
constexpr int kPendingTaskRows = 50;

// A missing key and a value that is not a string both give an empty string, so callers only test
// for empty.
std::string field(const json::object& row, const char* key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A row without a status is shown as pending; the waiting and awaiting statuses share the last
// badge with unknown ones.
std::string status_badge(const std::string& status) {
  if (status.empty() || status == "pending") return "⏰";
  if (status == "running") return "🔄";
  if (status == "paused") return "⏸";
  return "⏳";
}

std::string priority_badge(const std::string& priority) {
  if (priority == "high") return "🔴";
  if (priority == "medium") return "🟡";
  if (priority.empty() || priority == "low") return "🟢";
  return "";
}

// Whether an ISO 8601 date-time names its offset ("Z" or ±HH[:MM] after the time).
bool has_offset(std::string_view t) {
  // The search for an offset starts at the time separator, because the hyphens of the date would
  // otherwise count as one: "2026-12-16T15:04" has no offset, "2026-12-16T15:04-05:00" has.
  const auto time = t.find_first_of("Tt ");
  if (time == std::string_view::npos) return false;
  return t.find_first_of("Zz+-", time) != std::string_view::npos;
}

// Units are cut, not rounded: 3599 s gives "(in 59min)", 3900 s "(in 1h05)" and 172799 s "(in
// 1d)". A time without an offset gets no text here, though due_tasks still takes it into account.
std::string due_text(const std::string& scheduled, std::chrono::system_clock::time_point now) {
  if (scheduled.empty() || !has_offset(scheduled)) return "";
  const auto at = database::parse_iso8601(scheduled);
  if (!at) return "";
  const long long d = std::chrono::duration_cast<std::chrono::seconds>(*at - now).count();
  if (d < 0) return " (overdue)";
  if (d < 3600) return " (in " + std::to_string(d / 60) + "min)";
  if (d < 86400) {
    char mins[8];
    std::snprintf(mins, sizeof mins, "%02lld", (d % 3600) / 60);
    return " (in " + std::to_string(d / 3600) + "h" + mins + ")";
  }
  return " (in " + std::to_string(d / 86400) + "d)";
}

// The organisation's newest `limit` tasks (of `status` when given); empty when signed out or
// without an organisation. Cloud failures are the caller's to log.
boost::asio::awaitable<json::array> organisation_tasks(std::optional<std::string> status, int limit) {
  auto client = llm::cloud_db_client();
  if (!client || !client->is_available()) co_return json::array{};
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return json::array{};
  co_return co_await client->list_worker_tasks(*org, std::move(status), limit);
}

}  // namespace

bool is_active_task_status(std::string_view s) {
  return s == "pending" || s == "running" || s == "paused" || s == "waiting" ||
         s == "awaiting_confirmation" || s == "awaiting_input";
}

boost::asio::awaitable<json::array> get_active_tasks() {
  json::array rows;
  try {
    rows = co_await organisation_tasks(std::nullopt, kActiveTaskRows);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to fetch active tasks: {}", e.what());
    co_return json::array{};
  }
  json::array active;
  for (auto& row : rows) {
    // r points into row, so the status has to be read before the row is moved out.
    if (const auto* r = row.if_object(); r && is_active_task_status(field(*r, "status"))) {
      active.push_back(std::move(row));
    }
  }
  co_return active;
}

json::array due_tasks(const json::array& tasks, std::chrono::system_clock::time_point now) {
  json::array due;
  for (const auto& row : tasks) {
    const auto* r = row.if_object();
    if (!r) continue;
    const auto at = database::parse_iso8601(field(*r, "scheduled_for"));
    if (at && *at <= now) due.push_back(row);
  }
  return due;
}

boost::asio::awaitable<json::array> get_pending_scheduled_tasks() {
  json::array rows;
  try {
    rows = co_await organisation_tasks(std::string("pending"), kPendingTaskRows);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to fetch pending scheduled tasks: {}", e.what());
    co_return json::array{};
  }
  // The query selects by status only; the due time is checked here, on the rows that came back.
  co_return due_tasks(rows, net::system_now());
}

std::string format_tasks(const json::array& tasks, std::chrono::system_clock::time_point now) {
  std::string out;
  for (const auto& row : tasks) {
    const auto* r = row.if_object();
    if (!r) continue;
    std::string title = field(*r, "title");
    if (title.empty()) title = "Untitled";
    if (!out.empty()) out += "\n";
    out += "- " + status_badge(field(*r, "status")) + " " + priority_badge(field(*r, "priority")) + " **" +
           title + "**" + due_text(field(*r, "scheduled_for"), now) + ": " +
           std::string(utils::utf8_prefix(field(*r, "context"), 80));
  }
  // Rows that are not objects add no line, so a list of nothing else also gives this text.
  return out.empty() ? "No scheduled tasks." : out;
}

boost::asio::awaitable<std::string> format_tasks_for_context() {
  const json::array tasks = co_await get_active_tasks();
  co_return format_tasks(tasks, net::system_now());
}

}  // namespace vexo
