// The preview and project markers as the tools write them and as a reader finds them.
#include <gtest/gtest.h>

#include "vexo/apps/markers.h"

namespace vexo::apps {
namespace {

TEST(Markers, WrittenOnALineOfTheirOwnAndReadBack) {
  EXPECT_EQ(preview_marker("http://127.0.0.1:18800"), "\n🌐PREVIEW:http://127.0.0.1:18800🌐");
  EXPECT_EQ(project_marker("my-site"), "\n🔗PROJECT:my-site🔗");
  struct Case {
    std::string text;
    std::optional<std::string> url;
  };
  for (const Case& c : std::vector<Case>{
           {"done" + preview_marker("http://localhost:3000/a?b=1") + project_marker("x"), "http://localhost:3000/a?b=1"},
           {"🌐PREVIEW:ftp://host🌐 then 🌐PREVIEW:https://second.test🌐", "https://second.test"},
           {"🌐PREVIEW:http://has space🌐", std::nullopt},
           {"🌐PREVIEW:http://🌐", std::nullopt},
           {"🌐PREVIEW:http://never-closed", std::nullopt},
           {"no marker", std::nullopt},
       }) {
    EXPECT_EQ(read_preview_marker(c.text), c.url) << c.text;
  }
}

}  // namespace
}  // namespace vexo::apps
