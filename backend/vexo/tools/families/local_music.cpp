// Music players of the desktop (Spotify, Apple Music, YouTube Music in a browser).
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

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

}  // namespace

Family local_music() {
  return Family{"local_music", &kLocalMusicDefinitions,
                unavailable_handlers({"local_music_detect", "local_music_playback",
                                      "local_music_now_playing", "local_music_volume",
                                      "local_music_play_search"})};
}

}  // namespace vexo::tools::families
