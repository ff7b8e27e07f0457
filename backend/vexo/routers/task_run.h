// A worker task run here: a turn of the default agent on the task's text, streamed to every
// window, ending in a saved conversation, the task's final status and a notification.
// Thread: the loop thread only.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vexo::routers {

// "Task", the title, or the first 50 characters of the context.
std::string task_label(const boost::json::object& task);

// Starts the run of `task` (a cloud row) in the background and answers its conversation id
// "task-<id>-<unix seconds>". A task whose local run is still going keeps that run: its
// conversation id is answered and nothing starts.
std::string start_task_run(const boost::json::object& task);

// The conversation id of the task's run while it goes on.
std::optional<std::string> active_task_run(const std::string& task_id);

}  // namespace vexo::routers
