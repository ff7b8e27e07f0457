// The assistant's long-term memory as the agent reads and writes it: three single-text
// categories and two of items, kept in the `worker_memory` rows of the signed-in user and the
// active organisation in the cloud. There is no local copy.
//
// Category checks come first and throw std::invalid_argument ("Not a unique category: …",
// "Not a multi category: …", "Reserved memory key: …") before the cloud is asked. Reads degrade
// to empty when the cloud is not connected or fails (logged as a warning); writes say whether
// they were stored, were dropped because the cloud is not connected, or failed with the
// cloud's error. Everything runs on the event loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/utils/async_mutex.h"

namespace vexo {

inline constexpr const char* kUniqueMemoryCategories[] = {"my_human", "soul", "computer"};
inline constexpr const char* kMultiMemoryCategories[] = {"projects", "deep_memory"};
inline constexpr const char* kAllMemoryCategories[] = {"my_human", "soul", "computer", "projects",
                                                       "deep_memory"};

struct MemoryItem {
  std::string id;
  std::string key;
  std::string value;
  std::string category;
  std::string created_at;
  std::string updated_at;
};

bool is_unique_memory_category(const std::string& category);  // my_human, soul, computer
bool is_multi_memory_category(const std::string& category);   // projects, deep_memory
bool is_memory_category(const std::string& category);         // one of the five
// Keys an item may not take, since keys are unique across categories: the single-row
// categories' own keys and the computer scan's row.
bool is_reserved_memory_key(const std::string& key);

enum class MemoryWriteStatus { Stored, NotConnected, Failed };

struct MemoryWrite {
  MemoryWriteStatus status = MemoryWriteStatus::Stored;
  std::string error;     // the cloud's error when Failed
  boost::json::object row;  // the stored row when the cloud answered with exactly one
  bool stored() const { return status == MemoryWriteStatus::Stored; }
};

struct MemoryStore {
  std::function<boost::asio::awaitable<std::string>(std::string category)> get_unique_memory;
  std::function<boost::asio::awaitable<MemoryWrite>(std::string category, std::string text)>
      set_unique_memory;
  std::function<boost::asio::awaitable<std::vector<MemoryItem>>(std::string category)>
      list_memory_items;
  // Upserts by key: a key that exists in the other many-row category moves that row here.
  std::function<boost::asio::awaitable<MemoryWrite>(std::string key, std::string value,
                                                    std::string category)>
      add_memory_item;
  // Changes the value, and the key when given, of the row with that id (category unchanged).
  std::function<boost::asio::awaitable<MemoryWrite>(std::string id, std::string value,
                                                    std::optional<std::string> key)>
      update_memory_item;
  std::function<boost::asio::awaitable<MemoryWrite>(std::string id)> delete_memory_item;
  // As get_unique_memory and list_memory_items, but nothing when the cloud is not connected or
  // the read failed, so that a cache of memory can tell an empty category from a lost read.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string category)>
      read_unique_memory;
  std::function<boost::asio::awaitable<std::optional<std::vector<MemoryItem>>>(
      std::string category)>
      read_memory_items;
  // The computer scan's profile row (key `computer_profile`); empty when there is none.
  std::function<boost::asio::awaitable<std::string>()> get_computer_profile;
};

// The process-wide store: the cloud store unless a test replaced it.
MemoryStore& memory_store();
// The store over the cloud-database client.
MemoryStore cloud_memory_store();
// A store that holds nothing: empty reads, every write NotConnected.
MemoryStore empty_memory_store();

// Every category in order: single-row categories as text, many-row ones as their items.
using MemoryContent = std::variant<std::string, std::vector<MemoryItem>>;
boost::asio::awaitable<std::vector<std::pair<std::string, MemoryContent>>> get_all_memory();

// The `computer` text, else the computer scan's profile, so that a scanned machine is known
// to the assistant before anyone wrote the `computer` text.
boost::asio::awaitable<std::string> get_computer_memory();

// The lock that read-modify-write sequences on one category hold (fact lines, sections, the
// soul), so that two of them cannot drop each other's write. One per category name, for the
// life of the process; only on the event loop.
utils::AsyncMutex& memory_category_lock(const std::string& category);

}  // namespace vexo
