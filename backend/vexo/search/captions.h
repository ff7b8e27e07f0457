// Captions of the indexed images by the vision model, their vectors in the index file, and
// the search over those vectors with an adaptive cut-off. No image leaves the machine unless
// the user opted in to AI search (AI_SEARCH_ENABLED). Thread: the loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vexo::config {
class Settings;
}

namespace vexo::search {

inline constexpr int kVisionMaxTokens = 80;

// Which client a caption request takes: the public API with the user's own key in developer
// mode, else the model gateway.
enum class VisionRoute { Direct, Gateway };
VisionRoute vision_route(const config::Settings& s);

// The caption text for the index, or nothing on any failure (logged). Never throws.
boost::asio::awaitable<std::optional<std::string>> describe_image(std::filesystem::path file);
// The model's answer as index text: "caption. keyword, keyword" from its JSON (a fenced block
// included), or the answer as received when it is not such JSON.
std::string parse_vision_response(std::string_view answer);

// Embeds the text and stores the path's vector; false when nothing was stored.
boost::asio::awaitable<bool> embed_and_store(std::string path, std::string text);
// One embedding call for all the texts; the number of vectors stored (failed ones are left for
// the next backfill).
boost::asio::awaitable<int> embed_and_store_many(std::vector<std::pair<std::string, std::string>> items);
// Drops vectors of another model or dimension and embeds the captions that have none.
boost::asio::awaitable<int> backfill_missing_embeddings(int chunk_size = 100);

struct SemanticHit {
  std::string path;
  double score = 0;
};
// The hits of `sorted` (best first) down to max(threshold, top score − gap).
std::vector<SemanticHit> adaptive_cut(const std::vector<SemanticHit>& sorted, double threshold,
                                      double top_relative_gap);
boost::asio::awaitable<std::vector<SemanticHit>> search_local_semantic(
    std::string query, int limit = 20, double threshold = 0.24, double top_relative_gap = 0.1);

}  // namespace vexo::search
