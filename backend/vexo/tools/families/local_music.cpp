// Music players of the desktop: Spotify and Apple Music through AppleScript (plain runs, no
// focus keeping), YouTube Music in a browser through the YouTube Music tools, which these
// handlers call by name. Where `osascript` is missing nothing is detected, and a named player
// fails with the start failure.
#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/automation/osa.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/families.h"
#include "vexo/tools/osa_process.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// The names must match the keys in local_music(). The enum of "app" isn't enforced by the
// handlers: music_resolve treats a value outside the three players like "auto".
const std::vector<ToolSpec> kLocalMusicDefinitions = {
    {"local_music_detect",
     "Which music players run on the Mac (Spotify, Apple Music, YouTube Music in a browser) and "
     "which one is playing."},
    {"local_music_playback", "Control the playback of a music player.",
     R"J({"action":{"type":"string","enum":["play","pause","next","previous","toggle"],"description":"What to do"},
        "app":{"type":"string","enum":["auto","spotify","apple_music","youtube_music"],"description":"Player (default auto)"}})J",
     "action"},
    {"local_music_now_playing", "Track, artist, album and progress of what is playing.",
     R"J({"app":{"type":"string","enum":["auto","spotify","apple_music","youtube_music"],"description":"Player (default auto)"}})J"},
    {"local_music_volume", "Read or set the volume of a music player.",
     R"J({"level":{"type":"integer","minimum":0,"maximum":100,"description":"Volume 0 to 100; omit to read it"},
        "app":{"type":"string","enum":["auto","spotify","apple_music","youtube_music"],"description":"Player (default auto)"}})J"},
    {"local_music_play_search",
     "Search for music and play it (through the Spotify link scheme or the Apple Music library, "
     "by the active player).",
     R"J({"query":{"type":"string","description":"What to play"},
        "app":{"type":"string","enum":["auto","spotify","apple_music","youtube_music"],"description":"Player (default auto)"}})J",
     "query"},
};


// The shared answer for an empty result of music_resolve; the handlers test for that before they
// build a script.
constexpr const char* kNoPlayer = "No music app running. Please open Spotify, Apple Music, or YouTube Music.";

using automation::ScriptResult;

// A snapshot taken by music_detect. A playing flag is set only if its running flag is too. YouTube
// Music has no playing flag because it is found by a tab's address, which says nothing about
// playback.
struct MusicDetection {
  bool spotify_running = false, spotify_playing = false;
  bool music_running = false, music_playing = false;
  bool youtube_running = false;
  std::string youtube_url;
  std::string active;  // "spotify", "apple_music", "youtube_music" or empty
};

// Whatever isn't one of the first two ids is shown as YouTube Music, so callers rule out an empty
// id beforehand.
std::string music_display(std::string_view app) {
  if (app == "spotify") return "Spotify";
  if (app == "apple_music") return "Apple Music";
  return "YouTube Music";
}

// AppleScript knows Apple Music as "Music". Every id but "spotify" ends up there, so the handlers
// must branch off "youtube_music" before they call this.
std::string music_script_app(std::string_view app) { return app == "spotify" ? "Spotify" : "Music"; }

// The single way to the script runner for this family; it passes on the sequence id of the
// context. The script is taken by value so that the coroutine owns the text while it is suspended.
net::awaitable<ScriptResult> music_run(ToolContext& ctx, std::string script, int timeout = 30) {
  co_return co_await osa_runner().run(std::move(script), timeout, ctx.sequence_id());
}

// Asks System Events instead of the player, because telling an application to do something would
// launch it. A failed run counts as "not running".
net::awaitable<bool> music_process_exists(ToolContext& ctx, std::string name) {
  const ScriptResult r = co_await music_run(
      ctx, "tell application \"System Events\" to return (exists process \"" +
               automation::escape_applescript(name) + "\")");
  co_return r.ok && halvo::text::ascii_lower(r.text) == "true";
}

// Call this once the process is known to exist, or the question itself may start the player. The
// name goes into the script unescaped, so pass fixed names. A failure gives an empty state, which
// music_detect reads as not playing.
net::awaitable<std::string> music_player_state(ToolContext& ctx, std::string app) {
  const ScriptResult r =
      co_await music_run(ctx, "tell application \"" + app + "\" to return player state as text");
  co_return r.ok ? r.text : std::string();
}

