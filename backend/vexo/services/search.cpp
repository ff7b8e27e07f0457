#include "vexo/services/search.h"

#include <spdlog/spdlog.h>

namespace vexo::search {

namespace {
bool running = false;
}

// Nothing to watch yet: the indexer does not run, and says so.
void start_indexer() {
  if (!running) spdlog::info("Document indexer unavailable: no index in this build");
}

bool indexer_running() { return running; }

boost::asio::awaitable<int> rescan() { co_return 0; }

}  // namespace vexo::search
