/*
 * Exercises the file commands on real files, links, folders and a FIFO in a temporary directory.
 * Reads are compared with exact base64 or error texts. The opening commands get a recording opener
 * in place of xdg-open, so the tests see which paths would reach the desktop without starting a
 * program.
 */
#include "file_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace halvo::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ReadFileBase64, ExtensionsLocationsAndContents) {
  TempDir home;
  write_file(home / "Photo.PNG", "abc");
  write_file(home / "one.mp3", "a");
  write_file(home / "empty.gif", "");
  write_file(home / "notes.txt", "x");
  write_file(home / ".png", "x");
  write_file(home / "README", "x");
  write_file(home / "name.", "x");
  // The blocked names match anywhere in a path, so an "etc" directory below the temporary one is
  // enough and the system's own is not touched.
  write_file(home / "etc/a.png", "x");
  write_file(home / ".ssh/id", "secret");
  // The link's name passes the extension test, so only the location of its target can cause the
  // refusal.
  fs::create_symlink(home / ".ssh/id", home / "key.png");
  write_file(home / "text.txt", "hello");
  fs::create_symlink(home / "text.txt", home / "photo.png");
  fs::create_directories(home / "folder.png");
  ::mkfifo((home / "pipe.wav").c_str(), 0600);

  auto p = [&](const char* name) { return (home / name).native(); };
  struct Case {
    const char* name;
    // An empty string stands for an empty file's value: its first character is the terminator, not
    // '!', so it takes the success branch.
    const char* want;  // value, or the error when it starts with '!'
  };
  for (Case c : {
           // Three bytes fill one base64 group, so "abc" needs no padding; the single byte of
           // "one.mp3" needs two '=' and the five bytes of "hello" need one.
           Case{"Photo.PNG", "YWJj"},
           Case{"one.mp3", "YQ=="},
           Case{"empty.gif", ""},
           Case{"photo.png", "aGVsbG8="},  // a link to a text file passes the extension test
           Case{"notes.txt", "!read_file_base64: extension 'txt' is not allowed"},
           Case{".png", "!read_file_base64: file has no extension"},
           Case{"README", "!read_file_base64: file has no extension"},
           Case{"name.", "!read_file_base64: extension '' is not allowed"},
           Case{"etc/a.png", "!read_file_base64: path in blocked location"},
           Case{"key.png", "!read_file_base64: path in blocked location"},
       }) {
    auto r = read_file_base64(p(c.name));
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.name;
      // The leading '!' is only a marker and is skipped for the comparison.
      EXPECT_EQ(r.error(), c.want + 1) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  auto gone = read_file_base64(p("gone.png"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to read " + p("gone.png") + ": No such file or directory");
  auto dir = read_file_base64(p("folder.png"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Failed to read " + p("folder.png") + ": Is a directory");
  // A FIFO would block the event loop; it is refused at once.
  auto fifo = read_file_base64(p("pipe.wav"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Failed to read " + p("pipe.wav") + ": not a regular file");
  EXPECT_EQ(read_file_base64(p("trailing/")).error(), "read_file_base64: file has no extension");
}

// The same 11-byte file is refused with a limit of 10 and read with a limit of 11, which pins the
// limit as inclusive.
TEST(ReadFileBase64, SizeIsBounded) {
  TempDir home;
  write_file(home / "big.wav", std::string(11, 'x'));
  auto r = read_file_base64((home / "big.wav").native(), 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than 10 bytes"), std::string::npos);
  EXPECT_TRUE(read_file_base64((home / "big.wav").native(), 11));
}

TEST(OpenPath, HandsOnlyViewableThingsToTheDesktop) {
  TempDir home;
  write_file(home / "docs/report.pdf", "%PDF");
  // Refused for its mode, whereas "app.Desktop" below is refused for its name, whose capital D
  // also shows that case is ignored.
  write_file(home / "tool.sh", "#!/bin/sh\n", 0755);
  write_file(home / "app.Desktop", "[Desktop Entry]\n");
  std::vector<std::string> opened;
  Opener record = [&](const std::string& a) {
    opened.push_back(a);
    return fw::ok_status();
  };
  const std::string pdf = (home / "docs/report.pdf").native();
  EXPECT_TRUE(open_path(pdf, record));
  EXPECT_TRUE(open_path((home / "docs").native(), record));
  EXPECT_EQ(open_path((home / "nope").native(), record).error(),
            "open_path: path does not exist: " + (home / "nope").native());
  EXPECT_FALSE(open_path((home / "tool.sh").native(), record));
  EXPECT_FALSE(open_path((home / "app.Desktop").native(), record));
  EXPECT_TRUE(reveal_path_in_finder(pdf, record));
  EXPECT_TRUE(reveal_path_in_finder("/", record));
  // Revealing an executable is allowed, since what reaches the opener is its folder.
  EXPECT_TRUE(reveal_path_in_finder((home / "tool.sh").native(), record));
  EXPECT_EQ(reveal_path_in_finder((home / "nope").native(), record).error(),
            "reveal_path_in_finder: path does not exist: " + (home / "nope").native());
  // Refused and missing paths leave no entry. The second "docs" comes from revealing the PDF
  // inside it, and the last entry is the folder of tool.sh.
  EXPECT_EQ(opened,
            (std::vector<std::string>{pdf, (home / "docs").native(), (home / "docs").native(), "/",
                                      home.path().native()}));
  // An opener's own error must come back to the caller unchanged.
  Opener failing = [](const std::string&) { return fw::make_error("xdg-open spawn failed: x"); };
  EXPECT_EQ(open_path(pdf, failing).error(), "xdg-open spawn failed: x");
}

}  // namespace
}  // namespace halvo::shell
