// YouTube Music. Run only when named (never offered to the model). The data tools go through
// the YouTube Music client; the playback tools run JavaScript in a tab of the web site in
// Google Chrome or Safari through AppleScript, so where `osascript` is missing they answer with
// its start failure.
#include <algorithm>

#include <boost/json/serialize.hpp>

#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/automation/osa.h"
#include "vexo/integrations/youtube_music.h"
#include "vexo/tools/families.h"
#include "vexo/tools/osa_process.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Turns each named tool call into a plain text answer by one of two routes. Data handlers call the
// shared client and format its JSON objects as one line per item; those that work on playlists
// first wait for the client to load and stop when it is not authenticated. Playback handlers
// compose JavaScript that ytm_in_tab() escapes, wraps in AppleScript and tries in Chrome and then
// in Safari, while ytm_play() with an id goes through ytm_navigate(). youtube_music() ties the
// names to the handlers and passes no definitions.
constexpr const char* kNotConnected = "YouTube Music not connected.";

integrations::YouTubeMusicClient& ytm() { return integrations::get_youtube_music_client(); }

// A missing key and a value that is not a string both give an empty text, so callers test for
// empty only. A numeric field counts as missing too.
std::string ytm_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string ytm_artists(const json::object& o) {
  std::string out;
  if (const auto* a = o.if_contains("artists"); a && a->is_array()) {
    for (const auto& e : a->get_array()) {
      // Entries that are not objects are skipped, and the separator depends on the text gathered
      // so far, so "A" and "B" become "A, B" with no leading comma.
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
    // Filters entry by entry instead of rejecting the list: ["abc", "", 5] gives the single id
    // "abc". The callers treat an empty result as a missing argument.
    if (e.is_string() && !e.get_string().empty()) ids.emplace_back(e.get_string());
  }
  return ids;
}

// Reduces whatever the client returned to a short text. Strings are returned bare, because
// serialising them would add quotes; other values are serialised, so {"status":200} gives "200",
// and an object without a status gives "unknown".
std::string ytm_status(const json::value& result) {
  if (!result.is_object()) return result.is_string() ? std::string(result.get_string()) : json::serialize(result);
  const auto* s = result.get_object().if_contains("status");
  if (!s) return "unknown";
  return s->is_string() ? std::string(s->get_string()) : json::serialize(*s);
}

net::awaitable<std::string> ytm_search(ToolContext&, const json::object& args) {
  const std::string query = string_arg(args, "query");
  const std::string type = string_arg(args, "type");
  // Keeps the limit within 1 to 20, so 0 becomes 1 and 50 becomes 20; after that the narrowing to
  // int below cannot lose anything.
  const long long limit = std::clamp<long long>(int_arg(args, "limit", 10), 1, 20);
  const auto results = co_await ytm().search(query, type, static_cast<int>(limit));
  if (results.empty()) co_return "No results found.";
  std::string out;
  for (const auto& r : results) {
    std::string category = ytm_field(r, "category");
    // The category can come from either field, which is why the tests below accept both a
    // capitalised and a lower-case spelling. The match is exact, so another spelling ends in the
    // last branch.
    if (category.empty()) category = ytm_field(r, "resultType");
    const std::string title = ytm_field(r, "title");
    const std::string artists = ytm_artists(r);
    const std::string video = ytm_field(r, "videoId");
    const std::string browse = ytm_field(r, "browseId");
    std::string line;
    // A typed line is used only if the id it prints is there. A song without a videoId drops to
    // the last branch, which shows its browseId if it has one.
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
  // Loading is awaited first because is_authenticated() is a plain call that cannot wait for it.
  // The other playlist handlers keep the same order.
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const auto lists = co_await ytm().get_playlists(static_cast<int>(int_arg(args, "limit", 25)));
  if (lists.empty()) co_return "No playlists found.";
  std::string out;
  for (const auto& p : lists) {
    std::string count = ytm_field(p, "count");
    // The count is shown only when it arrives as text; otherwise the line reads "(? tracks)".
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
  // Checked after the authentication test, so a call that is both unauthenticated and untitled is
  // told about the connection first.
  if (title.empty()) co_return "Missing playlist title.";
  const std::string id = co_await ytm().create_playlist(title, string_arg(args, "description"), "PRIVATE");
  // An empty id is the client's sign of failure here, since there would be no playlist to name in
  // the answer.
  if (id.empty()) co_return "Failed to create playlist.";
  co_return "Created playlist '" + title + "' | playlistId: " + id;
}

net::awaitable<std::string> ytm_add_to_playlist(ToolContext&, const json::object& args) {
  co_await ytm().ensure_loaded();
  if (!ytm().is_authenticated()) co_return kNotConnected;
  const std::string playlist = string_arg(args, "playlist_id");
  const auto ids = ytm_video_ids(args);
  // A list holding only empty or non-text entries also ends here, because ytm_video_ids() has
  // already dropped them.
  if (playlist.empty() || ids.empty()) co_return "Missing playlist_id or video_ids.";
  const auto result = co_await ytm().add_to_playlist(playlist, ids);
  // The number counts the ids sent after filtering, so ["a", "", "b"] reports 2. The outcome
  // itself is in the status text.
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

// Playback: JavaScript in the first tab of the web site, in Chrome, else in Safari.

std::string ytm_host() { return automation::env_setting("YOUTUBE_MUSIC_HOST", "music.youtube.com"); }

// The JavaScript as the text of an AppleScript literal (backslashes doubled, quotes escaped).
std::string ytm_js_literal(std::string_view js) {
  // A single pass over the input, so the backslashes it adds are never escaped again. The two
  // characters \n inside a script become \\n here, AppleScript reads them back as \n, and
  // JavaScript then sees its own newline escape.
  std::string out;
  for (char c : js) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

// The Chrome script: NO_CHROME when Chrome is not running; else, in the first tab of any
// window on the web host (`t`, the `i`th tab of window `w`), `found`; else `otherwise`.
std::string ytm_chrome_script(const std::string& host, const std::string& found, const std::string& otherwise) {
  // The process test comes first because a tell block addressed to Chrome could start it. `found`
  // and `otherwise` are spliced in as raw AppleScript: they must be whole lines ending in a
  // newline, with their values and `host` already escaped. `found` must also return, or the search
  // goes on and `otherwise` runs as well. The counter restarts in each window because tab indexes
  // count from 1 within a window.
  return "tell application \"System Events\"\n"
         "  if not (exists process \"Google Chrome\") then return \"NO_CHROME\"\n"
         "end tell\n"
         "tell application \"Google Chrome\"\n"
         "  repeat with w in windows\n"
         "    set i to 0\n"
         "    repeat with t in tabs of w\n"
         "      set i to i + 1\n"
         "      if URL of t contains \"" + host + "\" then\n" + found +
         "      end if\n"
         "    end repeat\n"
         "  end repeat\n" + otherwise +
         "end tell";
}

// Runs the script in at most one tab and returns its result with ok set. Safari gets its turn when
// Chrome is not running, has no matching tab or reports an error. `js` is held by reference, so
// callers must await the call while their string is alive, as a temporary in the same expression
// is.
net::awaitable<automation::ScriptResult> ytm_in_tab(ToolContext& ctx, const std::string& js) {
  auto& osa = osa_runner();
  const std::string host = automation::escape_applescript(ytm_host());
  // The script goes through its own escaper, while the host uses the general one; both end up
  // between double quotes in the AppleScript.
  const std::string lit = ytm_js_literal(js);
  std::string chrome = ytm_chrome_script(host,
                                         "        set active tab index of w to i\n"
                                         "        return execute t javascript \"" + lit + "\"\n",
                                         "  return \"NO_TAB\"\n");
  const automation::ScriptResult in_chrome = co_await osa.run(std::move(chrome), 30, ctx.sequence_id());
  // The markers travel as ordinary script output with ok set, so they have to be told apart by
  // text. A page script must therefore not return either of them as its own answer.
  if (in_chrome.ok && in_chrome.text != "NO_CHROME" && in_chrome.text != "NO_TAB") co_return in_chrome;
  std::string safari =
      "tell application \"System Events\"\n"
      "  if not (exists process \"Safari\") then return \"NO_SAFARI\"\n"
      "end tell\n"
      "tell application \"Safari\"\n"
      "  repeat with w in windows\n"
      "    repeat with t in tabs of w\n"
      "      if URL of t contains \"" + host + "\" then\n"
      "        return do JavaScript \"" + lit + "\" in t\n"
      "      end if\n"
      "    end repeat\n"
      "  end repeat\n"
      "end tell\n"
      "return \"NO_TAB\"";
  // Reached only after the Chrome attempt has finished, so the two scripts never run side by side
  // and the JavaScript is not executed in both browsers after a Chrome success.
  const automation::ScriptResult in_safari = co_await osa.run(std::move(safari), 30, ctx.sequence_id());
  if (in_safari.ok && in_safari.text != "NO_SAFARI" && in_safari.text != "NO_TAB") co_return in_safari;
  // This one message replaces the text of both attempts. ok is false, so callers pass the text on
  // as an explanation and not as a page result.
  co_return automation::ScriptResult{
      false, "YouTube Music tab not found in Chrome or Safari. Please open " + ytm_host() + "."};
}

// Unlike ytm_in_tab(), this does not need an open tab: it reuses a matching Chrome tab, else makes
// a new tab in Chrome's front window, else hands the address to the system.
net::awaitable<automation::ScriptResult> ytm_navigate(ToolContext& ctx, const std::string& address) {
  auto& osa = osa_runner();
  const std::string host = automation::escape_applescript(ytm_host());
  const std::string url = automation::escape_applescript(address);
  std::string chrome = ytm_chrome_script(host,
                                         "        set URL of t to \"" + url + "\"\n"
                                         "        set active tab index of w to i\n"
                                         "        return \"OK\"\n",
                                         "  tell front window to make new tab with properties {URL:\"" + url + "\"}\n"
                                         "  return \"OK_NEW\"\n");
  const automation::ScriptResult in_chrome = co_await osa.run(std::move(chrome), 30, ctx.sequence_id());
  // The prefix test accepts both "OK" for a reused tab and "OK_NEW" for a new one. NO_CHROME and
  // script errors, such as having no front window, fall through to `open location`, which uses the
  // default browser.
  if (in_chrome.ok && in_chrome.text.starts_with("OK")) co_return in_chrome;
  std::string open = "open location \"" + url + "\"";
  const automation::ScriptResult opened = co_await osa.run(std::move(open), 30, ctx.sequence_id());
  if (opened.ok) co_return automation::ScriptResult{true, "Opened in browser"};
  co_return opened;
}

// A script that clicks the first element of `first`, else of `second`.
std::string ytm_click_script(std::string_view first, std::string_view second) {
  // Both selectors land inside single-quoted JavaScript strings without escaping, so they must
  // contain no single quote or backslash.
  return "(function(){var b=document.querySelector('" + std::string(first) +
         "')||document.querySelector('" + std::string(second) +
         "');if(b){b.click();return 'clicked';}return 'no button';})()";
}

// Takes its strings by value so that they live in this coroutine's frame; ytm_in_tab() holds
// `script` by reference while it is suspended.
net::awaitable<std::string> ytm_click(ToolContext& ctx, std::string script, std::string done) {
  const automation::ScriptResult r = co_await ytm_in_tab(ctx, script);
  co_return r.ok ? done : r.text;
}

net::awaitable<std::string> ytm_play(ToolContext& ctx, const json::object& args) {
  const std::string video = string_arg(args, "video_id");
  const std::string playlist = string_arg(args, "playlist_id");
  std::string address;
  if (!video.empty()) {
    address = "https://" + ytm_host() + "/watch?v=" + video;
  } else if (!playlist.empty()) {
    address = "https://" + ytm_host() + "/playlist?list=" + playlist;
  }
  // Neither id means there is nothing to navigate to, so the call acts on the player in a tab that
  // is already open; without such a tab it answers with the failure text.
  if (address.empty()) {
    const automation::ScriptResult r = co_await ytm_in_tab(
        ctx, "(function(){var b=document.querySelector('#play-pause-button');if(b){b.click();}"
             "return 'ok';})()");
    co_return r.ok ? std::string("YouTube Music: play toggled.") : r.text;
  }
  const automation::ScriptResult r = co_await ytm_navigate(ctx, address);
  if (!r.ok) co_return "Failed to play: " + r.text;
  co_return "YouTube Music: playing " + address;
}

// Clicks the same kind of toggle as ytm_play() without ids, so it starts playback again if the
// player was already paused.
net::awaitable<std::string> ytm_pause(ToolContext& ctx, const json::object&) {
  co_return co_await ytm_click(ctx,
                               ytm_click_script("ytmusic-player-bar tp-yt-paper-icon-button.play-pause-button",
                                                "#play-pause-button"),
                               "YouTube Music: play/pause toggled.");
}

net::awaitable<std::string> ytm_next(ToolContext& ctx, const json::object&) {
  co_return co_await ytm_click(ctx, ytm_click_script(".next-button", "tp-yt-paper-icon-button.next-button"),
                               "YouTube Music: skipped to next track.");
}

net::awaitable<std::string> ytm_previous(ToolContext& ctx, const json::object&) {
  co_return co_await ytm_click(ctx,
                               ytm_click_script(".previous-button", "tp-yt-paper-icon-button.previous-button"),
                               "YouTube Music: skipped to previous track.");
}

net::awaitable<std::string> ytm_now_playing(ToolContext& ctx, const json::object&) {
  // The page script can hand back only one text, so title, artist and time are joined with "|||".
  // The artist comes from the byline link, or from the subtitle when that is empty.
  const automation::ScriptResult r = co_await ytm_in_tab(
      ctx,
      "(function(){var t=function(s){var e=document.querySelector(s);"
      "return e?(e.textContent||'').trim():'';};"
      "var artist=t('.byline.ytmusic-player-bar a')||t('.subtitle.ytmusic-player-bar');"
      "return [t('.title.ytmusic-player-bar'),artist,t('.time-info')].join('|||');})()");
  if (!r.ok) co_return r.text;
  std::vector<std::string> parts;
  std::string_view rest = r.text;
  // Splits on the separator and keeps empty fields, so positions hold: "A||||||1:00" gives "A", ""
  // and "1:00". On the last field find() returns npos, substr() then takes the whole rest, and the
  // loop ends.
  for (;;) {
    const auto bar = rest.find("|||");
    parts.emplace_back(halvo::text::trim(rest.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 3);
  }
  // Pads to three fields so that the indexes below exist even when the text has fewer separators;
  // an empty text gives just one field. Taking the maximum means that nothing is cut off.
  parts.resize(std::max<std::size_t>(parts.size(), 3));
  if (parts[0].empty()) co_return "Nothing is currently playing on YouTube Music.";
  std::string out = "**" + parts[0] + "** by " + parts[1];
  if (!parts[2].empty()) out += "\nProgress: " + parts[2];
  co_return out;
}

net::awaitable<std::string> ytm_queue(ToolContext& ctx, const json::object&) {
  // The slice call turns the node list into a real array, which map() needs, and keeps at most the
  // first 20 entries. The line numbers come from the zero-based index plus one.
  const automation::ScriptResult r = co_await ytm_in_tab(
      ctx,
      "(function(){var items=Array.prototype.slice.call("
      "document.querySelectorAll('ytmusic-player-queue-item'),0,20);"
      "if(!items.length){return 'Queue is empty or not visible.';}"
      "return items.map(function(it,i){var t=function(s){var e=it.querySelector(s);"
      "return e?(e.textContent||'').trim():'';};"
      "return (i+1)+'. '+t('.song-title')+' - '+t('.byline');}).join('\\n');})()");
  if (!r.ok) co_return r.text;
  co_return "YouTube Music queue:\n" + r.text;
}

net::awaitable<std::string> ytm_volume(ToolContext& ctx, const json::object& args) {
  const auto* given = args.if_contains("level");
  // An absent or null level means a question about the volume, while 0 is a real level and mutes.
  // Values out of range are clamped, so 150 sets 100.
  if (given && !given->is_null()) {
    const long long level = std::clamp<long long>(int_arg(args, "level", 0), 0, 100);
    const std::string n = std::to_string(level);
    // The player object is tried first and takes 0 to 100. A video element takes 0 to 1, hence the
    // division: 40 becomes 0.4. `n` holds only digits, so it needs no quoting.
    const automation::ScriptResult r = co_await ytm_in_tab(
        ctx, "(function(){var p=document.querySelector('#movie_player');"
             "if(p&&p.setVolume){p.setVolume(" + n + ");return 'set';}"
             "var v=document.querySelector('video');"
             "if(v){v.volume=" + n + "/100;return 'set';}return 'no player';})()");
    // The script can run without finding a player, so ok alone is not enough; "no player" does not
    // contain "set" and goes to the refusal below.
    if (r.ok && r.text.find("set") != std::string::npos) {
      co_return "YouTube Music: volume set to " + n + ".";
    }
    co_return "Volume control not supported via browser: " + r.text;
  }
  // Reads in the same order as setting, and scales a video element back to percent. Rounding is
  // needed because 0.29 * 100 is slightly below 29 in floating point.
  const automation::ScriptResult r = co_await ytm_in_tab(
      ctx, "(function(){var p=document.querySelector('#movie_player');"
           "if(p&&p.getVolume){return String(p.getVolume());}"
           "var v=document.querySelector('video');"
           "if(v){return String(Math.round(v.volume*100));}return 'unknown';})()");
  if (!r.ok) co_return "Could not get volume: " + r.text;
  co_return "YouTube Music: volume is " + r.text + ".";
}

}  // namespace

Family youtube_music() {
  // Filled by assignment, so if a name were repeated the last handler would silently win.
  HandlerMap h;
  h["youtube_music_play"] = {ytm_play};
  h["youtube_music_pause"] = {ytm_pause};
  h["youtube_music_next"] = {ytm_next};
  h["youtube_music_previous"] = {ytm_previous};
  h["youtube_music_now_playing"] = {ytm_now_playing};
  h["youtube_music_queue"] = {ytm_queue};
  h["youtube_music_volume"] = {ytm_volume};
  h["youtube_music_search"] = {ytm_search};
  h["youtube_music_playlists"] = {ytm_playlists};
  h["youtube_music_create_playlist"] = {ytm_create_playlist};
  h["youtube_music_add_to_playlist"] = {ytm_add_to_playlist};
  h["youtube_music_remove_from_playlist"] = {ytm_remove_from_playlist};
  h["youtube_music_playlist_tracks"] = {ytm_playlist_tracks};
  return Family{"youtube_music", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
