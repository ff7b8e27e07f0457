/*
 * Keeps a searchable copy of long-term memory in the vector store. Indexing finds the signed-in
 * owner, reads a category, cuts it into sections, deletes the category's old chunks, then embeds
 * and writes the new ones. A search finds the same owner, fills the collection first if it is
 * empty, embeds the query and returns the nearest chunks. Store calls are offloaded from the event
 * loop, and the lambdas may capture locals by reference because the coroutine stays suspended
 * until they finish.
 */
#include "vexo/memory/memory_index.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "text/text.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/vector_store.h"
#include "vexo/utils/utf8.h"

namespace vexo::memory {

namespace json = boost::json;

namespace {

// Both ids go into the collection name and into each chunk's metadata. `filter()` is the base of
// the delete filter, the metadata written and the query filter, so a key changed here no longer
// matches chunks already stored.
struct Owner {
  std::string user;
  std::string org;
  std::string collection() const { return "memory_chunks/" + user + "/" + org; }
  MetadataFilter filter() const { return {{"user_id", user}, {"org_uuid", org}}; }
};

// The signed-in user and active organisation; nothing when either is unknown.
net::awaitable<std::optional<Owner>> current_owner() {
  auto client = llm::cloud_db_client();
  if (!client->is_available()) co_return std::nullopt;
  Owner o;
  try {
    // A missing organisation becomes an empty string, which the check after the block turns into
    // "no owner".
    o.org = (co_await client->get_org_id()).value_or(std::string());
    o.user = co_await client->request_user_id();
  } catch (const std::exception& e) {
    spdlog::warn("Memory index: no account ({})", net::log_safe(e.what()));
    co_return std::nullopt;
  }
  if (o.user.empty() || o.org.empty()) co_return std::nullopt;
  co_return o;
}

std::string trimmed(const std::string& s) {
  return std::string(halvo::text::trimmed(s, halvo::text::kLineSpace));
}

// The category's sections, or nothing when its read failed.
net::awaitable<std::optional<std::vector<std::string>>> sections_of(const std::string& category) {
  if (is_unique_memory_category(category)) {
    auto text = co_await memory_store().read_unique_memory(category);
    // A failed read must stay distinct from an empty text: the caller keeps the old chunks for the
    // first and deletes them for the second.
    if (!text) co_return std::nullopt;
    co_return text_sections(*text);
  }
  auto items = co_await memory_store().read_memory_items(category);
  if (!items) co_return std::nullopt;
  co_return item_sections(*items);
}

}  // namespace

std::vector<std::string> text_sections(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool has_lines = false;
  const auto flush = [&] {
    auto t = trimmed(current);
    if (!t.empty()) out.push_back(std::move(t));
    current.clear();
    has_lines = false;
  };
  for (const auto& line : utils::split_lines(trimmed(text))) {
    // Only "## " starts a section, so a "### " line stays inside the current one. "Intro\n##
    // Work\nx" gives "Intro" and "## Work\nx".
    if (line.starts_with("## ") && has_lines) flush();
    if (has_lines) current += "\n";
    current += line;
    has_lines = true;
  }
  flush();
  return out;
}

std::vector<std::string> item_sections(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item.value.empty()) out.push_back("## " + item.key + "\n" + item.value);
  }
  return out;
}

net::awaitable<int> index_memory_category(std::string category) {
  if (!is_memory_category(category)) co_return 0;
  const auto owner = co_await current_owner();
  if (!owner) co_return 0;
  // Read before anything is deleted, so that a failed read returns with the old chunks still in
  // place.
  const auto sections = co_await sections_of(category);
  if (!sections) co_return 0;
  auto& store = vector_store();
  const std::string collection = owner->collection();
  MetadataFilter of_category = owner->filter();
  of_category["category"] = category;
  try {
    // Chunk ids are positions, so the upsert alone would leave leftovers: going from five sections
    // to three would keep numbers 3 and 4. If the delete fails, indexing goes on and overwrites
    // the ids it reuses.
    co_await net::offload([&] { store.delete_where(collection, of_category); });
  } catch (const std::exception& e) {
    spdlog::warn("Memory index: could not clear {}: {}", category, net::log_safe(e.what()));
  }
  // For an emptied category the delete above was the whole job.
  if (sections->empty()) co_return 0;
  const auto vectors = co_await embed_texts(*sections);
  std::vector<VectorRecord> records;
  for (std::size_t i = 0; i < sections->size(); ++i) {
    json::object metadata = owner->filter();
    metadata["category"] = category;
    metadata["section_index"] = static_cast<std::int64_t>(i);
    // `vectors[i]` belongs to section i, so `embed_texts` must return one vector per section, in
    // order.
    records.push_back({"mem_" + category + "_" + std::to_string(i), (*sections)[i],
                       std::move(metadata), to_floats(vectors[i])});
  }
  co_await net::offload([&] { store.upsert(collection, std::move(records)); });
  co_return static_cast<int>(sections->size());
}

net::awaitable<int> index_all_memory() {
  int total = 0;
  for (const char* category : kAllMemoryCategories) {
    // Caught per category, so one that cannot be embedded or stored does not stop the others.
    try {
      total += co_await index_memory_category(category);
    } catch (const std::exception& e) {
      spdlog::warn("Failed to index memory category {}: {}", category, net::log_safe(e.what()));
    }
  }
  if (total > 0) spdlog::info("🧠 Indexed {} memory chunks across all categories", total);
  co_return total;
}

namespace {

net::awaitable<std::size_t> chunk_count(const Owner& owner) {
  auto& store = vector_store();
  const std::string collection = owner.collection();
  co_return co_await net::offload([&] { return store.count(collection); });
}

}  // namespace

net::awaitable<void> ensure_memory_indexed() {
  const auto owner = co_await current_owner();
  if (!owner) co_return;
  if (co_await chunk_count(*owner) == 0) co_await index_all_memory();
}

net::awaitable<std::vector<MemoryHit>> search_memory(std::string query, std::size_t count) {
  std::vector<MemoryHit> out;
  const auto owner = co_await current_owner();
  if (!owner) co_return out;
  if (co_await chunk_count(*owner) == 0) co_await index_all_memory();
  // Counted again because the indexing above may have written chunks, or none if the account has
  // no memory.
  const std::size_t chunks = co_await chunk_count(*owner);
  if (chunks == 0 || count == 0) co_return out;
  const auto q = to_floats(co_await embed_query(std::move(query)));
  auto& store = vector_store();
  const std::string collection = owner->collection();
  // Never asks for more neighbours than there are chunks: a count of 10 over 4 chunks asks for 4.
  const auto hits = co_await net::offload(
      [&] { return store.query(collection, q, std::min(count, chunks), owner->filter()); });
  for (const auto& h : hits) {
    const auto* c = h.metadata.if_contains("category");
    // Scaling by 10000 keeps four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235.
    out.push_back({c && c->is_string() ? std::string(c->as_string()) : std::string("unknown"),
                   h.document, std::round(h.distance * 10000.0) / 10000.0});
  }
  co_return out;
}

}  // namespace vexo::memory
