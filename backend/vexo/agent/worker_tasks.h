// The assistant's worker tasks read from the cloud: the organisation's active tasks as the
// system prompt shows them, and its pending tasks that have come due.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

namespace vexo {

// pending, running, paused, waiting, awaiting_confirmation, awaiting_input.
bool is_active_task_status(std::string_view status);

// The organisation's 100 newest tasks whose status is active; empty when signed out, without
// an organisation or when the cloud fails ("Failed to fetch active tasks: <error>" is logged).
boost::asio::awaitable<boost::json::array> get_active_tasks();

// Of `tasks`, those whose `scheduled_for` is at or before `now`, in list order; a time without
// offset is read as UTC, and a task without a time or with an unreadable one is left out.
boost::json::array due_tasks(const boost::json::array& tasks, std::chrono::system_clock::time_point now);
// The organisation's 50 newest pending tasks that have come due (due_tasks); empty when signed
// out, without an organisation or when the cloud fails ("Failed to fetch pending scheduled
// tasks: <error>" is logged).
boost::asio::awaitable<boost::json::array> get_pending_scheduled_tasks();

// One line per task: "- ⏰ 🟢 **Title** (in 5min): context" (Untitled, at most 80 characters
// of context, the due time relative to `now`); "No scheduled tasks." for none.
std::string format_tasks(const boost::json::array& tasks, std::chrono::system_clock::time_point now);
boost::asio::awaitable<std::string> format_tasks_for_context();

}  // namespace vexo
