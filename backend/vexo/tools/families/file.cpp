// The file tools: read, write, list, and edit with a tolerant match.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/json/parse.hpp>

#include "vexo/security/sandbox.h"
#include "vexo/tools/families.h"
#include "vexo/tools/replacers.h"
#include "vexo/tools/text_files.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools::families {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr long long kReadDefaultChars = 10'000;
constexpr long long kReadMaxChars = 20'000;
constexpr long long kListDefault = 50;
constexpr long long kListMax = 200;
constexpr std::size_t kMaxEdits = 50;

constexpr std::string_view kCodeExtensions[] = {
    ".c",  ".cpp", ".css",  ".go",     ".h",     ".hpp", ".html", ".java",
    ".js", ".json", ".jsx", ".kt",     ".py",    ".rb",  ".rs",   ".sh",
    ".svelte", ".swift", ".toml", ".ts", ".tsx", ".vue", ".yaml", ".yml"};
constexpr std::string_view kDocumentExtensions[] = {".doc", ".docx", ".pdf", ".ppt",
                                                    ".pptx", ".xls", ".xlsx"};

std::string lower_extension(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return e;
}

template <std::size_t N>
bool one_of(const std::string& ext, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

std::string replace_all_of(std::string s, std::string_view from, std::string_view to) {
  std::size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
  return s;
}

// A text the model wrote with escaped line breaks and no real one gets real ones.
std::string repair_escapes(std::string text) {
  if (text.find('\n') != std::string::npos || text.find("\\n") == std::string::npos) return text;
  text = replace_all_of(std::move(text), "\\n", "\n");
  text = replace_all_of(std::move(text), "\\t", "\t");
  text = replace_all_of(std::move(text), "\\'", "'");
  return replace_all_of(std::move(text), "\\\"", "\"");
}

bool parses_as_json(std::string_view text) {
  json::error_code ec;
  json::parse(text, ec);
  return !ec;
}

// The sandbox's answer for `path`, or its resolved form.
std::variant<fs::path, std::string> checked(std::string_view path) {
  try {
    return security::validate_path(path);
  } catch (const security::SandboxViolation& e) {
    return std::string("Error: ") + e.what();
  }
}

// The common path rule: the `path` argument as given, the file worked on, or the refusal.
struct Target {
  std::string given;
  fs::path file;
  std::string refusal;
};

Target target_of(const json::object& args) {
  Target t{string_arg(args, "path"), {}, {}};
  if (t.given.empty()) {
    t.refusal = "Error: No path provided";
    return t;
  }
  auto resolved = checked(t.given);
  if (auto* refusal = std::get_if<std::string>(&resolved)) {
    t.refusal = *refusal;
  } else {
    t.file = std::get<fs::path>(resolved);
  }
  return t;
}

std::string name_of(std::string_view path) { return fs::path(path).filename().string(); }

std::string line_count_text(std::string_view text) { return std::to_string(text_lines(text).size()); }

boost::asio::awaitable<std::string> read_file(ToolContext&, const json::object& args) {
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const std::string& path = target.given;
  const fs::path& file = target.file;
  std::error_code ec;
  if (!fs::exists(file, ec)) co_return "Error: File not found: " + path;
  const std::string ext = lower_extension(file);
  if (one_of(ext, kDocumentExtensions)) {
    co_return "\xE2\x9A\xA0\xEF\xB8\x8F **Wrong tool!** `" + ext +
        "` files are binary documents.\n\n**Use `read_document` instead** to read this file:\n"
        "```\nread_document(path=\"" + path + "\")\n```";
  }
  std::string text;
  try {
    text = read_text(file, string_arg(args, "encoding", "utf-8"));
  } catch (const DecodeError& e) {
    co_return "Error: File is not a text file (encoding error: " + utf8::prefix(e.what(), 100) +
        "). For binary documents like Word/PDF/Excel, use `read_document` instead.";
  } catch (const FileTooLarge& e) {
    co_return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    co_return std::string("Error reading file: ") + e.what();
  }
  const std::string hash = short_hash(text);
  remember_hash(file, hash);
  record_read(file);
  const auto lines = text_lines(text);
  const long long count = static_cast<long long>(lines.size());
  const long long start = int_arg(args, "start_line"), end = int_arg(args, "end_line");
  const bool ranged = start != 0 || end != 0;
  long long first = 1, last = count;
  std::string note;
  if (ranged) {
    first = std::max(1LL, start == 0 ? 1LL : start);
    last = std::min(count, end == 0 ? count : end);
    note = ", lines " + std::to_string(first) + "-" + std::to_string(last) + " of " + std::to_string(count);
  }
  std::string body;
  if (one_of(ext, kCodeExtensions)) {
    const std::size_t width = std::to_string(last).size();
    for (long long i = first; i <= last; ++i) {
      if (i > first) body += '\n';
      std::string n = std::to_string(i);
      if (n.size() < width) body.append(width - n.size(), ' ');
      body += n;
      body += "| ";
      body += lines[static_cast<std::size_t>(i - 1)];
    }
  } else if (ranged) {
    for (long long i = first; i <= last; ++i) {
      if (i > first) body += '\n';
      body += lines[static_cast<std::size_t>(i - 1)];
    }
  } else {
    body = text;
  }
  const long long limit = std::clamp(int_arg(args, "max_chars", kReadDefaultChars), 0LL, kReadMaxChars);
  const bool cut = utf8::length(body) > static_cast<std::size_t>(limit);
  if (cut) body = utf8::prefix(body, static_cast<std::size_t>(limit));
  std::string out = "File content (" + std::to_string(utf8::length(text)) + " chars, " +
                    std::to_string(count) + " lines, hash:" + hash + note + "):\n\n" + body;
  if (cut) out += "\n\n... [truncated, use start_line/end_line to read specific sections]";
  co_return out;
}

boost::asio::awaitable<std::string> write_file(ToolContext&, const json::object& args) {
  std::string content = string_arg(args, "content");
  // The repair would break the escapes of JSON text.
  if (lower_extension(string_arg(args, "path")) != ".json" && !parses_as_json(content)) {
    content = repair_escapes(std::move(content));
  }
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const std::string& path = target.given;
  const fs::path& file = target.file;
  const std::string encoding = string_arg(args, "encoding", "utf-8");
  try {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    const std::string bytes = encode_text(content, encoding);
    if (bool_arg(args, "append") || string_arg(args, "mode") == "append") {
      write_appending(file, bytes);
    } else {
      write_replacing(file, bytes);
    }
    remember_hash(file, short_hash(read_text(file, encoding)));
    record_read(file);
  } catch (const std::exception& e) {
    co_return std::string("Error writing file: ") + e.what();
  }
  co_return "Successfully wrote " + std::to_string(utf8::length(content)) + " characters to " + path;
}

std::string size_text(std::uintmax_t n) {
  if (n < 1024) return " (" + std::to_string(n) + "B)";
  if (n < 1048576) return " (" + std::to_string(n / 1024) + "KB)";
  return " (" + std::to_string(n / 1048576) + "MB)";
}

boost::asio::awaitable<std::string> list_directory(ToolContext&, const json::object& args) {
  const long long limit = std::min(int_arg(args, "limit", kListDefault), kListMax);
  const long long offset = std::max(0LL, int_arg(args, "offset", 0));
  const std::string path = string_arg(args, "path", ".");
  auto resolved = checked(path.empty() ? std::string_view(fs::current_path().string()) : path);
  if (auto* refusal = std::get_if<std::string>(&resolved)) co_return *refusal;
  const fs::path dir = std::get<fs::path>(resolved);
  std::error_code ec;
  if (!fs::exists(dir, ec)) co_return "Error: Directory not found: " + path;
  const std::string pattern = string_arg(args, "pattern");
  const bool hidden = bool_arg(args, "include_hidden");
  std::vector<std::string> names;
  try {
    if (!fs::is_directory(dir)) {
      throw std::system_error(ENOTDIR, std::generic_category(), path);
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (!hidden && n.starts_with('.')) continue;
      if (!pattern.empty() && ::fnmatch(pattern.c_str(), n.c_str(), 0) != 0) continue;
      names.push_back(std::move(n));
    }
  } catch (const std::exception& e) {
    co_return std::string("Error listing directory: ") + e.what();
  }
  std::sort(names.begin(), names.end());
  const long long total = static_cast<long long>(names.size());
  const long long from = std::min(offset, total);
  const long long to = std::min(total, from + std::max(0LL, limit));
  std::string out = "Contents of " + path + ":";
  if (!pattern.empty()) out += "\nFilter: " + pattern;
  out += "\nShowing " + std::to_string(to > from ? offset + 1 : 0) + "-" + std::to_string(offset + (to - from)) +
         " of " + std::to_string(total) + " items";
  if (total > offset + limit) {
    out += "\n\xF0\x9F\x93\x8C " + std::to_string(total - (offset + limit)) +
           " more items available (use offset=" + std::to_string(offset + limit) + " to see next page)";
  }
  out += "\n";
  for (long long i = from; i < to; ++i) {
    const fs::path p = dir / names[static_cast<std::size_t>(i)];
    struct stat st {};
    const bool known = ::stat(p.c_str(), &st) == 0;
    out += "\n";
    out += known && S_ISDIR(st.st_mode) ? "\xF0\x9F\x93\x81 " : "\xF0\x9F\x93\x84 ";
    out += names[static_cast<std::size_t>(i)];
    if (known && S_ISREG(st.st_mode)) out += size_text(static_cast<std::uintmax_t>(st.st_size));
  }
  co_return out;
}

// The two checks before an edit: the content hash the tools last saw, then the modification
// time. Each refusal records what it saw, so a retry passes that check.
std::optional<std::string> stale_refusal(const fs::path& file, const std::string& text,
                                         const std::string& name, bool short_text) {
  const std::string now = short_hash(text);
  const std::string was = known_hash(file);
  if (!was.empty() && was != now) {
    remember_hash(file, now);
    if (short_text) {
      return "Error: File " + name + " has been modified since you last read it. Please re-read "
             "the file before editing.";
    }
    return "Error: File " + name + " has been modified since you last read it (hash was " + was +
           ", now " + now + "). Please re-read the file with `read_file` before editing.";
  }
  auto [ok, message] = assert_not_stale(file);
  if (!ok) return "Error: " + message;
  return std::nullopt;
}

void remember_written(const fs::path& file, const std::string& text) {
  remember_hash(file, short_hash(text));
  record_read(file);
}

boost::asio::awaitable<std::string> edit_file(ToolContext&, const json::object& args) {
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const std::string& path = target.given;
  const fs::path& file = target.file;
  std::string old_text = string_arg(args, "old_text");
  if (old_text.empty()) co_return "Error: No old_text provided";
  old_text = repair_escapes(std::move(old_text));
  const std::string new_text = repair_escapes(string_arg(args, "new_text"));
  std::error_code ec;
  if (!fs::exists(file, ec)) co_return "Error: File not found: " + path;
  const std::string name = name_of(path);
  try {
    const std::string text = read_text(file);
    if (auto refusal = stale_refusal(file, text, name, false)) co_return *refusal;
    Replaced r;
    try {
      r = find_and_replace(text, old_text, new_text);
    } catch (const MatchRefused& e) {
      co_return std::string("Error: ") + e.what();
    }
    write_replacing(file, r.content);
    remember_written(file, r.content);
    const std::string note = r.strategy == "exact" ? "" : " (" + r.strategy + ")";
    co_return "\xE2\x9C\x85 Edited " + name + note + ": replaced " + line_count_text(old_text) +
        " lines with " + line_count_text(new_text) + " lines";
  } catch (const std::exception& e) {
    co_return std::string("Error editing file: ") + e.what();
  }
}

boost::asio::awaitable<std::string> multi_edit_file(ToolContext&, const json::object& args) {
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const std::string& path = target.given;
  const fs::path& file = target.file;
  const json::array* edits = nullptr;
  if (const auto* v = args.if_contains("edits")) edits = v->if_array();
  if (!edits || edits->empty()) co_return "Error: No edits provided";
  if (edits->size() > kMaxEdits) co_return "Error: Too many edits (max 50)";
  std::error_code ec;
  if (!fs::exists(file, ec)) co_return "Error: File not found: " + path;
  const std::string name = name_of(path);
  try {
    const std::string text = read_text(file);
    if (auto refusal = stale_refusal(file, text, name, true)) co_return *refusal;
    std::string work = text;
    std::string applied;
    for (std::size_t k = 0; k < edits->size(); ++k) {
      static const json::object kNone;
      const json::object* e = (*edits)[k].if_object();
      const json::object& edit = e ? *e : kNone;
      const std::string number = std::to_string(k + 1);
      const std::string old_text = string_arg(edit, "old_text");
      if (old_text.empty()) co_return "Error: Edit #" + number + " has no old_text. No changes written.";
      try {
        Replaced r = find_and_replace(work, old_text, string_arg(edit, "new_text"));
        work = std::move(r.content);
        if (k) applied += ", ";
        applied += "#" + number + ": " + r.strategy;
      } catch (const MatchRefused& refused) {
        co_return "Error in edit #" + number + ": " + refused.what() +
            "\nNo changes written (all-or-nothing).";
      }
    }
    write_replacing(file, work);
    remember_written(file, work);
    co_return "\xE2\x9C\x85 Applied " + std::to_string(edits->size()) + " edits to " + name + ": " + applied;
  } catch (const std::exception& e) {
    co_return std::string("Error: ") + e.what();
  }
}

const std::vector<ToolSpec> kFileDefinitions = {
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
  HandlerMap h;
  h["read_file"] = HandlerEntry{read_file};
  h["write_file"] = HandlerEntry{write_file};
  h["list_directory"] = HandlerEntry{list_directory};
  h["edit_file"] = HandlerEntry{edit_file};
  h["multi_edit_file"] = HandlerEntry{multi_edit_file};
  return Family{"file", &kFileDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
