#include "vexo/services/search.h"

namespace vexo::search {

namespace {
bool running = false;
}

void start_indexer() { running = true; }

bool indexer_running() { return running; }

boost::asio::awaitable<int> rescan() { co_return 0; }

}  // namespace vexo::search
