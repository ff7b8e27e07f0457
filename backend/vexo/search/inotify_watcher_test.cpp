// The recursive watcher against the real kernel interface, in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "testing/temp_dir.h"
#include "vexo/search/inotify_watcher.h"

namespace vexo::search {
namespace {

namespace fs = std::filesystem;
using Change = InotifyWatcher::Change;

// The changes seen, and a wait for one of them (events come from the kernel, not from a clock).
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<Change, fs::path>> items;
  void add(Change c, const fs::path& p) {
    std::lock_guard lock(m);
    items.emplace_back(c, p);
    cv.notify_all();
  }
  bool wait_for(Change c, const fs::path& p) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(items.begin(), items.end(), std::pair{c, p}) != items.end();
    });
  }
  std::size_t count(Change c, const fs::path& p) {
    std::lock_guard lock(m);
    return std::count(items.begin(), items.end(), std::pair{c, p});
  }
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

TEST(InotifyWatcher, ReportsSavesRenamesDeletesAndNewFolders) {
  halvo::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(root / ".hidden");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "link");
  Seen seen;
  InotifyWatcher w({root}, [&](Change c, const fs::path& p) { seen.add(c, p); },
                   [](const fs::path& f) { return f.filename().string().front() != '.'; });
  w.start();
  EXPECT_EQ(w.watch_count(), 2u);  // the root and sub; neither the hidden folder nor the link

  write(root / "sub" / "a.txt", "one");
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "sub" / "a.txt"));

  // A save that renames a temporary file over the old one.
  write(root / "b.tmp", "two");
  fs::rename(root / "b.tmp", root / "b.txt");
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "b.txt"));
  fs::rename(root / "b.txt", root / "c.txt");
  EXPECT_TRUE(seen.wait_for(Change::Removed, root / "b.txt"));
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "c.txt"));
  fs::remove(root / "c.txt");
  EXPECT_TRUE(seen.wait_for(Change::Removed, root / "c.txt"));

  // A folder made with a file already in it (as a move or an unpack makes it), then one below.
  fs::create_directories(dir.path() / "staged" / "deep");
  write(dir.path() / "staged" / "deep" / "d.txt", "three");
  fs::rename(dir.path() / "staged", root / "new");
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "new" / "deep" / "d.txt"));
  fs::create_directory(root / "new" / "later");
  // Written before or after its folder's watch, the file is reported.
  write(root / "new" / "later" / "e.txt", "four");
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "new" / "later" / "e.txt"));

  fs::rename(root / "new", dir.path() / "gone");
  EXPECT_TRUE(seen.wait_for(Change::FolderRemoved, root / "new"));
  write(dir.path() / "gone" / "f.txt", "moved away, no longer watched");
  write(root / "sub" / "g.txt", "marker");
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "sub" / "g.txt"));
  EXPECT_EQ(seen.count(Change::Changed, root / "new" / "f.txt"), 0u);
  EXPECT_EQ(seen.count(Change::Changed, dir.path() / "gone" / "f.txt"), 0u);

  write(root / ".hidden" / "h.txt", "x");
  write(dir.path() / "outside" / "i.txt", "x");
  write(root / "sub" / "j.txt", "marker");
  EXPECT_TRUE(seen.wait_for(Change::Changed, root / "sub" / "j.txt"));
  EXPECT_EQ(seen.count(Change::Changed, root / ".hidden" / "h.txt"), 0u);
  EXPECT_EQ(seen.count(Change::Changed, root / "link" / "i.txt"), 0u);

  w.stop();
  write(root / "sub" / "k.txt", "after the stop");
  w.stop();  // twice is fine
  EXPECT_EQ(seen.count(Change::Changed, root / "sub" / "k.txt"), 0u);
}

}  // namespace
}  // namespace vexo::search
