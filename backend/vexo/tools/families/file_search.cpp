// Searching file contents and names.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kDefinitions = {
    {"grep",
     "Regex search in file contents, grouped by file, most recently modified first. Binary files "
     "and the usual build and tool folders are skipped; ripgrep is used when available.",
     R"J({"pattern":{"type":"string","description":"Regular expression"},
        "path":{"type":"string","description":"Absolute folder to search"},
        "include_pattern":{"type":"string","description":"Glob of the files to search, e.g. '*.py'"},
        "case_sensitive":{"type":"boolean","description":"Case-sensitive match (default false)"},
        "max_results":{"type":"integer","description":"Matches to return (default 100, at most 500)"},
        "context_before":{"type":"integer","description":"Lines shown before each match (default 0)"},
        "context_after":{"type":"integer","description":"Lines shown after each match (default 0)"},
        "context_lines":{"type":"integer","description":"Lines before and after (overrides both)"},
        "output_mode":{"type":"string","enum":["content","files","count"],"description":"What to return (default content)"},
        "multiline":{"type":"boolean","description":"Let the pattern span lines (default false)"}})J",
     "pattern,path"},
    {"glob_files",
     "Files matching a glob, most recently modified first, as paths relative to the base folder.",
     R"J({"pattern":{"type":"string","description":"Glob such as '**/*.py'"},
        "path":{"type":"string","description":"Absolute base folder"},
        "max_results":{"type":"integer","description":"Files to return (default 100, at most 500)"}})J",
     "pattern,path"},
    {"search_files",
     "Case-insensitive recursive regex search over a project, skipping dependency and build "
     "folders.",
     R"J({"pattern":{"type":"string","description":"Regular expression"},
        "path":{"type":"string","description":"Folder to search"},
        "file_pattern":{"type":"string","description":"Glob of the files to search"},
        "max_results":{"type":"integer","description":"Matches to return (default 50)"}})J",
     "pattern,path"},
};

}  // namespace

Family file_search() {
  return Family{"file_search", &kDefinitions,
                unavailable_handlers({"search_files", "grep", "glob_files"})};
}

}  // namespace vexo::tools::families
