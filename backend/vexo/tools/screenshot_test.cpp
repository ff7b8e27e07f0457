// take_screenshot with the fake screencapture of tests/fakes on the children's PATH, writing a
// PNG made here.
#include <sys/stat.h>
#include <vips/vips.h>

#include <boost/json/parse.hpp>

#include "testing/recording_osa.h"
#include "testing/scoped_env.h"
#include "vexo/config/child_env.h"
#include "vexo/security/secret_box.h"
#include "vexo/tools/families/screenshot.h"
#include "vexo/tools/osa_process.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Width and height of a PNG held in memory, or {0, 0} when it cannot be read, so that a broken
// image fails the size comparison instead of crashing. The image refers to the bytes of `png`
// without copying them, which is fine as it is released before returning.
std::pair<int, int> shot_size(const std::string& png) {
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  if (!img) return {0, 0};
  std::pair<int, int> wh{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return wh;
}

// Each test gets a fake screencapture at the head of the children's PATH, steered through
// variables naming its log, its rule table and the picture it delivers. A test sets rules with
// table(), runs the tool, then reads the command line back with last_args().
class ScreenshotTest : public test_support::ToolWorkspaceTest {
 protected:
  ScreenshotTest() : scoped_(osa_), tmp_("TMPDIR", dir_.path().string()) {
    fs::create_directories(dir_.path() / "bin");
    // The canonical target is absolute, so the link holds wherever it is resolved from.
    fs::create_symlink(fs::canonical(halvo::testing::automation_fakes_dir() / "screencapture"), dir_.path() / "bin" / "screencapture");
    const auto env = config::child_environment();
    // Saved before PATH is changed below, for the destructor to put back.
    old_path_ = env.get("PATH").value_or("");
    config::set_child_variable("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    config::set_child_variable("FAKE_SCREENCAPTURE_LOG", (dir_.path() / "shot.log").string());
    config::set_child_variable("FAKE_SCREENCAPTURE_TABLE", (dir_.path() / "table.json").string());
    // The capture of a 3024 x 1964 screen.
    fit_screenshot_init();
    VipsImage* black = nullptr;
    VipsImage* rgb = nullptr;
    vips_black(&black, 3024, 1964, "bands", 3, nullptr);
    // Every sample becomes 0 * 1 + 90, an even dark grey.
    vips_linear1(black, &rgb, 1.0, 90.0, nullptr);
    vips_pngsave(rgb, (dir_.path() / "screen.png").c_str(), nullptr);
    // The pixels are computed only when the PNG is saved, so the images are released after that.
    g_object_unref(rgb);
    g_object_unref(black);
    config::set_child_variable("FAKE_SCREENCAPTURE_PNG", (dir_.path() / "screen.png").string());
  }
  // The child environment outlives the fixture, so later tests would otherwise still find the
  // fake.
  ~ScreenshotTest() override {
    config::set_child_variable("PATH", old_path_);
    for (const char* k : {"FAKE_SCREENCAPTURE_LOG", "FAKE_SCREENCAPTURE_TABLE", "FAKE_SCREENCAPTURE_PNG"}) {
      config::unset_child_variable(k);
    }
  }
  // Has to run before any other libvips call, hence ahead of the drawing in the constructor.
  static void fit_screenshot_init() { VIPS_INIT("halvo-test"); }
  void table(const json::array& rules) {
    halvo::testing::write_file(dir_.path() / "table.json", json::serialize(rules));
  }
  // The log holds one JSON object per line, and the last line belongs to the latest call.
  json::array last_args() {
    std::istringstream in(halvo::testing::read_file(dir_.path() / "shot.log"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return json::parse(last).at("args").as_array();
  }

  // Declared before scoped_, which is constructed from it and so is also destroyed first.
  halvo::testing::RecordingOsaRunner osa_;
  ScopedOsaRunner scoped_;
  std::string old_path_;
  halvo::testing::ScopedEnv tmp_;
};

TEST_F(ScreenshotTest, TheScreenGoesIntoTheVisualContextShrunk) {
  AgentContext agent;
  agent.sequence_id = "conv-shot";
  ToolContext ctx(agent);
  // Run with a context of its own, so that the test can inspect the image left in pending_images.
  // In the next test the picture comes back inside the answer text.
  const std::string answer = halvo::testing::run_io(handler_map().at("take_screenshot").run(ctx, json::object{}));
  EXPECT_EQ(answer, "Screenshot captured (full screen). The image is now in my visual context \xE2\x80\x94 I can see it.");
  ASSERT_EQ(agent.pending_images.size(), 1u);
  const auto& image = agent.pending_images[0];
  EXPECT_EQ(image.media_type, "image/png");
  const auto bytes = security::base64_decode(image.data);
  ASSERT_TRUE(bytes);
  // The longer side is brought to 1568: 1964 * 1568 / 3024 is 1018.3, so the height is 1018.
  EXPECT_EQ(shot_size(*bytes), std::make_pair(1568, 1018));
  ASSERT_TRUE(image.path);
  struct stat st {};
  ASSERT_EQ(::stat(image.path->c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the capture.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::serialize(last_args()), json::serialize(json::array{"-x", *image.path}));
  fs::remove(*image.path);
}

TEST_F(ScreenshotTest, AWindowByItsNumberAndTheFailures) {
  // Scripts mentioning kCGWindowNumber are answered with 4242, which must reappear behind -l
  // below.
  osa_.answer("kCGWindowNumber", "4242");
  const std::string answer = call("take_screenshot", json::object{{"app", "Safari"}});
  EXPECT_THAT(answer, StartsWith("Screenshot captured ('Safari' window, "));
  EXPECT_THAT(answer, HasSubstr("KB).\n\n\xF0\x9F\x93\xB7IMAGE:data:image/png;base64,"));
  const auto args = last_args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-x");
  EXPECT_EQ(args[1], "-l");
  EXPECT_EQ(args[2], "4242");
  // The capture is still on disk after the call, so the test removes it by the path taken from the
  // log.
  fs::remove(std::string(args[3].as_string()));

  // The rule applies to a call with -x and makes the command fail. The final line feed of its
  // error output must not reach the answer.
  table(json::array{json::object{{"match", "-x"}, {"exit", 1}, {"stderr", "could not create image from display\n"}}});
  EXPECT_EQ(call("take_screenshot", json::object{}), "Error: screencapture failed: could not create image from display");
  // Here the picture delivered is a file of zero bytes, which has to be reported as an error
  // rather than returned as an image.
  table(json::array{json::object{{"match", "-x"}, {"png", (dir_.path() / "empty.png").string()}}});
  halvo::testing::write_file(dir_.path() / "empty.png", "");
  EXPECT_EQ(call("take_screenshot", json::object{}), "Error: screenshot file was not created or is empty");
}

}  // namespace
}  // namespace vexo::tools
