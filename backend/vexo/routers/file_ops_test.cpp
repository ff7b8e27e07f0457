#include "vexo/routers/file_ops.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRefusal, Table) {
  const fs::path base = test_support::make_temp_dir("workspace-refusal");
  const fs::path data = base / "home" / ".local" / "data";
  fs::create_directories(data);
  const char* old_home = ::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (base / "home").c_str(), 1);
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
      EXPECT_EQ(why.value_or("accepted"), c.refusal);
    } else {
      EXPECT_FALSE(why) << *why;
    }
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  fs::remove_all(base);
}

}  // namespace
}  // namespace vexo::routers
