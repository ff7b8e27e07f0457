/*
 * Runs workspace_refusal over a table of candidate paths, with a data directory and a home folder
 * made in a temporary directory, and compares the refusal text, or its absence, with the one
 * expected.
 */
#include "vexo/routers/file_ops.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vexo::routers {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRefusal, Table) {
  const halvo::testing::TempDir dir("workspace-refusal");
  const fs::path& base = dir.path();
  // The data directory sits two levels below the home folder, so `.local` holds it without being
  // the home folder, and its row meets the data-directory refusal.
  const fs::path data = base / "home" / ".local" / "data";
  fs::create_directories(data);
  // "~" rows expand to this folder, whatever account runs the test.
  const halvo::testing::ScopedEnv home("HOME", (base / "home").string());
  struct Case {
    std::string path;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {(base / "Work").string(), nullptr},
      {"~/Work", nullptr},
      {"~/", "The workspace cannot be the home folder itself"},
      {"~", "The workspace cannot be the home folder itself"},
      {"", "The workspace must be an absolute folder"},
      {"   ", "The workspace must be an absolute folder"},
      {"Work", "The workspace must be an absolute folder"},
      {"./Work", "The workspace must be an absolute folder"},
      {"~user/Work", "The workspace must be an absolute folder"},
      {"/", "The workspace cannot be the root folder"},
      {"/etc", "The workspace cannot be a system folder"},
      {"/usr/local/share/ws", "The workspace cannot be a system folder"},
      {"/lib64", "The workspace cannot be a system folder"},
      {"/proc/self", "The workspace cannot be a system folder"},
      {"/sys", "The workspace cannot be a system folder"},
      {"/boot/", "The workspace cannot be a system folder"},
      {"/etcetera/ws", nullptr},
      {(base / "home" / ".local").string(), "The workspace cannot be a folder that holds the data directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto why = workspace_refusal(c.path, data);
    if (c.refusal) {
      // An unexpected acceptance shows up as the text "accepted" instead of reading an empty
      // optional.
      EXPECT_EQ(why.value_or("accepted"), c.refusal);
    } else {
      // The message is evaluated on failure alone, when `why` holds a value.
      EXPECT_FALSE(why) << *why;
    }
  }
}

}  // namespace
}  // namespace vexo::routers
