/*
 * Implements the memory store as a set of replaceable functions, with one filling that talks to
 * the cloud database and one that holds nothing. A cloud call checks its category or key where it
 * has one, fetches a connected client, runs the request through attempt(), and turns the outcome
 * into text, items or a MemoryWrite. The reads come in pairs: the cloud_read_ functions keep a
 * lost read apart from an empty one, and cloud_get_unique and cloud_list flatten that difference
 * away. The functions at the end go through memory_store(), so they follow whichever store is
 * installed there.
 */
#include "vexo/agent/memory_store.h"

#include <exception>
#include <map>
#include <memory>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/task.h"
#include "text/text.h"
#include "vexo/llm/cloud_db_client.h"

namespace vexo {

namespace json = boost::json;

// Has to agree with the category arrays in the header: get_all_memory treats whatever is not
// unique as a list, and the cloud list call throws for a name that is_multi_memory_category does
// not know.
bool is_unique_memory_category(const std::string& c) {
  return c == "my_human" || c == "soul" || c == "computer";
}

bool is_multi_memory_category(const std::string& c) { return c == "projects" || c == "deep_memory"; }

bool is_memory_category(const std::string& c) {
  return is_unique_memory_category(c) || is_multi_memory_category(c);
}

// A unique category's text lives in the row whose key is the category name, so an item with such a
// key would overwrite that text on upsert.
bool is_reserved_memory_key(const std::string& key) {
  return is_unique_memory_category(key) || key == "computer_profile";
}

namespace {

void require_unique(const std::string& category) {
  if (!is_unique_memory_category(category)) {
    throw std::invalid_argument("Not a unique category: " + category);
  }
}

void require_multi(const std::string& category) {
  if (!is_multi_memory_category(category)) {
    throw std::invalid_argument("Not a multi category: " + category);
  }
}

void require_free_key(const std::string& key) {
  if (is_reserved_memory_key(key)) throw std::invalid_argument("Reserved memory key: " + key);
}

// A missing field and one that is not a string, such as null, both come back as empty text.
std::string memory_field(const json::object& row, const char* field) {
  const auto* v = row.if_contains(field);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

MemoryItem item_of(const json::object& row) {
  // Positional initialisation: the order must follow the members of MemoryItem. All six are
  // strings, so a swapped pair would still compile.
  return {memory_field(row, "id"),       memory_field(row, "key"),        memory_field(row, "value"),
          memory_field(row, "category"), memory_field(row, "created_at"), memory_field(row, "updated_at")};
}

// The client when the cloud is connected, else null.
std::shared_ptr<llm::CloudDbClient> connected_client() {
  auto client = llm::cloud_db_client();
  return client->is_available() ? client : nullptr;
}

// Runs `op`; a failure (not a cancellation of the caller) is logged as "<what> failed: <error>"
// and returned as its message.
template <class T>
boost::asio::awaitable<std::optional<T>> attempt(std::string what, boost::asio::awaitable<T> op,
                                                 std::string& error) {
  // co_await is not allowed inside a catch handler, so the exception is kept here and dealt with
  // after the block.
  std::exception_ptr failure;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // Decided by this coroutine's cancellation state and not by the exception's type. Rethrowing
  // lets a cancelled caller unwind instead of carrying on with what looks like an empty read.
  if (net::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    std::rethrow_exception(failure);
  }
  // Written only on failure. It refers to a local of the awaiting coroutine, which stays alive
  // until this one finishes.
  error = net::describe(failure);
  spdlog::warn("{} failed: {}", net::log_safe(what), net::log_safe(error));
  co_return std::nullopt;
}

MemoryWrite not_connected() { return {MemoryWriteStatus::NotConnected, {}, {}}; }

MemoryWrite failed(std::string error) { return {MemoryWriteStatus::Failed, std::move(error), {}}; }

// Stored, with the row when the cloud answered with exactly one.
MemoryWrite stored(const json::value& reply) {
  // The status keeps its default, Stored, whatever the reply looks like. An object or a
  // one-element array holding an object fills the row; an array of none or of two leaves it empty.
  MemoryWrite w;
  if (reply.is_object()) w.row = reply.as_object();
  if (reply.is_array() && reply.as_array().size() == 1 && reply.as_array()[0].is_object()) {
    w.row = reply.as_array()[0].as_object();
  }
  return w;
}

boost::asio::awaitable<MemoryWrite> upsert(std::string what, std::string key, std::string value,
                                           std::string category) {
  auto client = connected_client();
  if (!client) co_return not_connected();
  // Taken before the value is moved into the request. Only the length is logged, not the text.
  const auto chars = value.size();
  std::string error;
  auto reply = co_await attempt(what, client->memory_upsert(std::move(key), std::move(value),
                                                           std::move(category)),
                                error);
  if (!reply) co_return failed(std::move(error));
  spdlog::debug("{}: {} characters stored", net::log_safe(what), chars);
  co_return stored(*reply);
}

boost::asio::awaitable<std::optional<std::string>> cloud_read_unique(std::string category) {
  // An asio awaitable starts when it is awaited, so this exception surfaces at the co_await and
  // not at the call.
  require_unique(category);
  auto client = connected_client();
  if (!client) co_return std::nullopt;
  std::string error;
  auto row = co_await attempt("get_unique_memory(" + category + ")", client->memory_get(category),
                              error);
  if (!row) co_return std::nullopt;
  // Two layers of optional: the outer one, empty after a failed request, was handled above; the
  // inner one is empty when the row does not exist, which is a successful read of empty text.
  co_return *row ? memory_field(**row, "value") : std::string();
}

boost::asio::awaitable<std::string> cloud_get_unique(std::string category) {
  co_return (co_await cloud_read_unique(std::move(category))).value_or(std::string());
}

boost::asio::awaitable<MemoryWrite> cloud_set_unique(std::string category, std::string text) {
  require_unique(category);
  const std::string what = "set_unique_memory(" + category + ")";
  // The category serves as both key and category, which keeps one row per unique category: a
  // second set replaces the first. It is copied both times because it is needed twice in one call.
  co_return co_await upsert(what, category, std::move(text), category);
}

boost::asio::awaitable<std::optional<std::vector<MemoryItem>>> cloud_read_items(
    std::string category) {
  require_multi(category);
  auto client = connected_client();
  if (!client) co_return std::nullopt;
  std::string error;
  auto rows = co_await attempt("list_memory_items(" + category + ")",
                               client->memory_list_by_category(category), error);
  if (!rows) co_return std::nullopt;
  std::vector<MemoryItem> out;
  for (const auto& r : *rows) {
    // Elements that are not objects are skipped and do not fail the whole read.
    if (r.is_object()) out.push_back(item_of(r.as_object()));
  }
  co_return out;
}

boost::asio::awaitable<std::vector<MemoryItem>> cloud_list(std::string category) {
  co_return (co_await cloud_read_items(std::move(category))).value_or(std::vector<MemoryItem>{});
}

boost::asio::awaitable<MemoryWrite> cloud_add(std::string key, std::string value,
                                              std::string category) {
  require_multi(category);
  require_free_key(key);
  // Built before the next line moves key and category away.
  const std::string what = "add_memory_item(" + category + "/" + key + ")";
  co_return co_await upsert(what, std::move(key), std::move(value), std::move(category));
}

boost::asio::awaitable<MemoryWrite> cloud_update(std::string id, std::string value,
                                                 std::optional<std::string> key) {
  // Only a rename needs the check; without a key the row keeps the one it has.
  if (key) require_free_key(*key);
  auto client = connected_client();
  if (!client) co_return not_connected();
  std::string error;
  auto rows = co_await attempt("update_memory_item(" + id + ")",
                               client->memory_update_by_id(id, std::move(value), std::move(key)),
                               error);
  if (!rows) co_return failed(std::move(error));
  // Wrapped in a json::value so that stored() can apply its one-row rule to it.
  co_return stored(json::value(std::move(*rows)));
}

boost::asio::awaitable<MemoryWrite> cloud_delete(std::string id) {
  auto client = connected_client();
  if (!client) co_return not_connected();
  std::string error;
  auto reply = co_await attempt("delete_memory_item(" + id + ")", client->memory_delete_by_id(id),
                                error);
  if (!reply) co_return failed(std::move(error));
  co_return stored(*reply);
}

}  // namespace

MemoryStore cloud_memory_store() {
  MemoryStore s;
  s.get_unique_memory = cloud_get_unique;
  s.set_unique_memory = cloud_set_unique;
  s.list_memory_items = cloud_list;
  s.add_memory_item = cloud_add;
  s.update_memory_item = cloud_update;
  s.delete_memory_item = cloud_delete;
  s.read_unique_memory = cloud_read_unique;
  s.read_memory_items = cloud_read_items;
  // Reads the row by key without a category check, since computer_profile is a reserved key and
  // not a category. Not connected, failed and no row all give empty text.
  s.get_computer_profile = []() -> boost::asio::awaitable<std::string> {
    auto client = connected_client();
    if (!client) co_return std::string();
    std::string error;
    auto row = co_await attempt("computer profile", client->memory_get("computer_profile"), error);
    co_return row && *row ? memory_field(**row, "value") : std::string();
  };
  return s;
}

MemoryStore empty_memory_store() {
  MemoryStore s;
  s.get_unique_memory = [](std::string) -> boost::asio::awaitable<std::string> { co_return ""; };
  s.set_unique_memory = [](std::string, std::string) -> boost::asio::awaitable<MemoryWrite> {
    co_return not_connected();
  };
  s.list_memory_items = [](std::string) -> boost::asio::awaitable<std::vector<MemoryItem>> {
    co_return std::vector<MemoryItem>{};
  };
  s.add_memory_item = [](std::string, std::string,
                         std::string) -> boost::asio::awaitable<MemoryWrite> {
    co_return not_connected();
  };
  s.update_memory_item = [](std::string, std::string,
                            std::optional<std::string>) -> boost::asio::awaitable<MemoryWrite> {
    co_return not_connected();
  };
  s.delete_memory_item = [](std::string) -> boost::asio::awaitable<MemoryWrite> {
    co_return not_connected();
  };
  s.read_unique_memory = [](std::string) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  s.read_memory_items =
      [](std::string) -> boost::asio::awaitable<std::optional<std::vector<MemoryItem>>> {
    co_return std::nullopt;
  };
  // get_computer_profile stays unset in this store, which is why get_computer_memory tests it
  // before calling.
  return s;
}

MemoryStore& memory_store() {
  static MemoryStore s = cloud_memory_store();
  return s;
}

boost::asio::awaitable<std::vector<std::pair<std::string, MemoryContent>>> get_all_memory() {
  std::vector<std::pair<std::string, MemoryContent>> out;
  // Read one after another, so the result has the array's order. With the cloud store, a category
  // whose read fails still appears, as empty text or an empty list.
  for (const char* category : kAllMemoryCategories) {
    if (is_unique_memory_category(category)) {
      out.emplace_back(category, co_await memory_store().get_unique_memory(category));
    } else {
      out.emplace_back(category, co_await memory_store().list_memory_items(category));
    }
  }
  co_return out;
}

boost::asio::awaitable<std::string> get_computer_memory() {
  std::string text = co_await memory_store().get_unique_memory("computer");
  // Text that trims to nothing counts as absent and falls through to the profile; other text is
  // returned untrimmed.
  if (!halvo::text::trimmed(text, halvo::text::kLineSpace).empty()) co_return text;
  if (!memory_store().get_computer_profile) co_return text;
  co_return co_await memory_store().get_computer_profile();
}

utils::AsyncMutex& memory_category_lock(const std::string& category) {
  static std::map<std::string, std::unique_ptr<utils::AsyncMutex>> locks;
  // operator[] adds a null slot for a new name, filled on the next line. Entries are not erased
  // and each mutex has its own allocation, so the returned reference stays valid as the map grows.
  auto& slot = locks[category];
  if (!slot) slot = std::make_unique<utils::AsyncMutex>();
  return *slot;
}

}  // namespace vexo
