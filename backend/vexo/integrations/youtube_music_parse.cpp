/*
 * Turns the nested renderer JSON of YouTube Music into flat objects, and handles the pasted
 * headers and the hash that sign a request. The answer parsers look for renderer objects by key at
 * any depth, then read them through small helpers that give null or an empty string for a missing
 * level, so an unfamiliar layout yields fewer fields instead of an exception. Header parsing is
 * strict by contrast: it throws when a session could not be signed. Nothing here keeps state
 * between calls.
 */
#include "vexo/integrations/youtube_music_parse.h"

#include <openssl/sha.h>

#include <cctype>
#include <functional>
#include <stdexcept>

#include "text/text.h"

namespace vexo::integrations::ytm {

namespace json = boost::json;

namespace {

// Gives null for a non-object as well as for a missing key, so lookups can be chained with one
// null check per level. The pointer refers into `v` and is valid only as long as `v` lives
// unchanged.
const json::value* at_key(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

// Every object found under `key` anywhere in `v`, in document order.
void collect(const json::value& v, std::string_view key, std::vector<const json::object*>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.get_object()) {
      // A match is not searched further, so a renderer nested in one of the same key is not
      // reported separately. A value under the key that is not an object is still walked through.
      if (k == key && child.is_object()) out.push_back(&child.get_object());
      else collect(child, key, out);
    }
  } else if (v.is_array()) {
    for (const auto& child : v.get_array()) collect(child, key, out);
  }
}

std::string ytm_str(const json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

const json::array* runs_of(const json::value* text) {
  const auto* runs = text ? at_key(*text, "runs") : nullptr;
  return runs && runs->is_array() ? &runs->get_array() : nullptr;
}

// The service splits one text into runs, for instance around links; they are joined without a
// separator because the runs carry their own blanks and bullets.
std::string joined_runs(const json::value* text) {
  std::string out;
  if (const auto* runs = runs_of(text)) {
    for (const auto& r : *runs) out += ytm_str(at_key(r, "text"));
  }
  return out;
}

std::string browse_id(const json::value& endpoint_holder) {
  const auto* nav = at_key(endpoint_holder, "navigationEndpoint");
  const auto* browse = nav ? at_key(*nav, "browseEndpoint") : nullptr;
  return browse ? ytm_str(at_key(*browse, "browseId")) : std::string();
}

std::string page_type(const json::value& run) {
  const auto* nav = at_key(run, "navigationEndpoint");
  const auto* browse = nav ? at_key(*nav, "browseEndpoint") : nullptr;
  const auto* configs = browse ? at_key(*browse, "browseEndpointContextSupportedConfigs") : nullptr;
  const auto* music = configs ? at_key(*configs, "browseEndpointContextMusicConfig") : nullptr;
  return music ? ytm_str(at_key(*music, "pageType")) : std::string();
}

// The text of flex column `i` of a list item.
const json::value* column(const json::object& item, std::size_t i) {
  // A short or missing column list gives null, which runs_of() accepts, so the title or the
  // artists simply come out empty.
  const auto* cols = item.if_contains("flexColumns");
  if (!cols || !cols->is_array() || cols->get_array().size() <= i) return nullptr;
  const auto* r = at_key(cols->get_array()[i], "musicResponsiveListItemFlexColumnRenderer");
  return r ? at_key(*r, "text") : nullptr;
}

// The second column mixes artists, albums and separators in one run list. Only runs that link to
// an artist page are kept, so an artist shown without a link is left out.
json::array artists_of(const json::value* text) {
  json::array out;
  if (const auto* runs = runs_of(text)) {
    for (const auto& r : *runs) {
      if (page_type(r) != "MUSIC_PAGE_TYPE_ARTIST") continue;
      out.push_back(json::object{{"name", ytm_str(at_key(r, "text"))}, {"id", browse_id(r)}});
    }
  }
  return out;
}

// Returns the first non-empty token of the shelf; an empty result tells paged() to stop.
std::string next_token(const json::object& shelf) {
  const auto* conts = shelf.if_contains("continuations");
  if (!conts || !conts->is_array()) return {};
  for (const auto& c : conts->get_array()) {
    if (const auto* next = at_key(c, "nextContinuationData")) {
      const std::string t = ytm_str(at_key(*next, "continuation"));
      if (!t.empty()) return t;
    }
  }
  return {};
}

// Title and artists are always set, even when empty, while the ids are added only when found, so a
// caller must expect them to be absent.
json::object list_item(const json::object& item) {
  json::object out;
  out["title"] = joined_runs(column(item, 0));
  out["artists"] = artists_of(column(item, 1));
  std::string video, set_video;
  if (const auto* data = item.if_contains("playlistItemData")) {
    video = ytm_str(at_key(*data, "videoId"));
    set_video = ytm_str(at_key(*data, "playlistSetVideoId"));
  }
  if (!video.empty()) out["videoId"] = video;
  if (!set_video.empty()) out["setVideoId"] = set_video;
  // browse_id() takes a json::value, so the object is copied into one; the strings it returns do
  // not depend on the copy.
  const json::value holder(item);
  const std::string browse = browse_id(holder);
  if (!browse.empty()) out["browseId"] = browse;
  return out;
}

// Gathers the rows of the shelves found under the given keys, key by key and in document order
// within a key. The page takes its token from the first shelf that offers one.
Page shelf_page(const json::value& answer, std::initializer_list<std::string_view> shelf_keys,
                bool with_category) {
  Page page;
  for (const auto key : shelf_keys) {
    std::vector<const json::object*> shelves;
    collect(answer, key, shelves);
    for (const auto* shelf : shelves) {
      const std::string category = joined_runs(shelf->if_contains("title"));
      if (const auto* contents = shelf->if_contains("contents"); contents && contents->is_array()) {
        for (const auto& c : contents->get_array()) {
          const auto* r = at_key(c, "musicResponsiveListItemRenderer");
          if (!r || !r->is_object()) continue;
          json::object item = list_item(r->get_object());
          if (with_category) {
            if (!category.empty()) item["category"] = category;
            // The first run of the second column is tested as the kind of result. Other texts,
            // such as an artist's name, fail the list of known kinds and leave resultType out.
            const auto* first = runs_of(column(r->get_object(), 1));
            if (first && !first->empty()) {
              const std::string kind = halvo::text::ascii_lower(ytm_str(at_key((*first)[0], "text")));
              if (kind == "song" || kind == "video" || kind == "album" || kind == "artist" ||
                  kind == "playlist" || kind == "episode" || kind == "podcast")
                item["resultType"] = kind;
            }
          }
          page.items.push_back(std::move(item));
        }
      }
      if (page.continuation.empty()) page.continuation = next_token(*shelf);
    }
  }
  return page;
}

}  // namespace

// First answers hold their rows under the shelf key and follow-up pages under the continuation
// key; asking for both lets paged() use one parser throughout. parse_tracks() does the same with
// its own pair.
Page parse_search(const json::value& answer) {
  return shelf_page(answer, {"musicShelfRenderer", "musicShelfContinuation"}, true);
}

Page parse_tracks(const json::value& answer) {
  return shelf_page(answer, {"musicPlaylistShelfRenderer", "musicPlaylistShelfContinuation"}, false);
}

// Reads the tiles of the library grid. A playlist without a readable number still appears, just
// without "count".
std::vector<json::object> parse_playlists(const json::value& answer) {
  std::vector<const json::object*> items;
  collect(answer, "musicTwoRowItemRenderer", items);
  std::vector<json::object> out;
  for (const auto* item : items) {
    const json::value holder(*item);
    const std::string id = browse_id(holder);
    if (!id.starts_with("VL")) continue;  // "New playlist" and other tiles
    json::object p;
    p["title"] = joined_runs(item->if_contains("title"));
    p["playlistId"] = id.substr(2);
    if (const auto* runs = runs_of(item->if_contains("subtitle"))) {
      for (const auto& r : *runs) {
        const std::string t = ytm_str(at_key(r, "text"));
        // A count is a run like "1,204 tracks", split at its first blank into number and word.
        // "Playlist" has no blank and " • " starts with one, so both are passed over.
        const auto blank = t.find(' ');
        if (blank == std::string::npos || blank == 0) continue;
        const std::string number = t.substr(0, blank);
        const std::string word = t.substr(blank + 1);
        if (word != "tracks" && word != "track" && word != "songs" && word != "song") continue;
        std::string digits;
        for (char c : number) {
          // Commas are skipped and any other character discards the digits so far: "1,204" gives
          // "1204", while "2k" gives nothing. The count stays a string.
          if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
          else if (c != ',') digits.clear();
        }
        if (!digits.empty()) p["count"] = digits;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Accepts "name: value" lines as well as names and values on alternate lines, even mixed. Lines
// are cut and trimmed first, since the second form has to look ahead; trimming also removes the
// "\r" of CRLF text.
json::object parse_pasted_headers(std::string_view raw) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const auto end = raw.find('\n', start);
    std::string line(raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    lines.emplace_back(halvo::text::trim(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  json::object kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // The leading colon of a name like ":authority" is removed before the search, which would
    // otherwise stop at position 0.
    const bool pseudo = line.front() == ':';
    const std::string body = pseudo ? line.substr(1) : line;
    const auto colon = body.find(':');
    std::string name, value;
    if (colon == std::string::npos) continue;
    if (colon + 1 == body.size()) {
      // "name:" with the value on the next line.
      name = body.substr(0, colon);
      while (i + 1 < lines.size() && lines[i + 1].empty()) ++i;
      if (i + 1 < lines.size()) value = lines[++i];
    } else {
      name = body.substr(0, colon);
      value = std::string(halvo::text::trim(std::string_view(body).substr(colon + 1)));
    }
    // Skipped only now, after the value has been consumed. In the two-line form the line after
    // ":path:" would otherwise be read as a header of its own.
    if (pseudo) continue;
    name = halvo::text::ascii_lower(halvo::text::trim(name));
    if (name == "cookie" || name == "x-goog-authuser" || name == "user-agent" ||
        name == "x-goog-visitor-id")
      kept[name] = value;
  }
  // The shortcomings are collected before throwing, so the user learns of all of them at once. The
  // cookie must contain a SAPISID value because the Authorization hash is made from it.
  std::vector<std::string> lacking;
  const auto* cookie = kept.if_contains("cookie");
  if (!cookie || sapisid_of(cookie->get_string()).empty()) lacking.emplace_back("a SAPISID cookie");
  if (!kept.contains("x-goog-authuser")) lacking.emplace_back("x-goog-authuser");
  if (!lacking.empty()) {
    std::string names;
    for (const auto& n : lacking) names += (names.empty() ? "" : ", ") + n;
    throw std::invalid_argument("The pasted headers lack: " + names +
                                ". Copy the request headers of a signed-in /browse request.");
  }
  return kept;
}

// Prefers __Secure-3PAPISID wherever it stands in the cookie, which is why the loop runs to the
// end. If a name is repeated, its last value counts.
std::string sapisid_of(std::string_view cookie) {
  std::string plain, secure;
  std::size_t start = 0;
  while (start < cookie.size()) {
    auto end = cookie.find(';', start);
    if (end == std::string_view::npos) end = cookie.size();
    const auto pair = halvo::text::trim(cookie.substr(start, end - start));
    // Splits at the first "=" only, so padding inside a value survives: "SAPISID=a==" gives "a==".
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const auto name = pair.substr(0, eq);
      const auto value = pair.substr(eq + 1);
      if (name == "__Secure-3PAPISID") secure = std::string(value);
      if (name == "SAPISID") plain = std::string(value);
    }
    start = end + 1;
  }
  return secure.empty() ? plain : secure;
}

// The same seconds appear in the clear and inside the digest, so the text must come from one
// value. The fields are joined by single blanks.
std::string sapisid_hash(long long unix_seconds, std::string_view sapisid, std::string_view origin) {
  const std::string t = std::to_string(unix_seconds);
  const std::string input = t + " " + std::string(sapisid) + " " + std::string(origin);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out = "SAPISIDHASH " + t + "_";
  for (unsigned char c : digest) {
    // High half first, so the byte 0x2f is written as "2f" and 20 bytes give 40 digits.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The match is exact and case-sensitive. The returned view points at a string literal and so stays
// valid after the call.
std::optional<std::string_view> search_params(std::string_view filter) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"songs", "EgWKAQIIAWoMEA4QChADEAQQCRAF"},
      {"videos", "EgWKAQIQAWoMEA4QChADEAQQCRAF"},
      {"albums", "EgWKAQIYAWoMEA4QChADEAQQCRAF"},
      {"artists", "EgWKAQIgAWoMEA4QChADEAQQCRAF"},
      {"playlists", "EgeKAQQoAEABagwQDhAKEAMQBBAJEAU%3D"},
      {"community_playlists", "EgeKAQQoAEABagwQDhAKEAMQBBAJEAU%3D"},
      {"featured_playlists", "EgeKAQQoADgBagwQDhAKEAMQBBAJEAU%3D"},
  };
  for (const auto& [name, token] : table) {
    if (name == filter) return token;
  }
  return std::nullopt;
}

}  // namespace vexo::integrations::ytm