// Goes through the tabs of all windows and returns the address of the first one that contains the
// host, or an empty string. A failed run gives the same empty string, so the caller can't tell the
// two apart.
net::awaitable<std::string> music_browser_tab(ToolContext& ctx, std::string browser) {
  // The host can be changed by a setting, and it lands inside a quoted AppleScript string, so it
  // has to be escaped.
  const std::string host =
      automation::escape_applescript(automation::env_setting("YOUTUBE_MUSIC_HOST", "music.youtube.com"));
  const ScriptResult r = co_await music_run(
      ctx, "tell application \"" + browser + "\"\n"
           "  repeat with w in windows\n"
           "    repeat with t in tabs of w\n"
           "      if URL of t contains \"" + host + "\" then return URL of t\n"
           "    end repeat\n"
           "  end repeat\n"
           "end tell\n"
           "return \"\"");
  co_return r.ok ? r.text : std::string();
}

// Checks Spotify, then Apple Music, then the browsers, and picks the active player in two rounds:
// a playing one first, otherwise a running one. With Spotify paused and Apple Music playing the
// result is "apple_music"; with both paused it is "spotify".
net::awaitable<MusicDetection> music_detect(ToolContext& ctx) {
  MusicDetection d;
  d.spotify_running = co_await music_process_exists(ctx, "Spotify");
  if (d.spotify_running) {
    const std::string state = co_await music_player_state(ctx, "Spotify");
    d.spotify_playing = state == "playing";
    if (d.spotify_playing) d.active = "spotify";
  }
  d.music_running = co_await music_process_exists(ctx, "Music");
  if (d.music_running) {
    const std::string state = co_await music_player_state(ctx, "Music");
    d.music_playing = state == "playing";
    // The empty() test lets Spotify keep its place when both players are playing.
    if (d.music_playing && d.active.empty()) d.active = "apple_music";
  }
  // The first browser with a matching tab ends the search, so Safari isn't asked when Chrome has
  // one.
  for (const char* browser : {"Google Chrome", "Safari"}) {
    const bool running = co_await music_process_exists(ctx, browser);
    if (!running) continue;
    std::string url = co_await music_browser_tab(ctx, browser);
    if (url.empty()) continue;
    d.youtube_running = true;
    d.youtube_url = std::move(url);
    break;
  }
  // Reached with no desktop player playing. A browser tab becomes active only if neither desktop
  // player is running.
  if (d.active.empty()) {
    if (d.spotify_running) d.active = "spotify";
    else if (d.music_running) d.active = "apple_music";
    else if (d.youtube_running) d.active = "youtube_music";
  }
  co_return d;
}

// A player named by the caller is returned without detection, so it need not be running.
// Everything else goes through a full detection, which costs several script runs. An empty result
// means that no player was found.
net::awaitable<std::string> music_resolve(ToolContext& ctx, const json::object& args) {
  const std::string app = string_arg(args, "app", "auto");
  if (app == "spotify" || app == "apple_music" || app == "youtube_music") co_return app;
  const MusicDetection d = co_await music_detect(ctx);
  co_return d.active;
}

// A YouTube Music tool, run by name.
net::awaitable<std::string> music_youtube(ToolContext& ctx, const char* tool, json::object args) {
  // at() throws std::out_of_range if no tool of that name is registered. The handler takes args by
  // reference; that holds because args is a by-value parameter living in this coroutine until the
  // handler has finished.
  const ToolHandler& handler = handler_map().at(tool).run;
  co_return co_await handler(ctx, args);
}

