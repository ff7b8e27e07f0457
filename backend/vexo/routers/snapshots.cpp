// The workspace snapshot routes: a revert to the snapshot of a chat message, its undo, and
// the store's state. Every answer is 200; a failure is `success` false with its `error`.
#include <spdlog/spdlog.h>

#include "net/validate.h"
#include "vexo/database/db.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/routers/routers.h"
#include "vexo/snapshots/snapshot_manager.h"

namespace vexo::routers {

namespace {

// Builds the one answer shape for success and failure, so `error` is present in both. For example,
// (true, {"a.txt"}, "") gives success true, changed_files ["a.txt"] and error null; an empty error
// text always becomes null.
json::object restore_answer(bool success, const std::vector<std::string>& changed, const std::string& error) {
  json::array files;
  for (const auto& f : changed) files.emplace_back(f);
  json::object out{{"success", success}, {"changed_files", std::move(files)}};
  out["error"] = error.empty() ? json::value(nullptr) : json::value(error);
  return out;
}

// The snapshot_hash of a message row: nothing when the row is missing, an empty text when it
// has none.
std::optional<std::string> message_snapshot_hash(const std::string& message_id) {
  // The session and its statement are locals, so they are gone when this returns, before the route
  // awaits the restore. Parameters of the statement count from 1 and its columns from 0.
  auto session = database::get_session();
  auto st = session.prepare("SELECT snapshot_hash FROM message WHERE id = ?");
  st.bind(1, message_id);
  if (!st.step()) return std::nullopt;
  return st.column_optional_text(0).value_or("");
}

}  // namespace

net::Router snapshots_router() {
  net::Router r("/snapshots");

  r.post("/revert", [](net::Request& req) -> net::awaitable<net::Response> {
    net::Schema schema{{"message_id", net::FieldType::String, true, nullptr, false}};
    // Validation stands outside the try blocks, so a rejected body leaves as validate_body's own
    // exception and is not turned into a `success` false answer.
    auto body = net::validate_body(req, schema);
    const std::string message_id(body.at("message_id").get_string());
    std::string hash;
    try {
      const std::optional<std::string> stored = message_snapshot_hash(message_id);
      // A missing row is told apart from a row without a hash: the first ends here, while the
      // second goes on with an empty text to the tree hash check below.
      if (!stored) co_return net::Response::json(restore_answer(false, {}, "Message not found"));
      hash = *stored;
    } catch (const std::exception& e) {
      spdlog::error("Revert failed: {}", e.what());
      co_return net::Response::json(restore_answer(false, {}, e.what()));
    }
    // A value that is not a tree hash never reaches git.
    if (!snapshots::is_tree_hash(hash)) {
      co_return net::Response::json(restore_answer(false, {}, "No snapshot for this message"));
    }
    snapshots::RestoreResult result;
    try {
      result = co_await snapshots::get_snapshot_manager().revert_to(hash);
    } catch (const std::exception& e) {
      spdlog::error("Revert failed: {}", e.what());
      // Only the error text is set, so this path relies on a fresh RestoreResult having `ok`
      // false. The check below then answers the failure.
      result.error = e.what();
    }
    if (!result.ok) co_return net::Response::json(restore_answer(false, {}, result.error));
    json::array files;
    for (const auto& f : result.changed_files) files.emplace_back(f);
    // The broadcast comes after the `ok` check, so the windows hear only of reverts that took
    // place. The caller gets the same file list in its own answer.
    ws_manager().broadcast(
        json::object{{"type", "snapshot_reverted"}, {"message_id", message_id}, {"changed_files", files}});
    spdlog::info("Reverted to snapshot {} ({} files)", hash.substr(0, 8), result.changed_files.size());
    co_return net::Response::json(restore_answer(true, result.changed_files, ""));
  });

  r.post("/unrevert", [](net::Request&) -> net::awaitable<net::Response> {
    // Three outcomes have to stay apart: no value means there was nothing to undo, `ok` false
    // means the undo failed, and `ok` true means it was done.
    std::optional<snapshots::RestoreResult> result;
    try {
      result = co_await snapshots::get_snapshot_manager().unrevert();
    } catch (const std::exception& e) {
      spdlog::error("Unrevert failed: {}", e.what());
      // The exception becomes a filled result; left empty, it would be answered as "No revert to
      // undo".
      result = snapshots::RestoreResult{false, {}, e.what()};
    }
    if (!result) co_return net::Response::json(restore_answer(false, {}, "No revert to undo"));
    if (!result->ok) co_return net::Response::json(restore_answer(false, {}, result->error));
    json::array files;
    for (const auto& f : result->changed_files) files.emplace_back(f);
    // Unlike the revert message, this one carries no message_id, because the undo request names no
    // message.
    ws_manager().broadcast(json::object{{"type", "snapshot_unreverted"}, {"changed_files", files}});
    co_return net::Response::json(restore_answer(true, result->changed_files, ""));
  });

  r.get("/status", [](net::Request&) -> net::awaitable<net::Response> {
    auto& m = snapshots::get_snapshot_manager();
    // Both flags are read directly from the manager, with nothing awaited between them.
    co_return net::Response::json({{"available", m.is_available()}, {"has_unrevert", m.has_unrevert()}});
  });

  return r;
}

}  // namespace vexo::routers
