#include "vexo/tools/project_names.h"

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
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<std::string> listed_projects(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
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

// Upper bounds of the ratio, cheap to compute: from the lengths alone, and from the characters
// the two texts share whatever their order. A name below the cut-off on either is no match.
bool may_reach(const std::u32string& a, const std::u32string& b, double cutoff) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return true;
  if (2.0 * static_cast<double>(std::min(a.size(), b.size())) / static_cast<double>(total) < cutoff) return false;
  std::vector<char32_t> x(a.begin(), a.end()), y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i] == y[j]) {
      ++common, ++i, ++j;
    } else if (x[i] < y[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return 2.0 * static_cast<double>(common) / static_cast<double>(total) >= cutoff;
}

ResolvedProject ambiguous(const std::string& asked, const std::vector<std::string>& candidates) {
  return failed("Ambiguous project name '" + asked + "'. Candidates: " + joined(candidates));
}

}  // namespace

ResolvedProject resolve_project_name(const std::string& project_name, const fs::path& projects_dir) {
  if (is_plain_folder_name(project_name)) {
    std::error_code ec;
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
  if (same_case.size() == 1) return chosen(same_case.front(), projects_dir, project_name);

  std::vector<std::string> contained;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (wanted.find(lowered[i]) != std::string::npos ||
        lowered[i].find(wanted) != std::string::npos) {
      contained.push_back(names[i]);
    }
  }
  if (contained.size() == 1) return chosen(contained.front(), projects_dir, project_name);
  if (contained.size() > 1) return ambiguous(project_name, contained);

  std::vector<std::pair<double, std::string>> close;
  const std::u32string asked = utils::utf8_decode(project_name);
  for (const auto& n : names) {
    const std::u32string existing = utils::utf8_decode(n);
    if (!may_reach(existing, asked, kCloseMatchCutoff)) continue;
    const double ratio = utils::similarity_ratio(existing, asked);
    if (ratio >= kCloseMatchCutoff) close.emplace_back(ratio, n);
  }
  // Best first; among equal ratios the later name first.
  std::sort(close.begin(), close.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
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