net::awaitable<std::string> music_detect_tool(ToolContext& ctx, const json::object&) {
  const MusicDetection d = co_await music_detect(ctx);
  std::vector<std::string> lines;
  if (d.spotify_running) {
    lines.push_back(std::string("- Spotify desktop: running (") +
                    (d.spotify_playing ? "playing" : "paused/stopped") + ")");
  }
  if (d.music_running) {
    lines.push_back(std::string("- Apple Music: running (") +
                    (d.music_playing ? "playing" : "paused/stopped") + ")");
  }
  if (d.youtube_running) lines.push_back("- YouTube Music: detected in browser (" + d.youtube_url + ")");
  if (lines.empty()) co_return "No music apps detected. Please open Spotify or Apple Music.";
  if (!d.active.empty()) {
    // The empty entry becomes a blank line between the list and the active player once the lines
    // are joined.
    lines.emplace_back();
    lines.push_back("Active app: " + music_display(d.active));
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  co_return out;
}

// Translates the tool's action into the AppleScript command that both desktop players understand,
// such as "toggle" into "playpause". An unknown action gives nullopt, which the caller reports
// before it runs a script.
std::optional<std::string> music_command(std::string_view action) {
  if (action == "play") return "play";
  if (action == "pause") return "pause";
  if (action == "toggle") return "playpause";
  if (action == "next") return "next track";
  if (action == "previous") return "previous track";
  return std::nullopt;
}

// The player is resolved before the action is checked, so with no player running even an unknown
// action is answered with kNoPlayer.
net::awaitable<std::string> music_playback(ToolContext& ctx, const json::object& args) {
  const std::string action = string_arg(args, "action", "toggle");
  const std::string app = co_await music_resolve(ctx, args);
  if (app.empty()) co_return kNoPlayer;
  if (app == "youtube_music") {
    // "pause" and "toggle" share one YouTube Music tool. A null pointer marks an unknown action
    // and must be caught before the lookup by name.
    const char* tool = action == "play"                          ? "youtube_music_play"
                       : action == "pause" || action == "toggle" ? "youtube_music_pause"
                       : action == "next"                        ? "youtube_music_next"
                       : action == "previous"                    ? "youtube_music_previous"
                                                                 : nullptr;
    if (!tool) co_return "Unknown action: " + action;
    json::object none;
    co_return co_await music_youtube(ctx, tool, std::move(none));
  }
  const auto command = music_command(action);
  if (!command) co_return "Unknown action: " + action;
  const ScriptResult r =
      co_await music_run(ctx, "tell application \"" + music_script_app(app) + "\" to " + *command);
  if (!r.ok) co_return "Failed to " + action + ": " + r.text;
  co_return music_display(app) + ": " + action + " done.";
}

// Whole seconds as m:ss.
std::string music_clock(long long seconds) {
  // Seconds below ten get a leading zero, and hours aren't split off: 125 gives "2:05" and 3725
  // gives "62:05".
  const long long s = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

// Accepts the text only if all of it is a finite number: "12.5" passes, while "3 min" fails
// because stod stops after one character. Empty text makes stod throw and gives nullopt. Infinity
// and NaN are refused because the caller casts the value to an integer.
std::optional<double> music_number(std::string_view text) {
  const std::string t = halvo::text::trimmed(text);
  std::size_t used = 0;
  double d = 0;
  try {
    d = std::stod(t, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Uses two script runs: the state first, and the track data only if there is a track to describe.
// For YouTube Music the arguments are handed on unchanged.
net::awaitable<std::string> music_now_playing(ToolContext& ctx, const json::object& args) {
  const std::string app = co_await music_resolve(ctx, args);
  if (app.empty()) co_return kNoPlayer;
  if (app == "youtube_music") co_return co_await music_youtube(ctx, "youtube_music_now_playing", args);
  const std::string name = music_script_app(app);
  const ScriptResult state = co_await music_run(ctx, "tell application \"" + name + "\" to return player state as text");
  if (!state.ok || (state.text != "playing" && state.text != "paused")) {
    co_return app == "spotify" ? "Spotify is not playing anything." : "Apple Music is not playing anything.";
  }
  // One run fetches all five values joined by "|||". Their order is fixed by the indexes used
  // below: name, artist, album, position, duration.
  const ScriptResult info = co_await music_run(
      ctx, "tell application \"" + name + "\"\n"
           "  set t to current track\n"
           "  return (name of t) & \"|||\" & (artist of t) & \"|||\" & (album of t) & \"|||\" & "
           "(player position as text) & \"|||\" & (duration of t as text)\n"
           "end tell");
  if (!info.ok) co_return "Failed to get track info: " + info.text;
  std::vector<std::string> parts;
  std::string_view rest = info.text;
  // Each part is stored before the test for the end, so the last one, which has no bar after it,
  // isn't lost. Empty parts are kept as well: a track without an album still has its position at
  // index 3.
  for (;;) {
    const auto bar = rest.find("|||");
    parts.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 3);
  }
  if (parts.size() < 5) co_return "Unexpected response: " + info.text;
  std::string progress = "unknown";
  const auto position = music_number(parts[3]);
  const auto duration = music_number(parts[4]);
  if (position && duration) {
    // Spotify reports the duration in milliseconds and Apple Music in seconds, while the position
    // is in seconds for both. A Spotify duration of 215000 becomes 215 and is shown as "3:35". If
    // either value can't be read, the progress stays "unknown".
    long long total = static_cast<long long>(*duration);
    if (app == "spotify") total /= 1000;
    progress = music_clock(static_cast<long long>(*position)) + " / " + music_clock(total);
  }
  co_return "**" + parts[0] + "** by " + parts[1] + "\nAlbum: " + parts[2] + "\nProgress: " + progress +
      "\nState: " + halvo::text::trimmed(state.text);
}

net::awaitable<std::string> music_volume(ToolContext& ctx, const json::object& args) {
  const std::string app = co_await music_resolve(ctx, args);
  if (app.empty()) co_return kNoPlayer;
  if (app == "youtube_music") co_return co_await music_youtube(ctx, "youtube_music_volume", args);
  const std::string name = music_script_app(app);
  // A missing level and an explicit null both mean "read the volume", so a level of 0 still works
  // as a request for silence.
  const auto* given = args.if_contains("level");
  if (given && !given->is_null()) {
    // Out-of-range levels are pulled to the nearest limit, 150 to 100 and -5 to 0, and the answer
    // names the level that was really sent.
    const std::string level = std::to_string(std::clamp<long long>(int_arg(args, "level", 0), 0, 100));
    const ScriptResult r =
        co_await music_run(ctx, "tell application \"" + name + "\" to set sound volume to " + level);
    if (!r.ok) co_return "Failed to set volume: " + r.text;
    co_return music_display(app) + ": volume set to " + level + ".";
  }
  const ScriptResult r = co_await music_run(ctx, "tell application \"" + name + "\" to return sound volume");
  if (!r.ok) co_return "Failed to get volume: " + r.text;
  co_return music_display(app) + ": volume is " + r.text + ".";
}

// What happens depends on the player: YouTube Music searches and then plays the hit, Spotify just
// shows its search page, and Apple Music plays the first match from the user's library.
net::awaitable<std::string> music_play_search(ToolContext& ctx, const json::object& args) {
  const std::string query = string_arg(args, "query");
  if (query.empty()) co_return "Missing search query.";
  const std::string app = co_await music_resolve(ctx, args);
  if (app.empty()) co_return kNoPlayer;
  if (app == "youtube_music") {
    json::object search;
    search["query"] = query;
    search["type"] = "songs";
    search["limit"] = 1;
    const std::string found = co_await music_youtube(ctx, "youtube_music_search", std::move(search));
    // Without an id there is nothing to play, so the tool's own text is passed on, whatever it
    // says. This test also guarantees that the loop below ends: some line holds the marker, so the
    // loop breaks before it runs out of lines.
    if (found.find("videoId:") == std::string::npos) co_return "YouTube Music search results:\n" + found;
    std::string_view line = found;
    while (true) {
      const auto end = line.find('\n');
      if (line.substr(0, end).find("videoId:") != std::string_view::npos) {
        line = line.substr(0, end);
        break;
      }
      line.remove_prefix(end + 1);
    }
    // Takes what follows the last marker on the line, 8 being the length of "videoId:". A song
    // title that contains the same word earlier on the line therefore does no harm.
    const std::string id = halvo::text::trimmed(line.substr(line.rfind("videoId:") + 8));
    json::object play;
    play["video_id"] = id;
    co_return co_await music_youtube(ctx, "youtube_music_play", std::move(play));
  }
  if (app == "spotify") {
    // Percent-encoding also keeps the query from ending the quoted AppleScript string, since a
    // quote becomes %22; no further escaping is needed. "rock & roll" turns into
    // "rock%20%26%20roll", and slashes stay as they are.
    const auto encoded = boost::urls::encode(query, boost::urls::unreserved_chars + '/');
    const ScriptResult r = co_await music_run(ctx, "open location \"spotify:search:" + encoded + "\"");
    if (!r.ok) co_return "Failed to open Spotify search: " + r.text;
    co_return "Opened Spotify search for \"" + query +
        "\". The search results are now showing in Spotify — select a track to play.";
  }
  // NO_RESULTS is a marker shared with the comparison below, so change both together. The script
  // plays the first hit and then reads the current track, so the answer names what the player
  // reports. This run has a timeout of 15 in place of the usual 30.
  const ScriptResult r = co_await music_run(
      ctx,
      "tell application \"Music\"\n"
      "  set found to search playlist \"Library\" for \"" + automation::escape_applescript(query) + "\"\n"
      "  if found is {} then return \"NO_RESULTS\"\n"
      "  play item 1 of found\n"
      "  return \"Playing: \" & (name of current track) & \" by \" & (artist of current track)\n"
      "end tell",
      15);
  if (!r.ok) co_return "Search failed: " + r.text;
  if (r.text == "NO_RESULTS") co_return "No results found in Apple Music library for \"" + query + "\".";
  co_return r.text;
}

}  // namespace

// Registers just the local_music names; the YouTube Music tools used above are looked up in
// handler_map() at call time and must be registered there.
Family local_music() {
  HandlerMap h;
  h["local_music_detect"] = {music_detect_tool};
  h["local_music_playback"] = {music_playback};
  h["local_music_now_playing"] = {music_now_playing};
  h["local_music_volume"] = {music_volume};
  h["local_music_play_search"] = {music_play_search};
  return Family{"local_music", &kLocalMusicDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
