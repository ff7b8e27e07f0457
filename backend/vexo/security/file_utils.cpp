/*
 * Counts the files of a folder tree and judges a project's type from marker files lying directly
 * in one folder. The count works with error codes throughout, so a folder or size it cannot read
 * only lowers the result, while the type detection lets a folder that cannot be listed throw.
 * Neither keeps state between calls.
 */
#include "vexo/security/file_utils.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace vexo::security {
namespace fs = std::filesystem;

bool should_skip(std::string_view name) {
  for (const auto prefix : SKIP_PREFIXES) {
    if (name.starts_with(prefix)) return true;
  }
  // The list is compared with the whole name and by case, so "distribution" and "Build" are not
  // skipped.
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

namespace {

void walk(const fs::path& folder, int depth, int max_depth, DirStats& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> subfolders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the listing of this folder; what was counted stays, and the subfolders
    // found so far are still walked.
    if (ec) break;
    const auto& entry = *it;
    std::error_code e;
    if (entry.is_directory(e)) {
      // A link to a folder is listed as a folder but never entered.
      if (!entry.is_symlink(e) && !should_skip(entry.path().filename().string()))
        subfolders.push_back(entry.path());
      continue;
    }
    // Whatever is not a folder counts as a file, even a broken link, whose size cannot be read and
    // adds nothing.
    ++out.files;
    const auto size = entry.file_size(e);
    if (!e) out.bytes += size;
  }
  // With max_depth 2 the folder (depth 0) goes on to its subfolders, and those (depth 1) stop
  // here.
  if (depth + 1 >= max_depth) return;
  for (const auto& sub : subfolders) walk(sub, depth + 1, max_depth, out);
}

// The text with invalid UTF-8 byte sequences dropped, ASCII letters lower-cased.
std::string lower_valid_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    // Only the lead byte is dropped and the next one is tried afresh, so "fl", 0xFF, "ask" comes
    // out as "flask".
    if (!ok) {
      ++i;
      continue;
    }
    if (len == 1) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      out.append(in, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

DirStats dir_stats(const fs::path& folder, int max_depth) {
  DirStats out;
  if (max_depth <= 0) return out;
  walk(folder, 0, max_depth, out);
  return out;
}

ProjectType detect_project_type(const fs::path& folder) {
  std::set<std::string, std::less<>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) files.insert(entry.path().filename().string());
  }
  const auto has = [&](std::string_view name) { return files.contains(name); };

  // The first match wins, so the order matters: package.json outranks app.py, and Cargo.toml
  // outranks go.mod.
  if (has("package.json")) {
    if (has("next.config.js") || has("next.config.ts") || has("next.config.mjs"))
      return {"nextjs", "Next.js"};
    if (has("vite.config.ts") || has("vite.config.js")) return {"react-vite", "React + Vite"};
    return {"node", "Node.js"};
  }
  if (has("app.py") || has("main.py") || (has("requirements.txt") && has("pyproject.toml"))) {
    std::string requirements;
    if (std::ifstream in(folder / "requirements.txt", std::ios::binary); in) {
      requirements.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A read that broke off counts as no requirements, which leaves plain Python.
      if (in.bad()) requirements.clear();
    }
    requirements = lower_valid_utf8(requirements);
    if (requirements.find("flask") != std::string::npos) return {"flask", "Flask"};
    if (requirements.find("fastapi") != std::string::npos) return {"fastapi", "FastAPI"};
    return {"python", "Python"};
  }
  if (has("pyproject.toml")) return {"python", "Python"};
  if (has("Cargo.toml")) return {"rust", "Rust"};
  if (has("go.mod")) return {"go", "Go"};
  if (has("index.html")) return {"static", "Static HTML"};
  return {"unknown", "Unknown"};
}

}  // namespace vexo::security
