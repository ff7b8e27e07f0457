// The soul and long-term memory as the interface reads and edits them: the soul text, the
// combined memory, each category's text and size, and the replacement of a single-row
// category. Reads go through the memory store and degrade to empty; a write that was not
// stored says why (503 signed out, 502 with the cloud's error). And the description of the
// user that a scan of their own files gives.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <span>
#include <string>

#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/memory_store.h"
#include "vexo/coding/node_manager.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/discovery.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;

std::string joined_names(std::span<const char* const> names) {
  std::string out;
  for (const char* n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// The body's non-empty `content`; 400 "Content required" otherwise.
std::string required_content(const net::Request& req) {
  const auto body = net::validate_body(req, {{"content", net::FieldType::String, true}});
  std::string content(body.at("content").as_string());
  if (content.empty()) throw net::HttpError(400, "Content required");
  return content;
}

// A write the store did not make becomes the route's error.
void require_stored(const MemoryWrite& w) {
  if (w.status == MemoryWriteStatus::NotConnected) throw net::HttpError(503, "Halvo not connected");
  if (w.status == MemoryWriteStatus::Failed) throw net::HttpError(502, w.error);
}

}  // namespace

net::Router soul_router() {
  net::Router r("");

  r.get("/soul", [](net::Request&) -> net::awaitable<net::Response> {
    const AgentContext ctx;
    std::string content = co_await ctx.get_soul();
    co_return net::Response::json({{"content", std::move(content)}});
  });

  r.put("/soul", [](net::Request& req) -> net::awaitable<net::Response> {
    std::string content = required_content(req);
    require_stored(co_await memory_store().set_unique_memory("soul", std::move(content)));
    co_return net::Response::json({{"updated", true}});
  });

  r.get("/memory", [](net::Request&) -> net::awaitable<net::Response> {
    const AgentContext ctx;
    std::string content = co_await ctx.get_long_memory();
    co_return net::Response::json({{"content", std::move(content)}});
  });

  r.get("/memory/files", [](net::Request&) -> net::awaitable<net::Response> {
    json::array files;
    for (const char* category : kAllMemoryCategories) {
      json::object f{{"category", category}};
      if (is_unique_memory_category(category)) {
        const std::string text = co_await memory_store().get_unique_memory(category);
        f["exists"] = !text.empty();
        f["size"] = text.size();
      } else {
        const auto items = co_await memory_store().list_memory_items(category);
        std::size_t size = 0;
        for (const auto& item : items) size += item.value.size();
        f["exists"] = !items.empty();
        f["size"] = size;
        f["count"] = items.size();
      }
      files.push_back(std::move(f));
    }
    co_return net::Response::json({{"files", std::move(files)}});
  });

  r.get("/memory/{category}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string category = req.path_param("category");
    if (!is_memory_category(category)) {
      throw net::HttpError(404, "Invalid category. Valid: " + joined_names(kAllMemoryCategories));
    }
    const AgentContext ctx;
    std::string content = co_await ctx.get_memory_file(category);
    co_return net::Response::json({{"category", category}, {"content", std::move(content)}});
  });

  r.put("/memory/{category}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string category = req.path_param("category");
    if (!is_unique_memory_category(category)) {
      throw net::HttpError(404, "Invalid category. Valid: " +
                                    joined_names(kUniqueMemoryCategories) +
                                    " (only unique categories can be replaced entirely)");
    }
    std::string content = required_content(req);
    require_stored(co_await memory_store().set_unique_memory(category, std::move(content)));
    co_return net::Response::json({{"updated", true}, {"category", category}});
  });

  r.get("/discover-user", [](net::Request&) -> net::awaitable<net::Response> {
    senses::DiscoveryHost host = senses::this_user();
    const coding::NodeInfo node = co_await coding::get_node_manager().get_info();
    if ((node.status == "managed" || node.status == "bundled") && node.node_path)
      host.managed_node = *node.node_path;
    // Captured by reference: g++ 12 destroys a non-trivial capture twice inside
    // net::offload's co_await; the frame keeps `host` alive meanwhile.
    json::object found = co_await net::offload([&host] { return senses::discover_user(host); });
    co_return net::Response::json(std::move(found));
  });

  return r;
}

}  // namespace vexo::routers
