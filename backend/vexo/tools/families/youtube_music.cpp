// YouTube Music control. Run only when named (never offered to the model).
#include "vexo/tools/families.h"

namespace vexo::tools::families {

Family youtube_music() {
  return Family{
      "youtube_music", nullptr,
      unavailable_handlers({"youtube_music_search", "youtube_music_play", "youtube_music_pause",
                            "youtube_music_next", "youtube_music_previous",
                            "youtube_music_now_playing", "youtube_music_playlists",
                            "youtube_music_create_playlist", "youtube_music_add_to_playlist",
                            "youtube_music_remove_from_playlist", "youtube_music_playlist_tracks",
                            "youtube_music_queue", "youtube_music_volume"})};
}

}  // namespace vexo::tools::families
