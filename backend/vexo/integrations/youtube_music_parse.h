// Reading YouTube Music's renderer answers: search shelves, library playlists and playlist
// tracks, each page with the token of its next page.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::integrations::ytm {

struct Page {
  std::vector<boost::json::object> items;
  std::string continuation;  // empty: the last page
};

// Search results: {category, resultType, title, artists [{name, id}], videoId, browseId}.
Page parse_search(const boost::json::value& answer);
// Library playlists: {title, playlistId, count (only when shown)}.
std::vector<boost::json::object> parse_playlists(const boost::json::value& answer);
// Playlist tracks: {title, artists [{name, id}], videoId, setVideoId}.
Page parse_tracks(const boost::json::value& answer);

// The request headers kept from a pasted block: cookie, x-goog-authuser, user-agent and
// x-goog-visitor-id (names in lower case). Throws std::invalid_argument with the names that
// a signed-in session needs and the block lacks.
boost::json::object parse_pasted_headers(std::string_view raw);
// The cookie's __Secure-3PAPISID, else SAPISID; empty when neither.
std::string sapisid_of(std::string_view cookie);
// "SAPISIDHASH {t}_{hex sha1("{t} {sapisid} {origin}")}".
std::string sapisid_hash(long long unix_seconds, std::string_view sapisid, std::string_view origin);

// The search filter's `params` token of the web client, or nothing for an unknown filter.
std::optional<std::string_view> search_params(std::string_view filter);

}  // namespace vexo::integrations::ytm
