/*
 * Holds the project templates as lists of path and text, and writes them out as a folder of files.
 * Each text passes through `fill_template`, which puts values in place of `{name}`. Braces around
 * anything else stay, so code in a template needs no escaping.
 */
#include "vexo/skills/templates.h"

#include <fstream>
#include <system_error>

#include "text/text.h"

namespace vexo::skills {

const TemplateFiles NEXTJS_FILES = {
#include "nextjs_files.inc"
};
const TemplateFiles NEXTJS_DB_FILES = {
#include "nextjs_db_files.inc"
};
const TemplateFiles VERCEL_API_FILES = {
#include "vercel_api_files.inc"
};
const TemplateFiles FASTAPI_FILES = {
#include "fastapi_files.inc"
};

std::string fill_template(std::string_view text, const Fills& fills) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const auto fill = fills.find(text.substr(open + 1, close - open - 1));
    // Passes only the brace, so a name nested further in is still found: in "{ {x} }" the first
    // try is " {x", the second "x".
    if (fill == fills.end()) {
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text.substr(at, open - at));
    if (fill->second.raw) {
      out.append(fill->second.value);
    } else {
      const std::string quoted = halvo::text::json_quote(fill->second.value);
      // Drops the outer quotes, as the template has its own: a"b goes in as a\"b.
      out.append(quoted, 1, quoted.size() - 2);
    }
    at = close + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

void write_template_files(const std::filesystem::path& folder, const TemplateFiles& files, const Fills& fills) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path target = folder / std::filesystem::path(std::string(path));
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    const std::string filled = fill_template(text, fills);
    out.write(filled.data(), static_cast<std::streamsize>(filled.size()));
    // Closing flushes, so a full disk shows in the check below.
    out.close();
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), "write " + target.string());
  }
}

// For a and b: export default {"a": [], "b": []};
std::string seed_data_content(const std::vector<std::string>& collections) {
  std::string body;
  for (const auto& c : collections) body += (body.empty() ? "" : ", ") + halvo::text::json_quote(c) + ": []";
  return "export default {" + body + "};";
}

}  // namespace vexo::skills
