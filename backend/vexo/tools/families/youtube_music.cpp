// YouTube Music. Run only when named (never offered to the model). The data tools go through
// the YouTube Music client; the playback tools act on a page of the web site in a browser of
// the desktop, which this system cannot reach.
#include <boost/json/serialize.hpp>

#include "vexo/integrations/youtube_music.h"
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

constexpr const char* kNotConnected = "YouTube Music not connected.";

integrations::YouTubeMusicClient& ytm() { return integrations::get_youtube_music_client(); }

std::string ytm_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string ytm_artists(const json::object& o) {
  std::string out;
  if (const auto* a = o.if_contains("artists"); a && a->is_array()) {
    for (const auto& e : a->get_array()) {
      if (!e.is_object()) continue;
      out += (out.empty() ? "" : ", ") + ytm_field(e.get_object(), "name");
    }
  }
  return out;
}

// The video ids of a list argument; nothing when it is absent, empty or not a list of texts.
std::vector<std::string> ytm_video_ids(const json::object& args) {
  std::vector<std::string> ids;
  const auto* v = args.if_contains("video_ids");
  if (!v || !v->is_array()) return ids;
  for (const auto& e : v->get_array()) {
    if (e.is_string() && !e.get_string().empty()) ids.emplace_back(e.get_string());
  }
  return ids;
}

std::string ytm_status(const json::value& result) {
  if (!result.is_object()) return result.is_string() ? std::string(result.get_string()) : json::serialize(result);
  const auto* s = result.get_object().if_contains("status");
  if (!s) return "unknown";
  return s->is_string() ? std::string(s->get_string()) : json::serialize(*s);
}

net::awaitable<std::string> ytm_search(ToolContext&, const json::object& args) {
  const std::string query = string_arg(args, "query");
  const std::string type = string_arg(args, "type");
  const long long limit = std::clamp<long long>(int_arg(args, "limit", 10), 1, 20);
  const auto results = co_await ytm().search(query, type, static_cast<int>(limit));
  if (results.empty()) co_return "No results found.";
  std::string out;
  for (const auto& r : results) {
    std::string category = ytm_field(r, "category");
    if (category.empty()) category = ytm_field(r, "resultType");
    const std::string title = ytm_field(r, "title");
    const std::string artists = ytm_artists(r);
    const std::string video = ytm_field(r, "videoId");
    const std::string browse = ytm_field(r, "browseId");
    std::string line;
    if ((category == "Songs" || category == "songs" || category == "Videos" || category == "videos") &&
        !video.empty()) {
      line = "- " + title + " by " + artists + " | videoId: " + video;
    } else if ((category == "Albums" || category == "albums") && !browse.empty()) {
      line = "- [Album] " + title + " by " + artists + " | browseId: " + browse;
    } else if ((category == "Artists" || category == "artists") && !browse.empty()) {
      line = "- [Artist] " + title + " | browseId: " + browse;
    } else if ((category == "Playlists" || category == "playlists" || category == "Community playlists") &&
               !browse.empty()) {
      line = "- [Playlist] " + title + " | browseId: " + browse;
    } else {
      line = "- " + title + " by " + artists + " | " +
             (!video.empty() ? "videoId: " + video : !browse.empty() ? "browseId: " + browse : "");
      while (!line.empty() && (line.back() == ' ' || line.back() == '|')) line.pop_back();
    }
    out += (out.empty() ? "" : "\n") + line;
  }
  co_return out;
}

net::awaitable<std::string> ytm_playlists(ToolContext&, const json::object& args) {
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const auto lists = co_await ytm().get_playlists(static_cast<int>(int_arg(args, "limit", 25)));
  if (lists.empty()) co_return "No playlists found.";
  std::string out;
  for (const auto& p : lists) {
    std::string count = ytm_field(p, "count");
    if (count.empty()) count = "?";
    out += (out.empty() ? "" : "\n") + ("- " + ytm_field(p, "title") + " (" + count +
                                        " tracks) | playlistId: " + ytm_field(p, "playlistId"));
  }
  co_return out;
}

net::awaitable<std::string> ytm_create_playlist(ToolContext&, const json::object& args) {
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const std::string title = string_arg(args, "title");
  if (title.empty()) co_return "Missing playlist title.";
  const std::string id = co_await ytm().create_playlist(title, string_arg(args, "description"), "PRIVATE");
  if (id.empty()) co_return "Failed to create playlist.";
  co_return "Created playlist '" + title + "' | playlistId: " + id;
}

net::awaitable<std::string> ytm_add_to_playlist(ToolContext&, const json::object& args) {
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const std::string playlist = string_arg(args, "playlist_id");
  const auto ids = ytm_video_ids(args);
  if (playlist.empty() || ids.empty()) co_return "Missing playlist_id or video_ids.";
  const auto result = co_await ytm().add_to_playlist(playlist, ids);
  co_return "Added " + std::to_string(ids.size()) + " track(s) to playlist. Status: " + ytm_status(result);
}

net::awaitable<std::string> ytm_remove_from_playlist(ToolContext&, const json::object& args) {
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const std::string playlist = string_arg(args, "playlist_id");
  const auto ids = ytm_video_ids(args);
  if (playlist.empty() || ids.empty()) co_return "Missing playlist_id or video_ids.";
  const auto result = co_await ytm().remove_from_playlist(playlist, ids);
  co_return "Removed track(s) from playlist. Status: " + ytm_status(result);
}

net::awaitable<std::string> ytm_playlist_tracks(ToolContext&, const json::object& args) {
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const std::string playlist = string_arg(args, "playlist_id");
  if (playlist.empty()) co_return "Missing playlist_id.";
  const auto tracks = co_await ytm().get_playlist_tracks(playlist, static_cast<int>(int_arg(args, "limit", 100)));
  if (tracks.empty()) co_return "No tracks in this playlist.";
  std::string out;
  for (const auto& t : tracks) {
    out += (out.empty() ? "" : "\n") +
           ("- " + ytm_field(t, "title") + " by " + ytm_artists(t) + " | videoId: " + ytm_field(t, "videoId"));
  }
  co_return out;
}

}  // namespace

Family youtube_music() {
  HandlerMap h = unavailable_handlers({"youtube_music_play", "youtube_music_pause", "youtube_music_next",
                                       "youtube_music_previous", "youtube_music_now_playing",
                                       "youtube_music_queue", "youtube_music_volume"});
  h["youtube_music_search"] = {ytm_search};
  h["youtube_music_playlists"] = {ytm_playlists};
  h["youtube_music_create_playlist"] = {ytm_create_playlist};
  h["youtube_music_add_to_playlist"] = {ytm_add_to_playlist};
  h["youtube_music_remove_from_playlist"] = {ytm_remove_from_playlist};
  h["youtube_music_playlist_tracks"] = {ytm_playlist_tracks};
  return Family{"youtube_music", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
