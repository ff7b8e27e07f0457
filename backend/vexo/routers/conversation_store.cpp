/*
 * Builds a cloud row from a conversation's metadata and upserts it, once a client and then an
 * organisation have been found. Unset optional fields are left out of the row instead of being
 * sent as null.
 */
#include "vexo/routers/conversation_store.h"

#include <spdlog/spdlog.h>

#include "vexo/routers/common.h"

namespace vexo::routers {

namespace json = boost::json;

boost::asio::awaitable<void> save_conversation(ConversationMeta meta) {
  auto client = get_cloud_db_client();
  if (!client || !client->is_available()) {
    spdlog::warn("Halvo not available, cannot save conversation");
    co_return;
  }
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) {
    spdlog::warn("No org_id available, cannot save conversation");
    co_return;
  }
  json::object row{{"id", meta.id}, {"title", meta.title}};
  if (meta.updated_at) row["updated_at"] = *meta.updated_at;
  if (!meta.summary.empty()) row["summary"] = meta.summary;
  if (meta.project_id) row["options"] = json::object{{"project_id", *meta.project_id}};
  // Only true is ever sent; a false flag adds no key, so this call cannot switch activation off.
  if (meta.vexo_activated) row["vexo_activated"] = true;
  co_await client->chat_upsert_conversation(*org, std::move(row));
}

}  // namespace vexo::routers
