// The cascading search: five tiers (cloud titles, the local index, cloud vectors, image
// vectors, the system's file search) started together, each one's results handed on as soon
// as it finishes. Thread: the loop.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

namespace vexo::search {

// Receives one tier's non-empty results; false stops the cascade (its client went away): the
// tiers still running are cancelled, with their child processes.
using TierSink = std::function<boost::asio::awaitable<bool>(std::string tier, boost::json::array results)>;

boost::asio::awaitable<void> run_cascading_search(std::string query, int limit, TierSink sink);

// The tiers one by one (each returns an empty list when off, not connected or failing).
boost::asio::awaitable<boost::json::array> title_search(std::string query, int limit);
boost::asio::awaitable<boost::json::array> fts_search(std::string query, int limit);
boost::asio::awaitable<boost::json::array> semantic_search(std::string query, int limit);
boost::asio::awaitable<boost::json::array> vision_semantic_search(std::string query, int limit);
boost::asio::awaitable<boost::json::array> system_search(std::string query, int limit);

// The stream of GET /api/documents/unified-search: "event: tier" per tier with the results not
// sent before (keyed by path, else id), then "event: done" with the total.
using ChunkWriter = std::function<boost::asio::awaitable<bool>(std::string chunk)>;
boost::asio::awaitable<void> stream_unified_search(std::string query, int limit, ChunkWriter write);

}  // namespace vexo::search
