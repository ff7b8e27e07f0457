/*
 * Runs a cloud task as an agent turn in the background. start_task_run notes the run in a map and
 * starts run_task, which streams the answer to the windows, saves the conversation, marks the
 * cloud row completed and sends a notification. An error on that way leads to one failure path at
 * the end of run_task, while a cancellation passes through. A guard inside run_task takes the
 * entry out of the map again, so a task can be started anew once its run has ended. The map has no
 * lock and depends on all callers sharing one thread.
 */
#include "vexo/routers/task_run.h"

#include <spdlog/spdlog.h>

#include <map>

#include "net/log_text.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/background_run.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/common.h"
#include "vexo/routers/conversation_store.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

// task id → the conversation id of its run.
std::map<std::string, std::string>& task_runs() {
  // Built on first use. start_task_run adds the entries and the guard in run_task removes them.
  static std::map<std::string, std::string> runs;
  return runs;
}

// A missing key, a null and a value that is not a text all give an empty text, so callers need
// only one test.
std::string row_text(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The turn's own last line when it is a final failure ("❌ …"), as the turn ends when it gives up.
std::optional<std::string> final_failure_line(const std::string& answer) {
  // Trimming comes first, or a closing line break would make the last line empty. "Working\n❌ No
  // key\n" loses its final break, the remaining one is at 7, and the text from 8 on is "❌ No key".
  // Without a break the whole text is the last line; a ❌ on an earlier line does not count.
  const std::string text = halvo::text::trimmed(answer);
  const auto start = text.rfind('\n');
  std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
  if (!last.starts_with("\u274c")) return std::nullopt;
  return last;
}

std::string task_message(const json::object& task, const std::string& label) {
  std::string context = row_text(task, "context");
  // A task without a context repeats its title here, so a row with only the title "Ship" has
  // "Ship" in both places.
  if (context.empty()) context = row_text(task, "title");
  return "*Task to execute*\n\n**Title**: " + label + "\n**Context**: " + context +
         "\n\n*Execute this task to the best of your ability.*";
}

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references to the caller's row or texts would dangle.
net::awaitable<void> run_task(json::object task, std::string conversation_id, std::string label) {
  const std::string task_id = row_text(task, "id");
  // Its destructor runs on success, failure and cancellation alike, so the entry does not outlive
  // the run. The conversation id is compared so that a run removes only its own entry, not one
  // that a later run of the same task has put there.
  struct Forget {
    std::string task_id;
    std::string conversation_id;
    ~Forget() {
      auto it = task_runs().find(task_id);
      if (it != task_runs().end() && it->second == conversation_id) task_runs().erase(it);
    }
  } forget{task_id, conversation_id};
  auto& hub = ws_manager();
  // The handlers below only store the text, because C++ does not allow co_await inside a catch
  // block. The cloud update of a failure therefore follows after them.
  std::optional<std::string> error;
  try {
    auto ctx = new_context(conversation_id);
    ctx->is_task_execution = true;
    // The context is in the session table before the windows hear of the conversation id.
    sessions().put(conversation_id, ctx);

    const std::string message = task_message(task, label);
    hub.broadcast(json::object{{"type", "new_sequence"},
                               {"sequence_id", conversation_id},
                               {"message", message},
                               {"source", "task"},
                               {"is_new", true},
                               {"force_new", true}});
    hub.broadcast(json::object{{"type", "task_stream_start"}, {"task_id", task_id}, {"title", label}});

    Agent agent;
    BackgroundRunHooks hooks;
    // The hook captures by reference, which holds because the turn is awaited in this same frame
    // and the captured locals outlive it.
    hooks.after_chunk = [&](std::string_view chunk) {
      hub.broadcast(json::object{{"type", "task_stream_chunk"}, {"task_id", task_id}, {"chunk", chunk}});
    };
    const auto result = co_await run_for_all_windows(agent, *ctx, message, std::move(hooks));
    // A turn that ended on its error line failed, whatever it streamed before.
    if (result.error) throw std::runtime_error(*result.error);
    if (auto line = final_failure_line(result.full_response)) throw std::runtime_error(*line);
    const std::string& answer = result.full_response;
    hub.broadcast(json::object{{"type", "task_stream_done"},
                               {"task_id", task_id},
                               {"result_preview", text_head(answer, 200)},
                               {"conversation_id", conversation_id},
                               {"success", true}});

    ConversationMeta meta;
    meta.id = conversation_id;
    meta.title = "Task: " + label;
    meta.updated_at = utc_iso_time(net::system_now());
    meta.summary = "Task: " + label + " \u2014 " + text_head(answer, 200);
    co_await save_conversation(std::move(meta));

    auto client = get_cloud_db_client();
    // An absent cloud is thrown as well, so it is reported through the same failure path as an
    // error of the turn.
    if (!client || !client->is_available()) throw std::runtime_error("Halvo not connected");
    json::object done{{"status", "completed"},
                      {"completion_date", utc_now_iso()},
                      {"summary", text_head(answer, 500)}};
    co_await client->update_worker_task(task_id, std::move(done));
    std::string user_id = row_text(task, "user_id");
    // The cloud is asked only when the row names no user. If the id is still empty, no
    // notification is sent and the task stays completed.
    if (user_id.empty()) user_id = co_await client->request_user_id();
    if (!user_id.empty()) {
      // The row is already marked completed at this point. Without this inner try, a failed
      // notification would reach the outer handler and set the task to failed.
      try {
        co_await client->create_notification(user_id, "Task completed",
                                             "Task \"" + label + "\" has been completed.");
      } catch (const std::exception& e) {
        spdlog::warn("Failed to send task completion notification: {}", net::log_safe(e.what()));
      }
    }
    spdlog::info("Task {} execution complete ({} chars)", net::log_safe(task_id),
                 utils::utf8_length(answer));
  } catch (const boost::system::system_error& e) {
    // This handler must stand before the one for std::exception, which would also catch this type.
    // A cancellation is thrown on, so it writes no failed status and sends no error message.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error) co_return;
  spdlog::error("Error executing task {}: {}", net::log_safe(task_id), net::log_safe(*error));
  try {
    // The client is fetched and tested again, since its absence may be the very error being
    // handled. A failure of this update is swallowed so that the messages below still go out.
    if (auto client = get_cloud_db_client(); client && client->is_available()) {
      json::object failed{{"status", "failed"}};
      co_await client->update_worker_task(task_id, std::move(failed));
    }
  } catch (const std::exception&) {
    // The failure is reported below either way.
  }
  // Two messages go out: this one has the full error and the conversation id, the next one ends
  // the stream with at most the first 500 characters.
  hub.broadcast(json::object{{"type", "task_error"},
                             {"task_id", task_id},
                             {"conversation_id", conversation_id},
                             {"error", *error}});
  hub.broadcast(json::object{{"type", "task_stream_error"}, {"task_id", task_id}, {"error", text_head(*error, 500)}});
}

}  // namespace

// The title is returned in full; only the context is cut. An empty title counts as missing.
std::string task_label(const json::object& task) {
  if (std::string title = row_text(task, "title"); !title.empty()) return title;
  if (std::string context = row_text(task, "context"); !context.empty()) return text_head(context, 50);
  return "Task";
}

std::optional<std::string> active_task_run(const std::string& task_id) {
  auto it = task_runs().find(task_id);
  if (it == task_runs().end()) return std::nullopt;
  // The answer is a copy, so it stays valid after the run ends and its entry is erased.
  return it->second;
}

std::string start_task_run(const json::object& task) {
  const std::string task_id = row_text(task, "id");
  // Nothing is awaited between this check and the new entry below, so two calls on the loop thread
  // cannot both start a run of the same task.
  if (auto running = active_task_run(task_id)) return *running;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(net::system_now().time_since_epoch()).count();
  // Task "7" started at second 1700000000 gets "task-7-1700000000"; the time keeps later runs of
  // one task apart.
  const std::string conversation_id = "task-" + task_id + "-" + std::to_string(seconds);
  // The entry is written before the start, so the run's own cleanup cannot come first and leave a
  // stale entry behind.
  task_runs()[task_id] = conversation_id;
  start_background_task("task run " + task_id, run_task(task, conversation_id, task_label(task)));
  return conversation_id;
}

}  // namespace vexo::routers
