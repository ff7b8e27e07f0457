// The YouTube Music client: search and public playlist contents for everyone; the signed-in
// user's playlists and their editing once the user has pasted the request headers of a
// signed-in page of the web site (kept, sealed, in the app-setting row
// youtube_music_auth_headers). Requests go to YOUTUBE_MUSIC_API_URL as the web client sends
// them; failures raise "YouTube Music request failed: HTTP {status}: {message}", never a header.
//
// Thread: the loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace vexo::integrations {

namespace ytm {
struct Page;
}

inline constexpr const char* kYoutubeMusicRow = "youtube_music_auth_headers";

class YouTubeMusicClient {
 public:
  bool is_configured() const { return true; }
  bool is_authenticated() const { return !auth_headers_.empty(); }

  // Keeps the headers of a pasted block (throws std::invalid_argument when it is unusable);
  // {"success": true}.
  boost::json::object setup_with_headers(const std::string& raw);
  // The headers into their row (sealed), the row read back, the row removed. Blocking work
  // runs off the loop.
  boost::asio::awaitable<void> save_tokens_to_db();
  boost::asio::awaitable<void> load_tokens_from_db();
  boost::asio::awaitable<void> clear_tokens();
  // Loads the stored headers once per process.
  boost::asio::awaitable<void> ensure_loaded();

  boost::asio::awaitable<std::vector<boost::json::object>> search(std::string query,
                                                                  std::string filter, int limit);
  boost::asio::awaitable<std::vector<boost::json::object>> get_playlists(int limit);
  boost::asio::awaitable<std::string> create_playlist(std::string title, std::string description,
                                                      std::string privacy);
  boost::asio::awaitable<boost::json::value> add_to_playlist(std::string playlist_id,
                                                             std::vector<std::string> video_ids);
  // Removes the playlist's items of these videos (by the item ids the playlist lists).
  boost::asio::awaitable<boost::json::value> remove_from_playlist(std::string playlist_id,
                                                                  std::vector<std::string> video_ids);
  boost::asio::awaitable<std::vector<boost::json::object>> get_playlist_tracks(std::string playlist_id,
                                                                               int limit);

  // Tests: forget the state of the process.
  void reset_for_tests();

 private:
  boost::asio::awaitable<boost::json::value> call(std::string endpoint, boost::json::object body,
                                                  bool signed_in, std::string continuation);
  // Up to three pages of `endpoint`, following the continuation, cut to `limit`.
  boost::asio::awaitable<std::vector<boost::json::object>> paged(
      std::string endpoint, boost::json::object first, int limit,
      ytm::Page (*parse)(const boost::json::value&));

  std::string auth_headers_;  // compact JSON of the kept headers; empty: signed out
  bool loaded_ = false;
};

YouTubeMusicClient& get_youtube_music_client();

}  // namespace vexo::integrations
