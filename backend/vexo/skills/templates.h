// The files of new projects: four template sets, each an ordered map from a path relative to
// the project folder to the file's text, with placeholders such as {project_title}.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::skills {

using TemplateFiles = std::vector<std::pair<std::string_view, std::string_view>>;

// A Next.js 15 site with React 19 and Tailwind CSS 4 (its lockfile included).
extern const TemplateFiles NEXTJS_FILES;
// The data layer of a site with collections: browser client, hook, seed file, proxy route.
extern const TemplateFiles NEXTJS_DB_FILES;
// The hosted collections API of a deployed site.
extern const TemplateFiles VERCEL_API_FILES;
// A FastAPI project managed with uv.
extern const TemplateFiles FASTAPI_FILES;

// A placeholder's value and the form its place needs.
struct Fill {
  std::string value;
  // In the templates every text value stands inside a string literal (JS, JSON, TOML,
  // Python; JSX text is written as the expression {"…"}): it is written as a JSON string body
  // (quote, backslash and control characters escaped). Raw values (ports, a JSON array, the
  // seed line) are written as they are.
  bool raw = false;
};
using Fills = std::map<std::string, Fill, std::less<>>;

// `text` with every "{key}" of `fills` replaced in one pass: a value is never searched for
// placeholders itself, and every other brace stays.
std::string fill_template(std::string_view text, const Fills& fills);

// Writes every file of `files` below `folder` (parents created), filled, as UTF-8. Throws
// std::filesystem::filesystem_error or std::system_error. Blocking.
void write_template_files(const std::filesystem::path& folder, const TemplateFiles& files, const Fills& fills);

// The seed line of data/seed.js: a default export mapping every collection to an empty array.
std::string seed_data_content(const std::vector<std::string>& collections);

}  // namespace vexo::skills
