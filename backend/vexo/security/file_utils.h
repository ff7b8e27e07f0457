// Small file utilities that the file browser and the applications list share: names to skip,
// the lists of files that count as text, a quick size count and a project's type.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexo::security {

inline constexpr std::array<std::string_view, 10> SKIP_DIRS = {
    "dist", "venv", "build", "__pycache__", "node_modules",
    ".git", ".tox", ".next", ".venv",       ".cache",
};
// Every name that starts with one of these is skipped too.
inline constexpr std::array<std::string_view, 1> SKIP_PREFIXES = {"."};

// Matched against a file's extension, or against its whole name for the entries without a dot.
inline constexpr std::array<std::string_view, 82> TEXT_EXTENSIONS = {
    "Makefile",    "Procfile",
    "Dockerfile",  ".c",
    ".h",          ".m",
    ".r",          ".cc",
    ".go",         ".js",
    ".kt",         ".md",
    ".mm",         ".py",
    ".rb",         ".rs",
    ".sh",         ".tf",
    ".ts",         ".cfg",
    ".cjs",        ".cpp",
    ".css",        ".csv",
    ".cts",        ".env",
    ".gql",        ".hcl",
    ".hpp",        ".htm",
    ".hxx",        ".ini",
    ".jsx",        ".kts",
    ".log",        ".lua",
    ".mdx",        ".mjs",
    ".mts",        ".php",
    ".sql",        ".svg",
    ".tsx",        ".txt",
    ".vue",        ".xml",
    ".yml",        ".zsh",
    ".bash",       ".conf",
    ".fish",       ".html",
    ".java",       ".json",
    ".less",       ".lock",
    ".sass",       ".scss",
    ".toml",       ".yaml",
    ".astro",      ".cmake",
    ".json5",      ".jsonc",
    ".npmrc",      ".nvmrc",
    ".plist",      ".proto",
    ".swift",      ".gradle",
    ".prisma",     ".svelte",
    ".tfvars",     ".babelrc",
    ".graphql",    ".eslintrc",
    ".makefile",   ".gitignore",
    ".dockerfile", ".prettierrc",
    ".properties", ".editorconfig",
};

// Whole names of files without a telling extension that count as text.
inline constexpr std::array<std::string_view, 27> TEXT_FILENAMES = {
    "AUTHORS",         "Gemfile",          "LICENSE",        "Makefile",       "Procfile",
    "Rakefile",        "CHANGELOG",        "Dockerfile",     "Vagrantfile",    ".env",
    ".npmrc",          ".nvmrc",           ".babelrc",       ".env.test",      ".eslintrc",
    ".env.local",      ".gitignore",       ".prettierrc",    ".env.example",   ".dockerignore",
    ".editorconfig",   ".node-version",    ".gitattributes", ".tool-versions", ".env.production",
    ".python-version", ".env.development",
};

// The most bytes of a text file that a preview shows.
inline constexpr std::size_t MAX_PREVIEW_BYTES = 100000;

// The name is one of SKIP_DIRS or starts with ".".
bool should_skip(std::string_view name);

struct DirStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const DirStats&) const = default;
};

// Counts the files (and their sizes) of `folder` and of its subfolders down to depth
// `max_depth` - 1 (the folder itself is depth 0), never entering skipped folders or symbolic
// links to folders. An unreadable size counts 0, an unreadable folder is skipped: never fails.
// Blocking: call it off the event loop.
DirStats dir_stats(const std::filesystem::path& folder, int max_depth = 2);

struct ProjectType {
  std::string id;
  std::string label;
  bool operator==(const ProjectType&) const = default;
};

// The kind of project in `folder`, judged from the plain files directly in it. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
ProjectType detect_project_type(const std::filesystem::path& folder);

}  // namespace vexo::security
