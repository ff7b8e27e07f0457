/*
 * Checks the name resolution against real folders: a table of cases, each in a fresh temporary
 * projects folder, and one case where that folder does not exist. Both the chosen folder and the
 * full error text are compared, so rewording an error or reordering its candidates fails here.
 */
#include "vexo/tools/project_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vexo::tools {
namespace {

struct ProjectCase {
  std::vector<std::string> folders;
  std::string asked;
  std::string name;            // chosen folder, empty for an error
  bool corrected = false;
  std::string error;           // the error text, with {dir} for the projects folder
};

TEST(ProjectNames, ResolvesOrExplains) {
  // Each row reaches a different step or outcome. "portfolo" neither contains "portfolio" nor is
  // contained in it, so only the close match finds it; "../shop" fails the plain-name check but
  // contains "shop", and so counts as corrected. For "abcd" both folders differ in the last letter
  // alone, and the tie puts "abcf" before "abce".
  const std::vector<ProjectCase> cases = {
      {{"shop", "shop-admin"}, "shop", "shop", false, ""},
      {{"shop"}, "SHOP", "shop", true, ""},
      {{"shop", "site"}, "my-shop-site", "", false,
       "Ambiguous project name 'my-shop-site'. Candidates: shop, site"},
      {{"portfolio", "blog"}, "portfolo", "portfolio", true, ""},
      {{"abce", "abcf"}, "abcd", "", false, "Ambiguous project name 'abcd'. Candidates: abcf, abce"},
      {{"Shop", "shop"}, "SHOP", "", false, "Ambiguous project name 'SHOP'. Candidates: Shop, shop"},
      {{"alpha", "beta"}, "zzz", "", false, "Project 'zzz' not found. Available: alpha, beta"},
      // A separator or a dot name is never a path: only listed names can be chosen.
      {{"shop"}, "..", "", false, "Project '..' not found. Available: shop"},
      {{"shop"}, "../shop", "shop", true, ""},
      {{"shop"}, "/etc", "", false, "Project '/etc' not found. Available: shop"},
      {{}, "shop", "", false, "No projects found in {dir}. Use `scaffold_website` to create one."},
      {{".hidden"}, "shop", "", false,
       "No projects found in {dir}. Use `scaffold_website` to create one."},
      // The exact step may take a hidden folder named so.
      {{".hidden", "shop"}, ".hidden", ".hidden", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    halvo::testing::TempDir dir("projects");
    const auto projects = dir.path() / "projects";
    std::filesystem::create_directories(projects);
    for (const auto& f : c.folders) std::filesystem::create_directories(projects / f);
    // Present in every case, so a listing that took plain files would break the rows expecting no
    // projects.
    halvo::testing::write_file(projects / "notes.txt", "a file is no project");

    const auto r = resolve_project_name(c.asked, projects);
    if (c.name.empty()) {
      std::string want = c.error;
      if (auto at = want.find("{dir}"); at != std::string::npos) {
        // 5 is the length of "{dir}"; the real path is known only once the temporary folder
        // exists.
        want.replace(at, 5, projects.string());
      }
      EXPECT_EQ(r.error, want);
      EXPECT_EQ(r.name, "");
      EXPECT_FALSE(r.directory);
      EXPECT_FALSE(r.corrected_from);
    } else {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.name, c.name);
      // Comparing the optional with a path also fails when no directory was set.
      EXPECT_EQ(r.directory, projects / c.name);
      EXPECT_EQ(r.corrected_from.has_value(), c.corrected);
      if (c.corrected) {
        EXPECT_EQ(*r.corrected_from, c.asked);
      }
    }
  }
}

// The folder is never created, so opening it fails and the result must read the same as for an
// empty one.
TEST(ProjectNames, MissingProjectsFolderHasNoProjects) {
  halvo::testing::TempDir dir("projects");
  const auto r = resolve_project_name("shop", dir.path() / "absent");
  EXPECT_EQ(r.error, "No projects found in " + (dir.path() / "absent").string() +
                         ". Use `scaffold_website` to create one.");
}

}  // namespace
}  // namespace vexo::tools
