/*
 * Picks one folder for a loosely typed name, in steps from strict to lenient. The exact step asks
 * the file system directly; the later ones compare the name with a single sorted listing, so
 * whatever they choose is an entry of that listing. One hit in a step ends the search, while
 * several hits lead to an error naming the candidates instead of a guess.
 */
#include "vexo/tools/project_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "vexo/memory/words.h"
#include "vexo/utils/fuzzy_ratio.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

namespace fs = std::filesystem;

namespace {

constexpr double kCloseMatchCutoff = 0.6;
constexpr std::size_t kCloseMatchCount = 5;

bool is_plain_folder_name(const std::string& name) {
  // An empty name would join to the projects folder itself. A NUL would end the path early in the
  // system call, so "shop\0x" would test the folder "shop".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// The folders of `dir` (a link to a folder counts), by the entries' own types: only an entry
// whose type the listing does not tell, or a link, costs a stat.
std::vector<std::string> listed_projects(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened yields an empty list, so the caller reports it like one without
  // projects.
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Flag 0 follows links: a dangling one fails the call and is left out.
      folder = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting by bytes keeps the error texts stable, with "Shop" before
  // "shop".
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

ResolvedProject chosen(const std::string& name, const fs::path& dir, const std::string& asked) {
  ResolvedProject r;
  r.name = name;
  r.directory = dir / name;
  if (name != asked) r.corrected_from = asked;
  return r;
}

ResolvedProject failed(std::string error) {
  ResolvedProject r;
  r.error = std::move(error);
  return r;
}

ResolvedProject ambiguous(const std::string& asked, const std::vector<std::string>& candidates) {
  return failed("Ambiguous project name '" + asked + "'. Candidates: " + joined(candidates));
}

}  // namespace

ResolvedProject resolve_project_name(const std::string& project_name, const fs::path& projects_dir) {
  if (is_plain_folder_name(project_name)) {
    std::error_code ec;
    // Also accepts a hidden folder, which the listing leaves out. With the error_code form a
    // failed lookup does not throw but falls through to the listing.
    if (fs::is_directory(projects_dir / project_name, ec)) {
      ResolvedProject r;
      r.name = project_name;
      r.directory = projects_dir / project_name;
      return r;
    }
  }

  const auto names = listed_projects(projects_dir);
  if (names.empty()) {
    return failed("No projects found in " + projects_dir.string() +
                  ". Use `scaffold_website` to create one.");
  }

  const std::string wanted = memory::fold_case(project_name);
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (const auto& n : names) lowered.push_back(memory::fold_case(n));

  std::vector<std::string> same_case;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (lowered[i] == wanted) same_case.push_back(names[i]);
  }
  // Folders differing only in case are not settled here: equal names contain each other, so "Shop"
  // and "shop" both turn up in the next step, which reports them as ambiguous.
  if (same_case.size() == 1) return chosen(same_case.front(), projects_dir, project_name);

  std::vector<std::string> contained;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An empty name is found inside every folder name, so it picks a lone folder and is ambiguous
    // among several.
    if (wanted.find(lowered[i]) != std::string::npos ||
        lowered[i].find(wanted) != std::string::npos) {
      contained.push_back(names[i]);
    }
  }
  if (contained.size() == 1) return chosen(contained.front(), projects_dir, project_name);
  if (contained.size() > 1) return ambiguous(project_name, contained);

  std::vector<std::pair<double, std::string>> close;
  // Decoded so that a multi-byte character counts as one; unlike the steps above, this one
  // compares the names without folding case.
  const std::u32string asked = utils::utf8_decode(project_name);
  utils::RatioMatcher matcher(asked);
  for (const auto& n : names) {
    const std::u32string existing = utils::utf8_decode(n);
    if (!matcher.may_reach(existing, kCloseMatchCutoff)) continue;
    const double ratio = matcher.ratio(existing);
    if (ratio >= kCloseMatchCutoff) close.emplace_back(ratio, n);
  }
  // Best first; among equal ratios the later name first.
  std::sort(close.begin(), close.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  // Cut only after sorting, so the best matches are the ones kept.
  if (close.size() > kCloseMatchCount) close.resize(kCloseMatchCount);
  if (close.size() == 1) return chosen(close.front().second, projects_dir, project_name);
  if (close.size() > 1) {
    std::vector<std::string> candidates;
    for (auto& c : close) candidates.push_back(std::move(c.second));
    return ambiguous(project_name, candidates);
  }
  return failed("Project '" + project_name + "' not found. Available: " + joined(names));
}

}  // namespace vexo::tools
