// The document indexer's entry points that the start-up sequence calls.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vexo::search {

// Starts the background document indexer unless it runs already. Until the knowledge
// subsystem brings the watcher and the index passes, the indexer has no folders to watch.
void start_indexer();
bool indexer_running();
// Scans every watched folder again; returns the number of newly indexed files.
boost::asio::awaitable<int> rescan();

}  // namespace vexo::search
