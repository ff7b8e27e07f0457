// The worker tasks of the cloud: listing, reading, creating, changing and deleting them, and
// running one here as an agent run streamed to every window.
#include "net/validate.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/task_run.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

using net::FieldType;

// Answered both by the plain read and by execute, so a missing task looks the same from either
// route.
constexpr const char* kTaskNotFound = "Task not found";

}  // namespace

// Handlers get their cloud client first and then make the call. Listing and creating go through
// require_org, since those calls also need the organisation; the routes that name a task by its id
// need only the client from require_connected.
net::Router tasks_router() {
  net::Router r("/api/tasks");

  r.get("", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto status = net::query_string(req, "status");
    const auto limit = net::query_int(req, "limit", 50);
    auto [client, org] = co_await require_org();
    auto tasks = co_await client->list_worker_tasks(org, status, static_cast<int>(limit));
    co_return net::Response::json(json::object{{"tasks", std::move(tasks)}});
  });

  r.get("/{task_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    auto row = co_await client->get_worker_task(req.path_param("task_id"));
    if (!row) throw net::HttpError(404, kTaskNotFound);
    co_return net::Response::json(std::move(*row));
  });

  r.post("", [](net::Request& req) -> net::awaitable<net::Response> {
    // Title must be given; context, trigger_type and priority have defaults and refuse null, which
    // is why they are read with as_string below without a check. Only scheduled_for may be null,
    // so it alone is tested before it is copied.
    auto body = net::validate_body(req, {{"title", FieldType::String, true},
                                         {"context", FieldType::String, false, "", false},
                                         {"trigger_type", FieldType::String, false, "manual", false},
                                         {"priority", FieldType::String, false, "low", false},
                                         {"scheduled_for", FieldType::String}});
    auto [client, org] = co_await require_org();
    llm::WorkerTaskCreate task;
    task.org = org;
    task.title = std::string(body.at("title").as_string());
    task.context = std::string(body.at("context").as_string());
    task.trigger_type = std::string(body.at("trigger_type").as_string());
    task.priority = std::string(body.at("priority").as_string());
    if (const auto& when = body.at("scheduled_for"); when.is_string()) task.scheduled_for = std::string(when.as_string());
    co_return net::Response::json(co_await client->create_worker_task(std::move(task)));
  });

  r.patch("/{task_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"title", FieldType::String},
                                         {"context", FieldType::String},
                                         {"status", FieldType::String},
                                         {"priority", FieldType::String},
                                         {"scheduled_for", FieldType::String},
                                         {"summary", FieldType::String}});
    json::object changes;
    // Copies only the fields that carry a value: {"status": "done", "summary": null} becomes
    // {"status": "done"}. Null therefore means "leave as it is", while an empty string is a value
    // and is sent on. The names must match those declared above, because at() throws for a key the
    // body does not hold.
    for (const char* key : {"title", "context", "status", "priority", "scheduled_for", "summary"}) {
      if (const auto& v = body.at(key); !v.is_null()) changes[key] = v;
    }
    // Tested before the client is fetched, so an empty change is answered with 400 even when there
    // is no cloud connection.
    if (changes.empty()) throw net::HttpError(400, "No fields to update");
    auto client = require_connected();
    co_return net::Response::json(
        co_await client->update_worker_task(req.path_param("task_id"), std::move(changes)));
  });

  r.del("/{task_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    auto client = require_connected();
    co_await client->delete_worker_task(req.path_param("task_id"));
    co_return net::Response::json(json::object{{"deleted", true}});
  });

  r.post("/{task_id}/execute", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string task_id = req.path_param("task_id");
    auto client = require_connected();
    // The task is read before active runs are looked up, so an id the cloud does not know gives
    // 404 and never reaches start_task_run.
    auto task = co_await client->get_worker_task(task_id);
    if (!task) throw net::HttpError(404, kTaskNotFound);
    std::string conversation_id;
    // When a run of this task is already active, the caller gets that run's conversation id and
    // the cloud status is left alone.
    if (auto running = active_task_run(task_id)) {
      conversation_id = *running;
    } else {
      // The cloud is told first: if this update throws, no run is started.
      json::object started{{"status", "running"}};
      co_await client->update_worker_task(task_id, std::move(started));
      (*task)["id"] = task_id;
      // The row is the one read before the update, so its status is still the earlier one. Its id
      // is set to the id from the path, the same one the answer returns.
      conversation_id = start_task_run(*task);
    }
    co_return net::Response::json(
        json::object{{"conversation_id", conversation_id}, {"task_id", task_id}});
  });

  return r;
}

}  // namespace vexo::routers
