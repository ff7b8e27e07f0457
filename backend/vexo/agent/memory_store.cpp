#include "vexo/agent/memory_store.h"

namespace vexo {

bool is_unique_memory_category(const std::string& c) {
  return c == "my_human" || c == "soul" || c == "computer";
}

bool is_multi_memory_category(const std::string& c) { return c == "projects" || c == "deep_memory"; }

MemoryStore empty_memory_store() {
  MemoryStore s;
  s.get_unique_memory = [](std::string) -> boost::asio::awaitable<std::string> { co_return ""; };
  s.set_unique_memory = [](std::string, std::string) -> boost::asio::awaitable<void> { co_return; };
  s.list_memory_items = [](std::string) -> boost::asio::awaitable<std::vector<MemoryItem>> {
    co_return std::vector<MemoryItem>{};
  };
  s.add_memory_item = [](std::string, std::string, std::string) -> boost::asio::awaitable<void> {
    co_return;
  };
  return s;
}

MemoryStore& memory_store() {
  static MemoryStore s = empty_memory_store();
  return s;
}

}  // namespace vexo
