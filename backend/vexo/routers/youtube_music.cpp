#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router youtube_music_router() {
  net::Router r("/api/youtube-music");
  return r;
}

}  // namespace vexo::routers
