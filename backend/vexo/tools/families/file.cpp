// The file tools: read, write, list, and edit with a tolerant match.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kDefinitions = {
    {"read_file",
     "Read a text file, optionally a range of lines. Use read_document for Word, PDF and Excel "
     "files and read_image for pictures.",
     R"J({"path":{"type":"string","description":"Path of the file"},
        "encoding":{"type":"string","description":"Text encoding (default utf-8)"},
        "max_chars":{"type":"integer","description":"Characters to return (default 10000, at most 20000)"},
        "start_line":{"type":"integer","description":"First line to read, counted from 1"},
        "end_line":{"type":"integer","description":"Last line to read (inclusive)"}})J",
     "path"},
    {"write_file",
     "Write a file, or append to it, creating missing folders.",
     R"J({"path":{"type":"string","description":"Path of the file"},
        "content":{"type":"string","description":"Text to write"},
        "encoding":{"type":"string","description":"Text encoding (default utf-8)"},
        "append":{"type":"boolean","description":"Append instead of replacing (default false)"}})J",
     "path,content"},
    {"list_directory",
     "List a folder page by page, optionally filtered by a glob on the names.",
     R"J({"path":{"type":"string","description":"Folder to list"},
        "include_hidden":{"type":"boolean","description":"Include hidden entries (default false)"},
        "limit":{"type":"integer","description":"Entries per page (default 50, at most 200)"},
        "offset":{"type":"integer","description":"Entries to skip (default 0)"},
        "pattern":{"type":"string","description":"Glob on the names, e.g. '*.py'"}})J",
     "path"},
    {"edit_file",
     "Replace one text in a file (its first occurrence). Pass the raw text of the file, not the "
     "numbered lines that read_file shows; when the exact text is not found a tolerant match is "
     "tried.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "old_text":{"type":"string","description":"Text to find"},
        "new_text":{"type":"string","description":"Replacement text"}})J",
     "path,old_text,new_text"},
    {"multi_edit_file",
     "Apply several replacements to one file in order; nothing is written unless all of them "
     "succeed.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "edits":{"type":"array","description":"The replacements, in order",
                 "items":{"type":"object","properties":{
                   "old_text":{"type":"string","description":"Text to find"},
                   "new_text":{"type":"string","description":"Replacement text"}},
                   "required":["old_text","new_text"]}}})J",
     "path,edits"},
};

}  // namespace

Family file() {
  return Family{"file", &kDefinitions,
                unavailable_handlers(
                    {"read_file", "write_file", "list_directory", "edit_file", "multi_edit_file"})};
}

}  // namespace vexo::tools::families
