// The assistant's long-term memory as the agent reads and writes it: three single-text
// categories and two of items. Until the cloud memory store is connected, `memory_store()`
// answers as an empty store: empty texts, no items, writes dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vexo {

struct MemoryItem {
  std::string id;
  std::string key;
  std::string value;
};

bool is_unique_memory_category(const std::string& category);  // my_human, soul, computer
bool is_multi_memory_category(const std::string& category);   // projects, deep_memory

struct MemoryStore {
  std::function<boost::asio::awaitable<std::string>(std::string category)> get_unique_memory;
  std::function<boost::asio::awaitable<void>(std::string category, std::string text)>
      set_unique_memory;
  std::function<boost::asio::awaitable<std::vector<MemoryItem>>(std::string category)>
      list_memory_items;
  std::function<boost::asio::awaitable<void>(std::string key, std::string value,
                                             std::string category)>
      add_memory_item;
};

// The process-wide store (an empty one by default); tests and the memory service replace it.
MemoryStore& memory_store();
MemoryStore empty_memory_store();

}  // namespace vexo
